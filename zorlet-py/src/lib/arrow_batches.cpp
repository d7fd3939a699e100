/*
 * Maps claim column positions to Arrow builders and schema fields, and fills record batches of
 * claims and entities. ClaimColumns is a claim sink: expect reserves room, from_key names the
 * selection id later rows came from, add appends one row to each asked column, and finish hands
 * back the arrays. A process-wide table of per-row text sizes carries a sizing hint between
 * batches: each finish writes it and the next expect reads it. EntityBatch fills a fixed
 * five-column record in entity_schema's order.
 */
#include "arrow_batches.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <type_traits>

namespace zorlet_py::arrow {

namespace {

// builder_at relies on Builder and Cell having their alternatives at the same positions.
static_assert(std::variant_size_v<ClaimColumns::Builder> == std::variant_size_v<Cell>);

template <size_t I = 0>
ClaimColumns::Builder builder_at(size_t index) {
  if constexpr (I + 1 < std::variant_size_v<Cell>)
    if (index != I) return builder_at<I + 1>(index);
  return ClaimColumns::Builder(std::in_place_index<I>);
}

ClaimColumns::Builder builder_for(size_t column) {
  // selected_by has no Cell, so it always gets a text builder.
  return column == kSelectedBy ? ClaimColumns::Builder(TextBuilder{})
                               : builder_at(kClaimColumns[column].cell.index());
}

// The text bytes a row of each column (selected_by last) took in the last
// batch that held rows, an eighth over: the next batch makes its text room
// from it, so a column's text is not copied and faulted in anew as it grows
// out of a guess. 0 until a batch has been filled.
std::array<std::atomic<uint32_t>, kSelectedBy + 1> text_bytes_per_row{};
// Bytes per row assumed for a text column before any batch has recorded a size.
constexpr size_t kFirstGuess = 16;

SchemaNode field_of(size_t column) {
  if (column == kSelectedBy) return text_field(kSelectedByName);
  const ClaimColumn& c = kClaimColumns[column];
  switch (c.cell.index()) {
    // Indices 3 and 4 are the list and map cells, as the static_assert below pins.
    case 3: return list_field(c.name);
    case 4: return map_field(c.name);
    default: return {c.format, c.name, c.nullable ? ARROW_FLAG_NULLABLE : 0, {}};
  }
}
static_assert(std::is_same_v<std::variant_alternative_t<3, Cell>, ListCell> &&
              std::is_same_v<std::variant_alternative_t<4, Cell>, MapCell>);

}  // namespace

std::optional<size_t> column_named(std::string_view name) {
  // selected_by is checked first; the rest is a linear search of the claim table.
  if (name == kSelectedByName) return kSelectedBy;
  for (size_t i = 0; i < kClaimColumnCount; ++i)
    if (name == kClaimColumns[i].name) return i;
  return std::nullopt;
}

std::string claim_column_names() {
  std::string names;
  for (const ClaimColumn& c : kClaimColumns) names += (names.empty() ? "" : ", ") + std::string(c.name);
  return names;
}

bool summary_columns_only(const ColumnList& columns) {
  for (size_t c : columns)
    if (c != kSelectedBy && !kClaimColumns[c].summary) return false;
  return true;
}

SchemaNode claim_schema(const ColumnList& columns) {
  std::vector<SchemaNode> fields;
  for (size_t c : columns) fields.push_back(field_of(c));
  return record(std::move(fields));
}

// keys_ is a reference, so the keys vector must outlive this object.
ClaimColumns::ClaimColumns(const ColumnList& columns, const std::vector<std::string>& keys)
    : keys_(keys), columns_(columns) {
  // The reserve keeps builders_ from reallocating, so the builder pointers stored below stay
  // valid.
  builders_.reserve(columns.size());
  for (size_t c : columns) {
    Builder& b = builders_.emplace_back(builder_for(c));
    if (c == kSelectedBy) selected_by_ = &std::get<TextBuilder>(b);
    else if (const auto* text = std::get_if<TextCell>(&kClaimColumns[c].cell))
      texts_.push_back({text->out, &std::get<TextBuilder>(b)});
    else others_.emplace_back(&kClaimColumns[c].cell, &b);
  }
}

// Room for the rows to come: offsets and values exactly, texts as the last
// batch's took.
void ClaimColumns::expect(size_t rows) {
  for (size_t i = 0; i < builders_.size(); ++i) {
    if (auto* text = std::get_if<TextBuilder>(&builders_[i])) {
      // Relaxed loads suffice: the value is only a size hint, and a stale one costs only a
      // reallocation.
      const size_t per_row = text_bytes_per_row[columns_[i]].load(std::memory_order_relaxed);
      text->reserve(rows, per_row ? per_row : kFirstGuess);
    } else {
      std::visit([&](auto& x) { x.reserve(rows); }, builders_[i]);
    }
  }
}

void ClaimColumns::add(const ClaimView& c) {
  // Text columns append straight through their getter. Other columns dispatch on the cell's
  // alternative, whose type picks the builder alternative of the same index.
  for (const TextColumn& t : texts_) t.builder->add(t.out(c));
  for (const auto& [cell, b] : others_)
    std::visit([&](const auto& x) { std::get<kCellIndex<std::decay_t<decltype(x)>>>(*b).add(x.out(c)); }, *cell);
  // key_ starts at 0, so rows added before any from_key call get the first key.
  if (selected_by_) selected_by_->add(std::string_view(keys_[key_]));
  ++rows_;
}

ArrayParts ClaimColumns::finish() {
  // Skipped on an empty batch, which keeps the last hint. Example: 900 text bytes over 100 rows
  // stores (900 + 112) / 100 + 1 = 11.
  for (size_t i = 0; i < builders_.size() && rows_ > 0; ++i)
    if (const auto* text = std::get_if<TextBuilder>(&builders_[i]))
      text_bytes_per_row[columns_[i]].store(static_cast<uint32_t>(std::min<size_t>(
                                                (text->bytes() + text->bytes() / 8) / static_cast<size_t>(rows_) + 1,
                                                UINT32_MAX)),
                                            std::memory_order_relaxed);
  std::vector<ArrayParts> cols;
  cols.reserve(builders_.size());
  for (Builder& b : builders_) cols.push_back(std::visit([](auto& x) { return x.finish(); }, b));
  return record_parts(rows_, std::move(cols));
}

// Field order must match the pushes in EntityBatch::finish and add; the last field matches the
// uint64 claim_count builder.
SchemaNode entity_schema() {
  return record({text_field("id"), text_field("name"), text_field("entity_type"), map_field("external_ids"),
                 {"L", "claim_count", 0, {}}});
}

void EntityBatch::add(const zorlet_core::types::EntitySummary& e) {
  id_.add(std::string_view(e.id));
  name_.add(std::string_view(e.name));
  entity_type_.add(std::string_view(e.entity_type));
  external_ids_.add(zorlet_store::backend::TextMapView(e.external_ids));
  claim_count_.add(e.claim_count);
  ++rows_;
}

ArrayParts EntityBatch::finish() {
  std::vector<ArrayParts> cols;
  cols.push_back(id_.finish());
  cols.push_back(name_.finish());
  cols.push_back(entity_type_.finish());
  cols.push_back(external_ids_.finish());
  cols.push_back(claim_count_.finish());
  return record_parts(rows_, std::move(cols));
}

}  // namespace zorlet_py::arrow
