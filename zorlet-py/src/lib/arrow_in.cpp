// Arrow import: insert_arrow(data) reads any producer of the Arrow C stream
// interface column by column into `Claim` records and writes them through
// the insert_claims_batch path.
//
// The stream is moved out of the producer's capsule and released by its
// owner below on every path. The schema is checked whole (required columns
// present, every known column of an accepted type, arrow_types.h) before
// anything is read, then rows are converted into chunks of kChunkRows; a
// chunk is written only when every one of its rows converted, so a bad row
// leaves nothing of its chunk while earlier chunks stay committed.
//
// Each column is read by the hooks of its row in the claim column table
// (arrow_columns.h), so a column is named, typed and read in one place.
#include <Python.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "arrow.h"
#include "arrow_columns.h"
#include "arrow_readers.h"
#include "native_store.h"
#include "py_ref.h"
#include "zorlet_core/claim_rules.h"
#include "zorlet_core/json.h"

namespace zorlet_py {

namespace {

using namespace arrow;

// The transaction size of the batch write path: one chunk, one transaction.
constexpr size_t kChunkRows = 100000;

// Where each claim column sits among the input's children; -1 when absent.
using ColumnMap = std::array<int64_t, kClaimColumnCount>;

// Checks the schema whole; the first problem, naming its column, or nothing.
std::optional<std::string> map_columns(const ArrowSchema* schema, ColumnMap& where) {
  if (std::string_view(schema->format) != "+s")
    return "insert_arrow: the stream's schema is not a record batch schema (" + type_words(schema) + ")";
  where.fill(-1);
  for (int64_t i = 0; i < schema->n_children; ++i) {
    const char* name = schema->children[i]->name;
    if (!name) continue;
    for (size_t c = 0; c < kClaimColumnCount; ++c)
      if (where[c] < 0 && std::strcmp(name, kClaimColumns[c].name) == 0) where[c] = i;
  }
  for (size_t c = 0; c < kClaimColumnCount; ++c) {
    const ClaimColumn& column = kClaimColumns[c];
    if (where[c] < 0) {
      if (column.required) return "insert_arrow: required column '" + std::string(column.name) + "' is missing";
      continue;
    }
    const ArrowSchema* field = schema->children[where[c]];
    if (!accepts(kind_of(column), field))
      return "insert_arrow: column '" + std::string(column.name) + "' has Arrow type " + type_words(field) +
             "; expected " + kind_text(kind_of(column));
  }
  return std::nullopt;
}

// A row that cannot become a claim: the column and the reason.
struct RowError {
  size_t col;
  std::string reason;
};

// A column's reader, absent (monostate) or of its cell's kind: in the order
// of `Cell`'s alternatives, one place on, so a cell's index finds its reader.
using Reader = std::variant<std::monostate, TextReader, RealReader, IntegerReader, TextListReader, TextMapReader>;
static_assert(std::variant_size_v<Reader> == std::variant_size_v<Cell> + 1);

Reader reader_for(Kind kind, const ArrowSchema* s, const ArrowArray* a) {
  switch (kind) {
    case Kind::Text: return Reader(std::in_place_type<TextReader>, s, a);
    case Kind::Time:
      if (int64_t ticks = timestamp_ticks(s->format); ticks > 0) return IntegerReader{a, 'l', ticks};
      return IntegerReader{a, s->format[0]};
    case Kind::Real: return RealReader{a, s->format[0] == 'f'};
    case Kind::TextList: return Reader(std::in_place_type<TextListReader>, s, a);
    case Kind::TextMap: return Reader(std::in_place_type<TextMapReader>, s, a);
  }
  return {};
}

class BatchReader {
 public:
  BatchReader(const ArrowSchema* schema, const ArrowArray* batch, const ColumnMap& where) {
    for (size_t c = 0; c < kClaimColumnCount; ++c)
      if (where[c] >= 0)
        readers_[c] = reader_for(kind_of(kClaimColumns[c]), schema->children[where[c]], batch->children[where[c]]);
    offset_ = batch->offset;
  }

  // Row `i` of the batch into `out`; false with `err` set when it is refused.
  bool row(int64_t i, Claim& out, RowError& err) const {
    i += offset_;  // the record batch's own offset applies to every column
    ClaimRow r;
    for (size_t c = 0; c < kClaimColumnCount; ++c)
      if (!std::visit([&](const auto& cell) { return read(c, cell, i, r, err); }, kClaimColumns[c].cell))
        return false;
    Claim& claim = r.claim;
    auto parsed_status = zorlet_core::types::parse_status(r.status);
    if (!parsed_status) return refuse(kStatus, "invalid claim status: " + parsed_status.error(), err);
    claim.status = *parsed_status;
    // A claim has a payload when its JSON text is given; the text is stored
    // as the value it reads as, so it comes back in the claim's canonical form.
    if (r.payload_json) {
      try {
        auto data = zorlet_core::json::parse(*r.payload_json);
        if (!data) return refuse(kPayloadJson, "invalid payload JSON: " + data.error(), err);
        claim.payload = zorlet_core::types::Payload{r.payload_schema.value_or(""), std::move(*data)};
      } catch (const std::exception& e) {  // a number beyond the reader's range, among others
        return refuse(kPayloadJson, std::string("invalid payload JSON: ") + e.what(), err);
      }
    }
    if (auto problem = zorlet_core::claim_rules::claim_value_problem(claim))
      return refuse(zorlet_core::claim_rules::confidence_problem(claim.confidence) ? kConfidence : kPayloadJson,
                    *problem, err);
    out = std::move(claim);
    return true;
  }

 private:
  static constexpr size_t kStatus = column_index("status");
  static constexpr size_t kPayloadJson = column_index("payload_json");
  static constexpr size_t kConfidence = column_index("confidence");

  static bool refuse(size_t col, std::string reason, RowError& err) {
    err = {col, std::move(reason)};
    return false;
  }

  // An absent column keeps the claim's default; a null is refused in a
  // required column and is the default elsewhere.
  template <class Cell>
  bool read(size_t col, const Cell& cell, int64_t i, ClaimRow& r, RowError& err) const {
    const auto* reader = std::get_if<kCellIndex<Cell> + 1>(&readers_[col]);
    if (!reader) return true;
    if (reader->null(i)) return !kClaimColumns[col].required || refuse(col, "null in a required column", err);
    if constexpr (std::is_same_v<Cell, TextCell>) {
      cell.in(r, reader->at(i));
    } else if constexpr (std::is_same_v<Cell, RealCell>) {
      cell.in(r, reader->at(i));
    } else if constexpr (std::is_same_v<Cell, TimeCell>) {
      int64_t v;
      if (!reader->at(i, v)) return refuse(col, "value beyond the signed 64-bit range", err);
      cell.in(r, v);
    } else {
      reader->at(i, cell.in(r));
    }
    return true;
  }

  std::array<Reader, kClaimColumnCount> readers_;
  int64_t offset_ = 0;
};

// The stream's rows as the batch writer's chunks. Each chunk is read when the
// writer asks for it, into the chunk the writer clears and reuses, so its
// storage and the write buffers the writer keeps from chunk to chunk serve
// the whole stream instead of being mapped afresh for every chunk. A refused
// row or a failing stream ends the chunks and drops the chunk being read, so
// nothing of it is written; the failure is kept for the message, which
// counts the rows the writer stored before it.
class StreamChunks final : public zorlet_store::backend::ClaimChunks {
 public:
  struct Failure {
    std::string text;
    const char* written = nullptr;  // what the stored count before it is said of; none when null
  };

  StreamChunks(StreamOwner& stream, const ArrowSchema* schema, const ColumnMap& where)
      : stream_(stream), schema_(schema), where_(where) {}

  bool next(std::vector<Claim>& chunk) override {
    chunk.reserve(kChunkRows);
    while (!ended_ && chunk.size() < kChunkRows) {
      if (row_ == batch_.a.length) {
        fetch();
        continue;
      }
      RowError err;
      if (!reader_->row(row_, chunk.emplace_back(), err)) {
        fail("insert_arrow: column '" + std::string(kClaimColumns[err.col].name) + "', row " +
                 std::to_string(row_base_ + static_cast<uint64_t>(row_)) + ": " + err.reason,
             " rows written before this chunk; nothing of it was written");
        break;
      }
      ++row_;
    }
    if (failure) chunk.clear();
    return !chunk.empty();
  }

  std::optional<Failure> failure;

 private:
  // Moves on to the stream's next record batch, or ends the chunks at its end
  // or failure.
  void fetch() {
    row_base_ += static_cast<uint64_t>(batch_.a.length);  // input rows before the next batch
    reader_.reset();
    batch_.reset();
    row_ = 0;
    if (int rc = stream_.s.get_next(&stream_.s, &batch_.a); rc != 0)
      return fail("insert_arrow: reading the input stream failed after row " + std::to_string(row_base_) + ": " +
                      stream_.error_text(rc),
                  " rows written before it");
    if (!batch_.a.release) {
      ended_ = true;  // end of stream
      return;
    }
    if (batch_.a.n_children != schema_->n_children)
      return fail("insert_arrow: a record batch does not match the stream's schema");
    reader_.emplace(schema_, &batch_.a, where_);
  }

  void fail(std::string text, const char* written = nullptr) {
    failure = Failure{std::move(text), written};
    ended_ = true;
  }

  StreamOwner& stream_;
  const ArrowSchema* schema_;
  const ColumnMap& where_;
  ArrayOwner batch_;
  std::optional<BatchReader> reader_;  // over batch_, while it holds one
  int64_t row_ = 0;                    // the next row of batch_
  uint64_t row_base_ = 0;              // input rows before batch_
  bool ended_ = false;
};

// Reads the whole stream into chunks and writes them through the batch path.
// Runs without the interpreter lock: a producer's get_next may run on its own
// threads and take the lock itself.
ImportOutcome import_stream(StreamOwner& stream, NativeStore& store, zorlet_store::progress::Progress* progress) {
  ImportOutcome result;
  SchemaOwner schema;
  if (int rc = stream.s.get_schema(&stream.s, &schema.s); rc != 0) {
    result.error = "insert_arrow: reading the input's schema failed: " + stream.error_text(rc);
    return result;
  }
  ColumnMap where;
  if (auto problem = map_columns(&schema.s, where)) {
    result.error = std::move(*problem);
    return result;
  }
  StreamChunks chunks(stream, &schema.s, where);
  result.written = store.insert_claims_batch(chunks, {"insert_arrow", progress});
  if (const auto& f = chunks.failure) {
    result.error = f->text;
    if (f->written) result.error += " (" + std::to_string(result.written) + f->written + ")";
  }
  return result;
}

}  // namespace

bool Arg<ArrowInput>::convert(PyObject* data, const char*, ArrowInput& out) {
  PyRef method(PyObject_GetAttrString(data, "__arrow_c_stream__"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "insert_arrow: expected an object with __arrow_c_stream__ (a pyarrow Table or "
                 "RecordBatchReader, a polars DataFrame, a DuckDB result), got %s",
                 Py_TYPE(data)->tp_name);
    return false;
  }
  PyRef capsule(PyObject_CallNoArgs(method.get()));
  if (!capsule) return false;
  auto* source = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
  if (!source) return false;  // not a capsule of that name: its TypeError/ValueError stands
  if (!source->release) {
    PyErr_SetString(PyExc_ValueError, "insert_arrow: the input's Arrow stream was already consumed");
    return false;
  }
  // Move the stream out of the capsule: the capsule's destructor then sees a
  // released struct and leaves it alone; our owner releases it.
  out.stream.s = *source;
  source->release = nullptr;
  return true;
}

PyObject* ToPy<ImportOutcome>::make(const ImportOutcome& outcome) {
  if (outcome.error.empty()) return py_u64(outcome.written);
  PyErr_SetString(PyExc_ValueError, outcome.error.c_str());
  return nullptr;
}

extern const char kInsertArrowDoc[] =
    "Insert claims from any object with __arrow_c_stream__ (a pyarrow Table or RecordBatchReader, a\n"
    "polars DataFrame, a DuckDB result) whose columns carry the names of arrow_claims(). Written in\n"
    "chunks of 100000 through the insert_claims_batch path; returns the number written.\n"
    "\n"
    "Columns: the names of arrow_claims(); map columns may also come as lists of key/value structs\n"
    "(what a pandas round trip makes), strings as string, large_string or string_view, and timestamp\n"
    "and expires_at as integers or Arrow timestamps of any unit (kept as whole seconds).\n"
    "Claims whose id is stored already are skipped, refused claims logged with their ids\n"
    "(zorlet_native logger). progress(done, total) is told the rows written so far after each\n"
    "committed chunk, total None (a stream's length is not known in advance); an exception from it\n"
    "stops the load there and is raised, the chunks committed stay. TypeError when data has no\n"
    "__arrow_c_stream__; ValueError for a missing column or one of the wrong type (naming the column\n"
    "and its Arrow type), a null in a required column, or a stream that fails, with the count\n"
    "written before. Returns 0 on a read-only store.";

ImportOutcome insert_arrow(NativeStore& store, ArrowInput& data, PyProgress& progress) {
  ImportOutcome outcome;
  if (!store.is_read_only()) outcome = import_stream(data.stream, store, progress.receiver());
  data.stream.release();  // here, without the lock: a producer's release may wait for its own threads
  return outcome;
}

}  // namespace zorlet_py
