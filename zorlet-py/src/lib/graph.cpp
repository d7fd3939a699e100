// Graph methods: neighbours, breadth-first claim collection, path tests,
// causal edges and closure, causal prediction and betweenness centrality.
//
// The four walks that can run long (bfs_claims, path_exists,
// transitive_closure, compute_betweenness_centrality) release the
// interpreter lock around the store call; results become Python objects only
// after it is taken back.
#include "convert.h"
#include "methods.h"

namespace zorlet_py {

namespace {

using zorlet_store::backend::StringSet;

// A str key or value of a mapping argument; TypeError with the prefix otherwise.
bool mapping_text(PyObject* o, const char* name, const char* what, std::string& out) {
  // A str is handed to utf8_of, and its result is returned as is, so a failed conversion also
  // comes back as false, just as the TypeError case below does.
  if (PyUnicode_Check(o)) return utf8_of(o, out);
  PyErr_Format(PyExc_TypeError, "argument '%s': %s must be str, got %s", name, what, Py_TYPE(o)->tp_name);
  return false;
}

// {(first-leg predicate, second-leg predicate): composed predicate}
bool composition_map(PyObject* o, const char* kName, zorlet_store::predict::CompositionMap& out) {
  // conv::dict checks that the argument is a dict and stores it in d; if it is not, it returns
  // false and the walk never starts.
  PyObject* d = nullptr;
  if (!conv::dict(o, kName, d)) return false;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  // PyDict_Next gives borrowed key and value pointers. Each one is copied into std::string before
  // it goes into out, so out does not depend on the dict once this returns.
  while (PyDict_Next(d, &pos, &key, &value)) {
    // A key must be a tuple of exactly two items. ("p", "q") is accepted, while ("p",), ("p", "q",
    // "r") or a list key ["p", "q"] raise TypeError before any item is read.
    if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) {
      PyErr_Format(PyExc_TypeError, "argument '%s': keys must be 2-tuples of str, got %s", kName,
                   Py_TYPE(key)->tp_name);
      return false;
    }
    // The items are checked in order: key item 0, then key item 1, then the value. The first
    // non-str stops the walk, and its error names "key items" or "values".
    std::string first, second, composed;
    if (!mapping_text(PyTuple_GET_ITEM(key, 0), kName, "key items", first) ||
        !mapping_text(PyTuple_GET_ITEM(key, 1), kName, "key items", second) ||
        !mapping_text(value, kName, "values", composed))
      return false;
    // out is not cleared first. An entry already in out with the same pair is overwritten, and
    // other entries stay.
    out.insert_or_assign({std::move(first), std::move(second)}, std::move(composed));
  }
  // An error partway leaves out holding the entries read before the bad one. A false return is the
  // caller's only sign not to use it.
  return true;
}

// Every key and value must be str. {"a": "b"} stores only a -> b; no reverse entry b -> a is added
// here.
bool opposites_map(PyObject* o, const char* kName, zorlet_store::predict::OppositesMap& out) {
  PyObject* d = nullptr;
  if (!conv::dict(o, kName, d)) return false;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(d, &pos, &key, &value)) {
    std::string k, v;
    // The key is read before the value. The error says "keys" or "values", depending on which one
    // failed.
    if (!mapping_text(key, kName, "keys", k) || !mapping_text(value, kName, "values", v)) return false;
    out.insert_or_assign(std::move(k), std::move(v));
  }
  return true;
}

}  // namespace

// A sequence of str taken as a set of predicate ids.
template <>
struct Arg<StringSet> {
  // conv::text_list collects the str items into a vector first, and its failure passes up as
  // false.
  static bool convert(PyObject* o, const char* name, StringSet& out) {
    std::vector<std::string> items;
    if (!conv::text_list(o, name, items)) return false;
    // Building the set from the vector drops repeated ids, so ["p", "p", "q"] gives a set of two.
    // The strings are moved because the vector is dropped right after.
    out = StringSet(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    return true;
  }
};
// Each of these adapters lets a method parameter of that type be read with the matching helper
// above. The parameter's name goes with it, so errors name the argument.
template <>
struct Arg<zorlet_store::predict::CompositionMap> {
  static bool convert(PyObject* o, const char* name, zorlet_store::predict::CompositionMap& out) {
    return composition_map(o, name, out);
  }
};
template <>
struct Arg<zorlet_store::predict::OppositesMap> {
  static bool convert(PyObject* o, const char* name, zorlet_store::predict::OppositesMap& out) {
    return opposites_map(o, name, out);
  }
};

template <>
struct ToPy<zorlet_store::backend::ClosureEntry> {
  // The tuple order is target, predicate, depth, confidence. It matches the (target_entity_id,
  // composed_predicate, depth, confidence) order given in transitive_closure's docstring.
  static PyObject* make(const zorlet_store::backend::ClosureEntry& e) {
    return tuple_of(str_of(e.target), str_of(e.predicate), py_u64(e.depth), PyFloat_FromDouble(e.confidence));
  }
};
template <>
struct ToPy<zorlet_store::backend::CausalEdge> {
  static PyObject* make(const zorlet_store::backend::CausalEdge& e) {
    return tuple_of(str_of(e.target), str_of(e.predicate), PyFloat_FromDouble(e.confidence));
  }
};
template <>
struct ToPy<zorlet_store::predict::Prediction> {
  // The six fields go out in the order the predict_causal docstring lists them. supporting,
  // opposing and intermediaries are ints, and is_gap is a bool.
  static PyObject* make(const zorlet_store::predict::Prediction& p) {
    return tuple_of(str_of(p.target_id), str_of(p.predicate), py_u64(p.supporting), py_u64(p.opposing),
                    py_bool(p.is_gap), py_u64(p.intermediaries));
  }
};

namespace {

std::vector<std::string> neighbors(NativeStore& s, const std::string& entity_id) {
  return s.neighbors(entity_id);
}

// (claim dict, depth) pairs, read in place and built after the walk.
ClaimsAtDepth bfs_claims(NativeStore& s, const std::string& entity_id, uint64_t max_depth) {
  // The braces wrap the store's views in ClaimsAtDepth, so the claim dicts are built from them
  // only when the result is turned into Python objects.
  return {s.bfs_claims_views(entity_id, max_depth)};
}

bool path_exists(NativeStore& s, const std::string& entity_a, const std::string& entity_b, uint64_t max_depth) {
  return s.path_exists(entity_a, entity_b, max_depth);
}

// No argument limits the size, so the answer holds every entity with its neighbour ids.
zorlet_store::backend::AdjacencyMap get_adjacency_list(NativeStore& s) { return s.get_adjacency_list(); }

std::vector<zorlet_store::backend::ClosureEntry> transitive_closure(NativeStore& s, const std::string& entity_id,
                                                                    const StringSet& causal_predicates,
                                                                    uint64_t max_depth) {
  return s.transitive_closure(entity_id, causal_predicates, max_depth);
}

std::vector<zorlet_store::backend::CausalEdge> outgoing_causal_edges(NativeStore& s, const std::string& entity_id,
                                                                     const StringSet& causal_predicates) {
  return s.outgoing_causal_edges(entity_id, causal_predicates);
}

std::vector<zorlet_store::predict::Prediction> predict_causal(
    NativeStore& s, const std::string& entity_id, const StringSet& causal_predicates,
    const zorlet_store::predict::CompositionMap& composition, const zorlet_store::predict::OppositesMap& opposites,
    uint64_t max_intermediaries, uint64_t min_paths, uint64_t hub_max_claims) {
  return s.predict_causal(entity_id, causal_predicates, composition, opposites, max_intermediaries, min_paths,
                          hub_max_claims);
}

// The answer maps entity ids to their scores. sample_size, seed, adaptive and max_nodes are passed
// on unchanged, with defaults 200, 42, True and 10000 set in the table below.
std::unordered_map<std::string, double> compute_betweenness_centrality(NativeStore& s, uint64_t sample_size,
                                                                        uint64_t seed, bool adaptive,
                                                                        uint64_t max_nodes) {
  return s.compute_betweenness_centrality(sample_size, seed, adaptive, max_nodes);
}


}  // namespace

// Each entry binds one function to its Python name, its parameters and their defaults, written as
// Python source text such as "2" or "True", an access mode and a docstring. end_of_methods()
// closes the table.
extern const MethodDef kGraphMethods[] = {
    method<&neighbors>("neighbors", {{"entity_id"}}, kRead,
                       "Get neighbor entity IDs from adjacency index \xe2\x80\x94 no claim materialization."),
    method<&bfs_claims>("bfs_claims", {{"entity_id"}, {"max_depth", "2"}}, kReadNoGil, "Claims reached breadth-first from the entity, up to max_depth hops, as (claim dict, depth)\n"
"pairs."),
    method<&path_exists>("path_exists", {{"entity_a"}, {"entity_b"}, {"max_depth", "3"}}, kReadNoGil, "True if entity_b is reachable from entity_a within max_depth hops."),
    method<&get_adjacency_list>("get_adjacency_list", kRead, "The whole entity graph as {entity_id: [neighbour ids]}."),
    method<&transitive_closure>("transitive_closure", {{"entity_id"}, {"causal_predicates"}, {"max_depth"}},
                                kReadNoGil,
                                "Compute transitive closure over causal predicates.\n"
                                "Returns list of (target_entity_id, composed_predicate, depth, confidence)."),
    method<&outgoing_causal_edges>("outgoing_causal_edges", {{"entity_id"}, {"causal_predicates"}}, kRead,
                                   "Get outgoing causal edges for an entity \xe2\x80\x94 lightweight, returns\n"
                                   "list of (target_entity_id, predicate_id, confidence) tuples.\n"
                                   "Only returns claims where entity_id is the SUBJECT and predicate is causal."),
    method<&predict_causal>(
        "predict_causal",
        {{"entity_id"},
         {"causal_predicates"},
         {"composition"},
         {"opposites"},
         {"max_intermediaries"},
         {"min_paths"},
         {"hub_max_claims"}},
        kReadNoGil,
        "Native causal composition prediction: the full 2-hop BFS with predicate composition,\n"
        "hub-skip and contradictory-leg filter runs entirely inside the native module.\n"
        "Returns list of (target_id, predicate, supporting, opposing, is_gap, intermediaries)."),
    method<&compute_betweenness_centrality>(
        "compute_betweenness_centrality",
        {{"sample_size", "200"}, {"seed", "42"}, {"adaptive", "True"}, {"max_nodes", "10000"}}, kReadNoGil,
        "Compute Brandes betweenness centrality entirely inside the native module."),
    end_of_methods(),
};

}  // namespace zorlet_py
