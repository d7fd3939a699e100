// Entity methods: single writes, lookups and search, and the bulk entry
// points that take plain Python containers instead of claim objects.
//
// Bulk containers:
//   entities   := dict { str entity_id: tuple(str entity_type, str display_name, str ext_ids_json, ...) }
//   claim_rows := list [ row ], row[i] readable by integer index, at least 15 items:
//                 0 subject id, 1 object id, 2 claim id, 3 content id, 4 predicate id,
//                 5 predicate type, 6 confidence (float or int), 7 source type,
//                 8 source id, 14 timestamp (int64); 9-13 and 15 are never read.
// Everything is extracted before the store is touched, so an element error
// leaves the store unchanged. External ids are read leniently: text that is
// not a JSON object of strings gives the entity none, never an error, and the
// call's write report names the entity.
#include <algorithm>
#include <array>
#include <unordered_map>

#include "convert.h"
#include "methods.h"
#include "zorlet_core/claim_rules.h"
#include "zorlet_core/json.h"

namespace zorlet_py {

namespace {

using zorlet_core::types::Claim;
using zorlet_core::types::StringMap;
using zorlet_store::backend::EntityRow;

// ---- argument conversion ----

// A dict of str -> str exactly, or None (absent). Anything else is a
// TypeError naming the argument.
bool strict_text_map(PyObject* o, const char* name, std::optional<StringMap>& out) {
  if (!o || o == Py_None) return true;
  if (!PyDict_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected dict of str to str, got %s", name, Py_TYPE(o)->tp_name);
    return false;
  }
  StringMap map;
  if (!str_dict(o, map)) {
    prefix_type_error(name);
    return false;
  }
  out = std::move(map);
  return true;
}

// External ids as JSON text: "" and "{}" are empty without parsing; any
// other text gives the ids of a JSON object of strings, all or nothing. Text
// that is not one gives none, and the entity is noted in `dropped` with why.
void external_ids_from_json(std::string_view id, std::string_view text, StringMap& ids, zorlet_store::Listing& dropped) {
  ids.clear();
  if (text.empty() || text == "{}") return;
  auto drop = [&](auto why) {
    ids.clear();
    dropped.add(id, [&] { return std::string(why()); });
  };
  auto parsed = zorlet_core::json::parse(text);
  if (!parsed) return drop([&] { return "not valid JSON: " + parsed.error(); });
  if (!parsed->is_object()) return drop([] { return "not a JSON object"; });
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_string()) return drop([&] { return "the value of \"" + key + "\" is not a string"; });
    ids.insert_or_assign(key, value.get<std::string>());
  }
}

// One str item of a tuple or row; TypeError when it is not a str.
bool item_text(PyObject* item, const char* what, Py_ssize_t index, std::string& out) {
  if (PyUnicode_Check(item)) return utf8_of(item, out);
  PyErr_Format(PyExc_TypeError, "%s item %zd: expected str, got %s", what, index, Py_TYPE(item)->tp_name);
  return false;
}

// Reads the entity table in dict iteration order; entities whose external-ids
// text gives none go to `dropped`. The walk only reads str and tuple
// internals, so no Python code runs during it; a size change can only come
// from elsewhere and is treated as the fault it is.
bool read_entity_table(PyObject* dict, std::vector<EntityRow>& rows, zorlet_store::Listing& dropped) {
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  rows.reserve(static_cast<size_t>(size));
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (PyDict_GET_SIZE(dict) != size) throw zorlet_core::errors::InternalFault("dictionary changed size during iteration");
    EntityRow row;
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "entities: key must be str, got %s", Py_TYPE(key)->tp_name);
      return false;
    }
    if (!utf8_of(key, row.id)) return false;
    if (!PyTuple_Check(value)) {
      PyErr_Format(PyExc_TypeError, "entities['%U']: expected tuple, got %s", key, Py_TYPE(value)->tp_name);
      return false;
    }
    if (PyTuple_GET_SIZE(value) < 3) {
      PyErr_Format(PyExc_IndexError, "entities['%U']: expected a tuple of at least 3 items, got %zd", key,
                   PyTuple_GET_SIZE(value));
      return false;
    }
    std::string ext;
    if (!item_text(PyTuple_GET_ITEM(value, 0), "entity tuple", 0, row.entity_type) ||
        !item_text(PyTuple_GET_ITEM(value, 1), "entity tuple", 1, row.display_name) ||
        !item_text(PyTuple_GET_ITEM(value, 2), "entity tuple", 2, ext))
      return false;
    external_ids_from_json(row.id, ext, row.external_ids, dropped);
    rows.push_back(std::move(row));
  }
  return true;
}

// row[index]: tuples and lists directly, anything else through __getitem__.
PyRef row_item(PyObject* row, Py_ssize_t index) {
  if (PyTuple_CheckExact(row) || PyList_CheckExact(row)) {
    Py_ssize_t n = PyTuple_CheckExact(row) ? PyTuple_GET_SIZE(row) : PyList_GET_SIZE(row);
    if (index >= n) {
      PyErr_Format(PyExc_IndexError, "claim row has %zd items, position %zd is required", n, index);
      return PyRef();
    }
    return PyRef::borrow(PyTuple_CheckExact(row) ? PyTuple_GET_ITEM(row, index) : PyList_GET_ITEM(row, index));
  }
  PyRef i(PyLong_FromSsize_t(index));
  return i ? PyRef(PyObject_GetItem(row, i.get())) : PyRef();
}

// One claim row as read: strong references to its eight str items (so their
// UTF-8 stays valid without copying it) and its two numbers. About 80 bytes a
// row, where a built claim takes about a kilobyte: claims are built from these
// one write chunk at a time.
struct BulkRow {
  enum Text { kSubject, kObject, kClaimId, kContentId, kPredicate, kPredicateType, kSourceType, kSourceId, kTexts };
  std::array<PyRef, kTexts> text;
  double confidence = 0.0;
  int64_t timestamp = 0;

  std::string_view view(Text t) const {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text[t].get(), &n);  // cached: validated when read
    return {s, static_cast<size_t>(n)};
  }
};

bool row_text(PyObject* row, Py_ssize_t index, PyRef& out) {
  PyRef item = row_item(row, index);
  if (!item) return false;
  if (!PyUnicode_Check(item.get())) {
    PyErr_Format(PyExc_TypeError, "claim row item %zd: expected str, got %s", index, Py_TYPE(item.get())->tp_name);
    return false;
  }
  if (!PyUnicode_AsUTF8AndSize(item.get(), nullptr)) return false;  // lone surrogates
  out = std::move(item);
  return true;
}

// Reads positions 0-8 and 14, in that order.
bool read_bulk_row(PyObject* row, BulkRow& r) {
  for (Py_ssize_t i = 0; i <= 5; ++i)
    if (!row_text(row, i, r.text[i])) return false;
  PyRef conf = row_item(row, 6);
  if (!conf) return false;
  if (PyUnicode_Check(conf.get()) || PyBytes_Check(conf.get())) {
    PyErr_Format(PyExc_TypeError, "claim row item 6: expected float, got %s", Py_TYPE(conf.get())->tp_name);
    return false;
  }
  if (!confidence_of(conf.get(), r.confidence)) return false;
  if (!row_text(row, 7, r.text[BulkRow::kSourceType]) || !row_text(row, 8, r.text[BulkRow::kSourceId])) return false;
  PyRef ts = row_item(row, 14);
  if (!ts) return false;
  PyRef index(PyNumber_Index(ts.get()));
  if (!index) return false;
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) return false;
  r.timestamp = v;
  return true;
}

// The list is walked by index up to its current length.
bool read_claim_rows(PyObject* list, std::vector<BulkRow>& rows) {
  rows.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyRef row = PyRef::borrow(PyList_GET_ITEM(list, i));  // kept alive across __getitem__ calls
    BulkRow r;
    if (!read_bulk_row(row.get(), r)) return false;
    if (auto problem = zorlet_core::claim_rules::confidence_problem(r.confidence)) {
      PyErr_Format(PyExc_ValueError, "claim row %zd: %s; nothing was stored", i, problem->c_str());
      return false;
    }
    rows.push_back(std::move(r));
  }
  return true;
}

// Looked up by the rows' views, without building a string per lookup.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Names = std::unordered_map<std::string, std::pair<std::string, std::string>, TextHash, std::equal_to<>>;

// Type and display name of a row's entity: this call's table, else the
// store, else "entity" and the id itself.
void name_entity(zorlet_core::types::EntityRef& ref, const Names& names) {
  if (auto it = names.find(ref.id); it != names.end()) {
    ref.entity_type = it->second.first;
    ref.display_name = it->second.second;
  } else {
    ref.entity_type = "entity";
    ref.display_name = ref.id;
  }
}

// Fills `c`, a claim as constructed, in its place in the chunk. Every other
// field keeps its default: status active, empty namespace, no optional
// provenance, no payload.
void fill_claim(Claim& c, const BulkRow& r, const Names& names) {
  c.subject.id = r.view(BulkRow::kSubject);
  c.object.id = r.view(BulkRow::kObject);
  c.claim_id = r.view(BulkRow::kClaimId);
  c.content_id = r.view(BulkRow::kContentId);
  c.predicate.id = r.view(BulkRow::kPredicate);
  c.predicate.predicate_type = r.view(BulkRow::kPredicateType);
  c.confidence = r.confidence;
  c.provenance.source_type = r.view(BulkRow::kSourceType);
  c.provenance.source_id = r.view(BulkRow::kSourceId);
  c.timestamp = r.timestamp;
  name_entity(c.subject, names);
  name_entity(c.object, names);
}

// Claims are handed to the batch writer in runs of its own transaction size,
// so that at most one run of built claims exists at a time. Each run is built
// into the writer's own chunk when it asks for the next, so the chunk's
// storage and the write buffers the writer keeps from chunk to chunk serve
// every run, instead of being mapped and faulted in afresh for each. Ids
// already stored by an earlier run are skipped by the writer exactly as a
// duplicate later in one list would be; after a run fails to write, no
// later run is built or written.
constexpr size_t kClaimRun = 100000;

class RowRuns final : public zorlet_store::backend::ClaimChunks {
 public:
  RowRuns(const std::vector<BulkRow>& rows, const Names& names) : rows_(rows), names_(names) {}

  bool next(std::vector<Claim>& chunk) override {
    if (begin_ >= rows_.size()) return false;
    const size_t end = std::min(rows_.size(), begin_ + kClaimRun);
    chunk.reserve(end - begin_);
    for (size_t i = begin_; i < end; ++i) fill_claim(chunk.emplace_back(), rows_[i], names_);
    begin_ = end;
    return true;
  }

 private:
  const std::vector<BulkRow>& rows_;
  const Names& names_;
  size_t begin_ = 0;
};

// Ingests extracted rows: entities first (one batch), then names for ids the
// table lacks (one batched lookup of the sorted, distinct ids), then the
// claims. `report` takes the claims' notes once the entities are stored.
zorlet_core::errors::Result<uint64_t> ingest(NativeStore& s, const std::vector<EntityRow>& entity_rows,
                                             const std::vector<BulkRow>& rows, int64_t timestamp,
                                             zorlet_store::progress::Progress* progress,
                                             zorlet_store::WriteReport& report) {
  Names names;
  names.reserve(entity_rows.size());
  for (const EntityRow& e : entity_rows) names.try_emplace(e.id, e.entity_type, e.display_name);
  if (!entity_rows.empty())
    if (auto r = s.upsert_entities_batch(entity_rows, timestamp); !r) return std::unexpected(r.error());

  std::vector<std::string> missing;
  for (const BulkRow& r : rows) {
    for (auto t : {BulkRow::kSubject, BulkRow::kObject}) {
      std::string_view id = r.view(t);
      if (!names.contains(id)) missing.emplace_back(id);
    }
  }
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  if (!missing.empty())
    for (auto& [id, type_and_name] : s.get_entities_batch(missing)) names.try_emplace(id, std::move(type_and_name));
  missing = {};

  RowRuns runs(rows, names);
  return s.insert_claims_batch(runs, report, {"insert_bulk", progress, rows.size()});
}

}  // namespace

// External ids of one entity: a dict of str -> str exactly, or None.
template <>
struct Arg<std::optional<StringMap>> {
  static bool convert(PyObject* o, const char* name, std::optional<StringMap>& out) {
    return strict_text_map(o, name, out);
  }
};

// The entity table of the bulk entry points: a dict checked first, read
// under the access word. `without_ids` names the entities whose external-ids
// text gave none.
struct EntityTable {
  PyObject* dict = nullptr;
  std::vector<EntityRow> rows;
  zorlet_store::Listing without_ids;
};
template <>
struct Arg<EntityTable> {
  static bool convert(PyObject* o, const char* name, EntityTable& out) { return conv::dict(o, name, out.dict); }
  static bool late(EntityTable& t, const char*) { return read_entity_table(t.dict, t.rows, t.without_ids); }
};

// The claim rows of insert_bulk: a list checked first, read under the access word.
struct ClaimRows {
  PyObject* list = nullptr;
  std::vector<BulkRow> rows;
};
template <>
struct Arg<ClaimRows> {
  static bool convert(PyObject* o, const char* name, ClaimRows& out) { return conv::list(o, name, out.list); }
  static bool late(ClaimRows& t, const char*) { return read_claim_rows(t.list, t.rows); }
};

namespace {

void upsert_entity(NativeStore& s, const std::string& entity_id, const std::string& entity_type,
                   const std::string& display_name, const std::optional<StringMap>& external_ids, int64_t timestamp) {
  s.upsert_entity(entity_id, entity_type, display_name, external_ids, timestamp);
}

bool update_display_name(NativeStore& s, const std::string& entity_id, const std::string& new_display) {
  return s.update_display_name(entity_id, new_display);
}

std::optional<zorlet_core::types::EntitySummary> get_entity(NativeStore& s, const std::string& entity_id) {
  return s.get_entity(entity_id);
}

std::vector<zorlet_core::types::EntitySummary> list_entities(NativeStore& s,
                                                             const std::optional<std::string>& entity_type,
                                                             uint64_t min_claims, uint64_t offset, uint64_t limit) {
  return s.list_entities(entity_type, min_claims, offset, limit);
}

uint64_t count_entities(NativeStore& s, const std::optional<std::string>& entity_type, uint64_t min_claims) {
  return s.count_entities(entity_type, min_claims);
}

std::vector<zorlet_core::types::EntitySummary> search_entities(NativeStore& s, const std::string& query,
                                                               uint64_t top_k) {
  return s.search_entities(query, top_k);
}

// The interpreter lock stays held: the rows hold Python strings, and the
// store calls follow their reading directly. The call's records are logged
// once its entities are stored (a failed entity write stores nothing).
zorlet_core::errors::Result<uint64_t> insert_bulk(NativeStore& s, const EntityTable& entities,
                                                  const ClaimRows& claim_rows, int64_t timestamp,
                                                  PyProgress& progress) {
  zorlet_store::WriteReport report("insert_bulk");
  auto stored = ingest(s, entities.rows, claim_rows.rows, timestamp, progress.receiver(), report);
  if (!stored) return stored;
  report.without_external_ids(entities.without_ids);
  report.log();
  return stored;
}

zorlet_core::errors::Result<uint64_t> upsert_entities_batch(NativeStore& s, const EntityTable& entities,
                                                            int64_t timestamp) {
  if (auto r = s.upsert_entities_batch(entities.rows, timestamp); !r) return std::unexpected(r.error());
  zorlet_store::WriteReport report("upsert_entities_batch");
  report.without_external_ids(entities.without_ids);
  report.log();
  return entities.rows.size();
}


}  // namespace

extern const MethodDef kEntityMethods[] = {
    method<&upsert_entity>(
        "upsert_entity",
        {{"entity_id"}, {"entity_type"}, {"display_name", "\"\""}, {"external_ids", "None"}, {"timestamp", "0"}},
        kWrite, "Register an entity or update its type, display name and external ids (a dict of str to str,\n"
"or None). Returns None; does nothing on a read-only store. TypeError for external_ids that is not\n"
"a dict of str to str."),
    method<&update_display_name>("update_display_name", {{"entity_id"}, {"new_display"}}, kWrite,
                                 "Update display_name for an existing entity. Returns true if updated."),
    method<&get_entity>("get_entity", {{"entity_id"}}, kRead, "The registered entity as a dict (id, name, entity_type, external_ids, claim_count), or None."),
    method<&list_entities>("list_entities",
                           {{"entity_type", "None"}, {"min_claims", "0"}, {"offset", "0"}, {"limit", "0"}}, kRead,
                           "Registered entities as dicts, optionally of one entity_type and with at least min_claims\n"
"claims, from offset, at most limit (0: all), in id order."),
    method<&count_entities>("count_entities", {{"entity_type", "None"}, {"min_claims", "0"}}, kRead, "The number of registered entities, optionally of one entity_type and with at least\n"
"min_claims claims."),
    method<&search_entities>("search_entities", {{"query"}, {"top_k", "10"}}, kRead, "Registered entities ranked by BM25 over their names and ids for the query, at most top_k,\n"
"as entity dicts; [] when nothing matches."),
    method<&insert_bulk>("insert_bulk", {{"entities"}, {"claim_rows"}, {"timestamp"}, kProgressParam}, kWrite,
                         "Batch-insert entities and claims from pre-computed Python data.\n"
                         "\n"
                         "Takes plain rows (README \"Bulk loading\"):\n"
                         "- entities: {entity_id: (entity_type, display_name, ext_ids_json)}, registered first\n"
                         "- claim_rows: list of 16-element tuples (claim_id, content_id, subject_id, ...)\n"
                         "- timestamp: int, the creation time of new entities\n"
                         "\n"
                         "This avoids constructing a claim dict or object per row; the rows are read in one\n"
                         "pass before anything is written.\n"
                         "\n"
                         "Returns the number of claims inserted (0 on a read-only store). Claims whose id is\n"
                         "stored already are skipped, refused claims logged with their ids (zorlet_native\n"
                         "logger). progress(done, total) is told the claims written so far, after each committed\n"
                         "chunk of 100000; an exception from it stops the load there and is raised, the chunks\n"
                         "committed stay. TypeError or ValueError for a malformed row or entity (naming it),\n"
                         "RuntimeError when the entity write fails. External-ids text that is not a JSON object\n"
                         "of strings gives its entity none (a WARNING names it)."),
    method<&upsert_entities_batch>(
        "upsert_entities_batch", {{"entities"}, {"timestamp"}}, kWrite,
        "Register entities in the store without inserting claims.\n"
        "\n"
        "Used as Phase 1 of two-phase bulk loading: register entities first,\n"
        "then call insert_bulk() with an empty entities dict; the native module resolves display names from the "
        "store's own indexes.\n"
        "\n"
        "Accepts the same dict format as insert_bulk:\n"
        "  {entity_id: (entity_type, display_name, ext_ids_json)}"),
    end_of_methods(),
};

}  // namespace zorlet_py
