// The 29 claim columns, in the order arrow_claims() exports them: the one
// list from which the export and insert_arrow() take every column's name,
// Arrow type, nullability and what each row does with it.
//
// A column's cell says what it holds, which fixes its Arrow type out (the
// format below) and the types accepted in (arrow_types.h):
//
//   TextCell  utf8 "u"            out: the view's text, or null (nullable columns only)
//   RealCell  float64 "g"
//   TimeCell  int64 "l"           seconds
//   ListCell  list<utf8> "+l"
//   MapCell   map<utf8, utf8> "+m"
//
// `out` reads the row's value from a claim view (export); `in` writes a value
// read from the input into the row being built (import), which is called
// only for a present, non-null value: an absent column or a null keeps the
// claim's default (a null in a required column is refused).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "claim_view.h"
#include "zorlet_core/types.h"

namespace zorlet_py::arrow {

using zorlet_core::types::Claim;
using zorlet_core::types::StringMap;
using zorlet_store::backend::ClaimView;
using zorlet_store::backend::OptTextView;
using zorlet_store::backend::TextListView;
using zorlet_store::backend::TextMapView;

// What insert_arrow builds one input row into: the claim, and the fields it
// reads as text first and checks whole afterwards.
struct ClaimRow {
  Claim claim;
  std::string status = "active";
  std::optional<std::string> payload_schema, payload_json;
};

struct TextCell {
  OptTextView (*out)(const ClaimView&);
  void (*in)(ClaimRow&, std::string_view);
};
struct RealCell {
  double (*out)(const ClaimView&);
  void (*in)(ClaimRow&, double);
};
struct TimeCell {
  int64_t (*out)(const ClaimView&);
  void (*in)(ClaimRow&, int64_t);
};
struct ListCell {
  TextListView (*out)(const ClaimView&);
  std::vector<std::string>& (*in)(ClaimRow&);  // the list the items are appended to
};
struct MapCell {
  TextMapView (*out)(const ClaimView&);
  StringMap& (*in)(ClaimRow&);  // the map the entries are put in
};
// In this order: the alternative's index is the column's kind.
using Cell = std::variant<TextCell, RealCell, TimeCell, ListCell, MapCell>;
inline constexpr const char* kCellFormats[] = {"u", "g", "l", "+l", "+m"};
// The index of the cell kind C: what a builder or reader of that kind is
// found by.
template <class C>
inline constexpr size_t kCellIndex = Cell(std::in_place_type<C>).index();

struct ClaimColumn {
  const char* name;
  const char* format;  // the Arrow format exported
  bool nullable;       // exported with nulls
  bool required;       // insert_arrow refuses an input without it, and a null in it
  bool summary;        // a field of the stored claim summary, readable without the claim
  Cell cell;
};

using Row = ClaimRow;
using View = ClaimView;

inline constexpr ClaimColumn kClaimColumns[] = {
    {"claim_id", "u", false, true, true,
     TextCell{[](const View& c) -> OptTextView { return c.claim_id; },
              [](Row& r, std::string_view v) { r.claim.claim_id = v; }}},
    {"content_id", "u", false, true, false,
     TextCell{[](const View& c) -> OptTextView { return c.content_id; },
              [](Row& r, std::string_view v) { r.claim.content_id = v; }}},
    {"subject_id", "u", false, true, true,
     TextCell{[](const View& c) -> OptTextView { return c.subject.id; },
              [](Row& r, std::string_view v) { r.claim.subject.id = v; }}},
    {"subject_type", "u", false, false, true,
     TextCell{[](const View& c) -> OptTextView { return c.subject.entity_type; },
              [](Row& r, std::string_view v) { r.claim.subject.entity_type = v; }}},
    {"subject_name", "u", false, false, false,
     TextCell{[](const View& c) -> OptTextView { return c.subject.display_name; },
              [](Row& r, std::string_view v) { r.claim.subject.display_name = v; }}},
    {"subject_external_ids", "+m", false, false, false,
     MapCell{[](const View& c) { return c.subject.external_ids; },
             [](Row& r) -> StringMap& { return r.claim.subject.external_ids; }}},
    {"predicate_id", "u", false, true, true,
     TextCell{[](const View& c) -> OptTextView { return c.predicate_id; },
              [](Row& r, std::string_view v) { r.claim.predicate.id = v; }}},
    {"predicate_type", "u", false, false, false,
     TextCell{[](const View& c) -> OptTextView { return c.predicate_type; },
              [](Row& r, std::string_view v) { r.claim.predicate.predicate_type = v; }}},
    {"object_id", "u", false, true, true,
     TextCell{[](const View& c) -> OptTextView { return c.object.id; },
              [](Row& r, std::string_view v) { r.claim.object.id = v; }}},
    {"object_type", "u", false, false, true,
     TextCell{[](const View& c) -> OptTextView { return c.object.entity_type; },
              [](Row& r, std::string_view v) { r.claim.object.entity_type = v; }}},
    {"object_name", "u", false, false, false,
     TextCell{[](const View& c) -> OptTextView { return c.object.display_name; },
              [](Row& r, std::string_view v) { r.claim.object.display_name = v; }}},
    {"object_external_ids", "+m", false, false, false,
     MapCell{[](const View& c) { return c.object.external_ids; },
             [](Row& r) -> StringMap& { return r.claim.object.external_ids; }}},
    {"confidence", "g", false, true, true,
     RealCell{[](const View& c) { return c.confidence; }, [](Row& r, double v) { r.claim.confidence = v; }}},
    {"source_type", "u", false, true, false,
     TextCell{[](const View& c) -> OptTextView { return c.source_type; },
              [](Row& r, std::string_view v) { r.claim.provenance.source_type = v; }}},
    {"source_id", "u", false, true, true,
     TextCell{[](const View& c) -> OptTextView { return c.source_id; },
              [](Row& r, std::string_view v) { r.claim.provenance.source_id = v; }}},
    {"method", "u", true, false, false,
     TextCell{[](const View& c) { return c.method; },
              [](Row& r, std::string_view v) { r.claim.provenance.method.emplace(v); }}},
    {"chain", "+l", false, false, false,
     ListCell{[](const View& c) { return c.chain; },
              [](Row& r) -> std::vector<std::string>& { return r.claim.provenance.chain; }}},
    {"model_version", "u", true, false, false,
     TextCell{[](const View& c) { return c.model_version; },
              [](Row& r, std::string_view v) { r.claim.provenance.model_version.emplace(v); }}},
    {"organization", "u", true, false, false,
     TextCell{[](const View& c) { return c.organization; },
              [](Row& r, std::string_view v) { r.claim.provenance.organization.emplace(v); }}},
    {"project", "u", true, false, false,
     TextCell{[](const View& c) { return c.project; },
              [](Row& r, std::string_view v) { r.claim.provenance.project.emplace(v); }}},
    {"agent_id", "u", true, false, false,
     TextCell{[](const View& c) { return c.agent_id; },
              [](Row& r, std::string_view v) { r.claim.provenance.agent_id.emplace(v); }}},
    {"source_version", "u", true, false, false,
     TextCell{[](const View& c) { return c.source_version; },
              [](Row& r, std::string_view v) { r.claim.provenance.source_version.emplace(v); }}},
    {"labels", "+m", false, false, false,
     MapCell{[](const View& c) { return c.labels; },
             [](Row& r) -> StringMap& { return r.claim.provenance.labels; }}},
    // The payload as the claim dict shows it: schema_ref and data_json. A
    // claim read in has a payload when its JSON text is given.
    {"payload_schema", "u", true, false, false,
     TextCell{[](const View& c) { return c.has_payload ? OptTextView(c.schema_ref) : std::nullopt; },
              [](Row& r, std::string_view v) { r.payload_schema.emplace(v); }}},
    {"payload_json", "u", true, false, false,
     TextCell{[](const View& c) { return c.has_payload ? OptTextView(c.data_json) : std::nullopt; },
              [](Row& r, std::string_view v) { r.payload_json.emplace(v); }}},
    {"timestamp", "l", false, true, false,
     TimeCell{[](const View& c) { return c.timestamp; }, [](Row& r, int64_t v) { r.claim.timestamp = v; }}},
    {"status", "u", false, false, false,
     TextCell{[](const View& c) -> OptTextView { return zorlet_core::types::status_name(c.status); },
              [](Row& r, std::string_view v) { r.status = v; }}},
    {"namespace", "u", false, false, true,
     TextCell{[](const View& c) -> OptTextView { return c.ns; },
              [](Row& r, std::string_view v) { r.claim.ns = v; }}},
    {"expires_at", "l", false, false, false,
     TimeCell{[](const View& c) { return c.expires_at; }, [](Row& r, int64_t v) { r.claim.expires_at = v; }}},
};

inline constexpr size_t kClaimColumnCount = std::size(kClaimColumns);

// The position of the column called `name`.
consteval size_t column_index(std::string_view name) {
  for (size_t i = 0; i < kClaimColumnCount; ++i)
    if (kClaimColumns[i].name == name) return i;
  throw "no such claim column";
}

namespace check {

consteval bool formats_follow_cells() {
  for (const ClaimColumn& c : kClaimColumns)
    if (std::string_view(c.format) != kCellFormats[c.cell.index()]) return false;
  return true;
}
consteval bool names_unique() {
  for (size_t i = 0; i < kClaimColumnCount; ++i)
    for (size_t j = 0; j < i; ++j)
      if (std::string_view(kClaimColumns[i].name) == kClaimColumns[j].name) return false;
  return true;
}
// Only text exports nulls; a required column never holds one.
consteval bool nulls_only_in_optional_text() {
  for (const ClaimColumn& c : kClaimColumns)
    if (c.nullable && (c.required || !std::holds_alternative<TextCell>(c.cell))) return false;
  return true;
}
consteval size_t count(bool ClaimColumn::*flag) {
  size_t n = 0;
  for (const ClaimColumn& c : kClaimColumns) n += c.*flag;
  return n;
}

}  // namespace check

static_assert(kClaimColumnCount == 29, "the claim columns of arrow_claims()");
static_assert(std::size(kCellFormats) == std::variant_size_v<Cell>);
static_assert(check::formats_follow_cells(), "a column's Arrow format is its cell's");
static_assert(check::names_unique(), "one column per name");
static_assert(check::nulls_only_in_optional_text());
static_assert(check::count(&ClaimColumn::required) == 9, "the fields a claim cannot do without");
static_assert(check::count(&ClaimColumn::summary) == 9, "the fields of the stored claim summary");

}  // namespace zorlet_py::arrow
