// The record batches of the export: the asked claim columns filled from the
// views a claim stream hands over, and the entity rows of an entity scan.
// Plain C++, so a batch is filled with the interpreter lock released.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "arrow_builders.h"
#include "arrow_columns.h"
#include "arrow_owners.h"
#include "backend.h"

namespace zorlet_py::arrow {

// The column a stream of several ids puts first: the id whose lookup gave
// the row, as the caller spelled it. It is no claim field, so it is asked for
// by this position, just past the claim columns.
inline constexpr size_t kSelectedBy = kClaimColumnCount;
inline constexpr const char* kSelectedByName = "selected_by";

// The asked columns, in the caller's order.
using ColumnList = std::vector<size_t>;

// The position of the column called `name` (kSelectedBy included), or none.
std::optional<size_t> column_named(std::string_view name);
// "claim_id, content_id, ...": the claim columns, for the errors that list them.
std::string claim_column_names();
// Whether every asked claim column is a field of the stored claim summary.
bool summary_columns_only(const ColumnList& columns);

SchemaNode claim_schema(const ColumnList& columns);
SchemaNode entity_schema();

// One claim batch of the asked columns. `keys` are the selection's ids, whose
// text the selected_by column holds (each view is valid during its `add`
// only, so every value is copied here).
class ClaimColumns final : public zorlet_store::backend::ClaimSink {
 public:
  ClaimColumns(const ColumnList& columns, const std::vector<std::string>& keys);
  void expect(size_t rows) override;
  void add(const ClaimView& c) override;
  void from_key(size_t key) override { key_ = key; }
  ArrayParts finish();

  // In the order of `Cell`'s alternatives: a cell's index is its builder's.
  using Builder = std::variant<TextBuilder, ValueBuilder<double>, ValueBuilder<int64_t>, ListBuilder, MapBuilder>;

 private:
  // A text column, filled without dispatch on its kind: most columns are.
  struct TextColumn {
    OptTextView (*out)(const ClaimView&);
    TextBuilder* builder;
  };

  const std::vector<std::string>& keys_;
  ColumnList columns_;              // the asked columns, in order
  std::vector<Builder> builders_;   // one per asked column, in order; never resized
  std::vector<TextColumn> texts_;   // the claim's text columns among them
  std::vector<std::pair<const Cell*, Builder*>> others_;  // its other columns
  TextBuilder* selected_by_ = nullptr;
  size_t key_ = 0;
  int64_t rows_ = 0;
};

class EntityBatch {
 public:
  void add(const zorlet_core::types::EntitySummary& e);
  ArrayParts finish();

 private:
  int64_t rows_ = 0;
  TextBuilder id_, name_, entity_type_;
  MapBuilder external_ids_;
  ValueBuilder<uint64_t> claim_count_;
};

}  // namespace zorlet_py::arrow
