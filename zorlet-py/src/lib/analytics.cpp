// Analytics: claim counts per predicate and source, per-entity breakdowns,
// contradictions, single-source entities, gap analysis and store statistics.
#include "methods.h"

namespace zorlet_py {

using zorlet_store::backend::Contradiction;
using zorlet_store::backend::Gap;
using zorlet_store::backend::PredicateCount;
using zorlet_store::backend::SourceCount;

// Each ToPy specialization turns one backend row into a Python tuple whose field order is the one
// the method docstrings below promise.
template <>
struct ToPy<PredicateCount> {
  static PyObject* make(const PredicateCount& p) { return tuple_of(str_of(p.predicate_id), py_u64(p.count)); }
};
template <>
struct ToPy<SourceCount> {
  static PyObject* make(const SourceCount& c) {
    return tuple_of(str_of(c.source_id), py_u64(c.count), PyFloat_FromDouble(c.avg_confidence));
  }
};
template <>
struct ToPy<Contradiction> {
  // Six fields, the a values before the b values, matching the find_contradictions docstring.
  static PyObject* make(const Contradiction& c) {
    return tuple_of(str_of(c.subject_id), str_of(c.object_id), py_u64(c.count_a), py_u64(c.count_b),
                    PyFloat_FromDouble(c.avg_confidence_a), PyFloat_FromDouble(c.avg_confidence_b));
  }
};
template <>
struct ToPy<Gap> {
  // The missing predicate ids become a nested list through the vector<string> converter.
  static PyObject* make(const Gap& g) { return tuple_of(str_of(g.entity_id), ToPy<std::vector<std::string>>::make(g.missing)); }
};

namespace {

// These thin wrappers give each store query a free function taking the store first, so each can be
// registered through method<> in the table below.
std::unordered_map<std::string, uint64_t> predicate_counts(NativeStore& s) { return s.predicate_counts(); }

std::unordered_map<std::string, uint64_t> source_id_counts(NativeStore& s) { return s.source_id_counts(); }

std::vector<PredicateCount> entity_predicate_counts(NativeStore& s, const std::string& entity_id) {
  return s.entity_predicate_counts(entity_id);
}

std::vector<SourceCount> entity_source_counts(NativeStore& s, const std::string& entity_id) {
  return s.entity_source_counts(entity_id);
}

std::vector<Contradiction> find_contradictions(NativeStore& s, const std::string& pred_a, const std::string& pred_b) {
  return s.find_contradictions(pred_a, pred_b);
}

std::vector<std::string> find_single_source_entities(NativeStore& s, uint64_t min_claims) {
  return s.find_single_source_entities(min_claims);
}

std::vector<Gap> gap_analysis(NativeStore& s, const std::string& entity_type,
                              const std::vector<std::string>& expected_predicates, uint64_t limit) {
  return s.gap_analysis(entity_type, expected_predicates, limit);
}

// Builds a fresh dict from the store's stats plus its reader slot usage. It returns null with a
// Python error set if creating the dict or any value fails.
PyObject* stats(NativeStore& s) {
  auto st = s.stats();
  // reader_info yields the used and maximum reader slot counts, reported as reader_slots_used and
  // reader_slots_max.
  auto [used, max] = s.reader_info();
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  // All values are created up front; any may be null on allocation failure, which the loop below
  // checks.
  const std::pair<const char*, PyObject*> entries[] = {
      {"total_claims", py_u64(st.total_claims)},
      {"entity_count", py_u64(st.entity_count)},
      {"entity_types", dict_of(st.entity_types)},
      {"predicate_types", dict_of(st.predicate_types)},
      {"source_types", dict_of(st.source_types)},
      {"reader_slots_used", PyLong_FromUnsignedLong(used)},
      {"reader_slots_max", PyLong_FromUnsignedLong(max)},
  };
  // Once ok turns false no more items are inserted, but the loop keeps running so every remaining
  // value still gets wrapped and released.
  bool ok = true;
  for (const auto& [key, value] : entries) {
    PyRef owned(value);  // every value is released, also after a failure
    if (ok) ok = owned && PyDict_SetItemString(dict.get(), key, owned.get()) == 0;
  }
  // On failure PyRef drops the dict, leaving the error from the failing call pending.
  return ok ? dict.release() : nullptr;
}


}  // namespace

// Analytics method table. Each parameter list gives names and, for optional ones, default text
// such as min_claims=5; end_of_methods() closes the table.
extern const MethodDef kAnalyticsMethods[] = {
    method<&predicate_counts>("predicate_counts", kRead,
                              "Count claims per predicate_id. Returns dict {predicate_id: count}."),
    method<&source_id_counts>("source_id_counts", kRead, "Count claims per source_id. Returns dict {source_id: count}."),
    method<&entity_predicate_counts>("entity_predicate_counts", {{"entity_id"}}, kRead,
                                     "Get predicate_id \xe2\x86\x92 count for a single entity.\n"
                                     "Returns list of (predicate_id, count) sorted by count desc."),
    method<&entity_source_counts>("entity_source_counts", {{"entity_id"}}, kRead,
                                  "Get source_id \xe2\x86\x92 (count, avg_confidence) for a single entity.\n"
                                  "Returns list of (source_id, count, avg_confidence) sorted by count desc."),
    method<&find_contradictions>("find_contradictions", {{"pred_a"}, {"pred_b"}}, kRead,
                                 "Find contradictions: (subject, object) pairs under both pred_a and pred_b.\n"
                                 "Returns list of (subject_id, object_id, count_a, count_b, avg_conf_a, avg_conf_b)."),
    method<&find_single_source_entities>(
        "find_single_source_entities", {{"min_claims", "5"}}, kRead,
        "Find entities with exactly one distinct source and >= min_claims total claims.\n"
        "Returns a list of entity ID strings, computed in one native scan with no per-entity call back into "
        "Python."),
    method<&gap_analysis>("gap_analysis", {{"entity_type"}, {"expected_predicates"}, {"limit", "0"}}, kRead,
                          "Gap analysis: entities of a type missing expected predicates.\n"
                          "Returns list of (entity_id, [missing_pred_ids])."),
    method<&stats>("stats", kRead, "Store statistics as a dict (claim, entity and index counts)."),
    end_of_methods(),
};

}  // namespace zorlet_py
