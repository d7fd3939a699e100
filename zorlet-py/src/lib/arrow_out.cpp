// Arrow export: arrow_claims() and arrow_entities() return an ArrowStream
// (arrow_stream.h) over one snapshot taken under the call's shared access.
//
// arrow_claims selects its rows by at most one selector, each the rows and
// order of one dict lookup. An id selector takes one id (a str) or several
// (any other sequence of str): the rows of each id's lookup in turn, in the
// order given, an id given twice giving its rows twice, all read in the one
// snapshot. A stream of several ids leads with the column `selected_by`, the
// id as given whose lookup gave the row; `columns=` may name it anywhere or
// leave it out, and may name it for a single id too.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "arrow.h"
#include "arrow_stream.h"
#include "methods.h"

namespace zorlet_py {

namespace {

using arrow::ColumnList;
using arrow::kSelectedBy;
using zorlet_store::backend::ClaimSelection;

// ---- Arguments ----

// A batch size of at least one row.
struct BatchSize {
  uint64_t rows = 65536;
};

// The asked columns, or none for the default.
struct AskedColumns {
  std::optional<ColumnList> list;
};

// One id (a str) or several (a sequence of str, in order); none when None.
struct Ids {
  bool given = false;
  bool several = false;
  std::vector<std::string> ids;
};

std::string valid_column_names() {
  return arrow::claim_column_names() + "; and " + arrow::kSelectedByName + " for a selection by id";
}

}  // namespace

template <>
struct Arg<BatchSize> {
  static bool convert(PyObject* o, const char* n, BatchSize& out) {
    if (!conv::u64(o, n, out.rows)) return false;
    if (out.rows != 0) return true;
    PyErr_SetString(PyExc_ValueError, "batch_size must be at least 1");
    return false;
  }
};

// Names known and given once each; ValueError listing the valid names.
template <>
struct Arg<AskedColumns> {
  static bool convert(PyObject* o, const char* n, AskedColumns& out) {
    if (!o || o == Py_None) return true;
    std::vector<std::string> names;
    if (!conv::text_list(o, n, names)) return false;
    if (names.empty()) {
      PyErr_Format(PyExc_ValueError, "columns names no column; the columns are: %s", valid_column_names().c_str());
      return false;
    }
    ColumnList& list = out.list.emplace();
    for (const std::string& name : names) {
      auto column = arrow::column_named(name);
      if (!column) {
        PyErr_Format(PyExc_ValueError, "unknown column '%s'; the columns are: %s", name.c_str(),
                     valid_column_names().c_str());
        return false;
      }
      if (std::find(list.begin(), list.end(), *column) != list.end()) {
        PyErr_Format(PyExc_ValueError, "column '%s' is asked for twice; the columns are: %s", name.c_str(),
                     valid_column_names().c_str());
        return false;
      }
      list.push_back(*column);
    }
    return true;
  }
};

template <>
struct Arg<Ids> {
  static bool convert(PyObject* o, const char* n, Ids& out) {
    if (!o || o == Py_None) return true;
    out.given = true;
    if (PyUnicode_Check(o)) return conv::text(o, n, out.ids.emplace_back());
    if (PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': expected str or a sequence of str, got %s", n,
                   Py_TYPE(o)->tp_name);
      return false;
    }
    out.several = true;
    return conv::text_list(o, n, out.ids);
  }
};

namespace {

// The one selector among the arguments (the time window counts as one, its
// two bounds together); ValueError naming both when two are given.
bool pick_selector(const Ids* const (&by_id)[4], const std::optional<int64_t>& min_ts,
            const std::optional<int64_t>& max_ts, ClaimSelection& sel, const Ids*& ids) {
  using By = ClaimSelection::By;
  static constexpr By kBy[] = {By::Entity, By::Source, By::Content, By::Predicate};
  static constexpr const char* kNames[] = {"entity_id", "source_id", "content_id", "predicate_id"};
  const char* chosen = nullptr;
  for (size_t i = 0; i < 4; ++i) {
    if (!by_id[i]->given) continue;
    if (chosen) {
      PyErr_Format(PyExc_ValueError, "arrow_claims takes at most one selector; got %s and %s", chosen, kNames[i]);
      return false;
    }
    chosen = kNames[i];
    sel.by = kBy[i];
    ids = by_id[i];
  }
  if (min_ts || max_ts) {
    if (chosen) {
      PyErr_Format(PyExc_ValueError,
                   "arrow_claims takes at most one selector; got %s and the time window (min_timestamp/max_timestamp)",
                   chosen);
      return false;
    }
    sel.by = By::TimeRange;
    sel.min_ts = min_ts.value_or(INT64_MIN);
    sel.max_ts = max_ts.value_or(INT64_MAX);
  }
  if (ids) {
    if (ids->several) sel.keys = ids->ids;
    else sel.key = ids->ids.front();
  }
  return true;
}

// The columns of the stream: those asked, or every claim column, led by
// selected_by for several ids; ValueError for selected_by without ids.
bool stream_columns(const AskedColumns& asked, const Ids* ids, ColumnList& out) {
  if (!asked.list) {
    if (ids && ids->several) out.push_back(kSelectedBy);
    for (size_t i = 0; i < arrow::kClaimColumnCount; ++i) out.push_back(i);
    return true;
  }
  if (!ids && std::find(asked.list->begin(), asked.list->end(), kSelectedBy) != asked.list->end()) {
    PyErr_SetString(PyExc_ValueError,
                    "column 'selected_by' holds the id that selected each row: it needs entity_id, source_id, "
                    "content_id or predicate_id");
    return false;
  }
  out = *asked.list;
  return true;
}

// arrow_claims(batch_size=65536, *, columns=None, <one selector>, <filters>).
// The snapshot is taken now, under the call's shared access: writes made
// after this call are not in the stream.
PyObject* arrow_claims(Held self, BatchSize batch_size, const AskedColumns& columns, const Ids& entity_id,
                       const Ids& source_id, const Ids& content_id, const Ids& predicate_id,
                       const std::optional<int64_t>& min_timestamp, const std::optional<int64_t>& max_timestamp,
                       const std::optional<std::string>& predicate_type,
                       const std::optional<std::string>& source_type, double min_confidence) {
  ClaimSelection sel;
  const Ids* ids = nullptr;
  if (!pick_selector({&entity_id, &source_id, &content_id, &predicate_id}, min_timestamp, max_timestamp, sel, ids))
    return nullptr;
  auto source = std::make_shared<arrow::StreamSource>();
  if (!stream_columns(columns, ids, source->columns)) return nullptr;
  sel.filters.predicate_type = predicate_type;
  sel.filters.source_type = source_type;
  // claims_for always applies its bound; the other lookups have none, so
  // their rows stay theirs unless a bound is asked for.
  if (sel.by == ClaimSelection::By::Entity || min_confidence != 0.0) sel.filters.min_confidence = min_confidence;
  sel.summary_only = !predicate_type && !source_type && arrow::summary_columns_only(source->columns);
  // A selection of no ids has no rows and needs no snapshot.
  if (!ids || !ids->ids.empty()) source->claims = self.store.stream_claims(sel);
  // The stream copied what it reads: the ids move on to selected_by.
  if (ids) source->keys = ids->several ? std::move(sel.keys) : std::vector<std::string>{std::move(sel.key)};
  return arrow::new_stream(self.obj, batch_size.rows, std::move(source));
}

// Each batch of the stream takes shared access again for its fill.
PyObject* arrow_entities(Held self, BatchSize batch_size) {
  auto source = std::make_shared<arrow::StreamSource>();
  source->kind = arrow::StreamKind::Entities;
  source->entities = self.store.scan_entities();
  return arrow::new_stream(self.obj, batch_size.rows, std::move(source));
}

}  // namespace

extern const MethodDef kArrowMethods[] = {
    method<&arrow_claims>(
        "arrow_claims",
        {{"batch_size", "65536"}, {"columns", "None", true}, {"entity_id", "None"}, {"source_id", "None"},
         {"content_id", "None"}, {"predicate_id", "None"}, {"min_timestamp", "None"}, {"max_timestamp", "None"},
         {"predicate_type", "None"}, {"source_type", "None"}, {"min_confidence", "0.0"}},
        kRead,
        "Claims as an Arrow stream: an object with __arrow_c_stream__ that yields record batches of at most\n"
        "batch_size rows. Read it once, with pyarrow.RecordBatchReader.from_stream, polars.DataFrame(stream)\n"
        "(a DataFrame), duckdb or any Arrow consumer.\n\n"
        "Rows: at most one selector, each giving exactly the rows and order of its lookup: entity_id\n"
        "(claims_for: normalised, alias group), source_id (claims_by_source_id), content_id\n"
        "(claims_by_content_id), predicate_id (claims_by_predicate_id), or the time window min_timestamp/\n"
        "max_timestamp (claims_in_range, either bound open); none: all_claims(). predicate_type,\n"
        "source_type and min_confidence filter any selector's rows as claims_for filters them\n"
        "(min_confidence=0.0 filters nothing beyond what the selector's lookup does).\n\n"
        "Several ids: an id selector given a sequence of str (a list, a tuple) yields, for each id in\n"
        "turn, exactly the rows its single lookup gives, filtered alike; an id given twice gives its rows\n"
        "twice. The stream then leads with the column selected_by, the id as given that selected the row.\n\n"
        "columns: names from the 29 claim columns (and selected_by with an id selector), in the order\n"
        "wanted (default: all, in schema order, led by selected_by for several ids).\n"
        "Fast path: when every column asked for is one of claim_id, namespace, subject_id, subject_type,\n"
        "object_id, object_type, predicate_id, source_id, confidence (or selected_by), and neither\n"
        "predicate_type nor source_type is given, rows are read from the stored claim summaries without\n"
        "inflating a claim.\n\n"
        "The stream reads one snapshot, taken now, held until it is read to its end, released, or the\n"
        "store closes. ValueError for two selectors, an unknown or repeated column."),
    method<&arrow_entities>("arrow_entities", {{"batch_size", "65536"}}, kRead,
                            "Entities as an Arrow stream (id, name, entity_type, external_ids, claim_count), in "
                            "list_entities()\norder. Read it once."),
    method<&insert_arrow>("insert_arrow", {{"data"}, kProgressParam}, kLongWrite, kInsertArrowDoc),
    end_of_methods(),
};

}  // namespace zorlet_py
