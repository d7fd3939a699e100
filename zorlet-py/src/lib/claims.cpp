// Claim methods: single and batch inserts, every claim lookup, and the view
// settings that shape what lookups return.
#include "args.h"
#include "convert.h"
#include "methods.h"
#include "native_store.h"
#include "py_ref.h"

namespace zorlet_py {

namespace {

using zorlet_core::types::Claim;
using Backend = zorlet_store::backend::StorageBackend;

// ---- Writes ----

// insert_claim(claim): the object is read under exclusive access, so a claim
// whose attribute reads call back into this store meets the held access word.
PyObject* insert_claim(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<1> kSig{"insert_claim", {"claim"}, 1};
  std::array<PyObject*, 1> a;
  if (!kSig.bind(args, nargs, kwnames, a)) return nullptr;
  return with_access(self, Access::Exclusive, [&](NativeStore& s) -> PyObject* {
    Claim claim;
    if (!claim_from_object(a[0], claim)) return nullptr;
    return py_bool(s.insert_claim(std::move(claim)));
  });
}

// insert_claims_batch(claims): every item converts before anything is stored.
PyObject* insert_claims_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<1> kSig{"insert_claims_batch", {"claims"}, 1};
  std::array<PyObject*, 1> a;
  if (!kSig.bind(args, nargs, kwnames, a)) return nullptr;
  PyObject* list = nullptr;
  if (!conv::list(a[0], "claims", list)) return nullptr;
  return with_access(self, Access::Exclusive, [&](NativeStore& s) -> PyObject* {
    std::vector<Claim> claims;
    claims.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
    // The list may change while items are read (attribute reads run Python
    // code), so its size is checked on every step.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
      if (!claim_from_object(item.get(), claims.emplace_back())) return nullptr;
    }
    uint64_t stored = without_gil([&] { return s.insert_claims_batch(std::move(claims)); });
    return py_u64(stored);
  });
}

// ---- Lookups ----

PyObject* get_claim(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<1> kSig{"get_claim", {"claim_id"}, 1};
  std::array<PyObject*, 1> a;
  std::string claim_id;
  if (!kSig.bind(args, nargs, kwnames, a) || !conv::text(a[0], "claim_id", claim_id)) return nullptr;
  return with_access(self, Access::Shared, [&](NativeStore& s) -> PyObject* {
    auto claim = s.get_claim(claim_id);
    return claim ? claim_to_dict(*claim) : none();
  });
}

PyObject* claim_exists(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<1> kSig{"claim_exists", {"claim_id"}, 1};
  std::array<PyObject*, 1> a;
  std::string claim_id;
  if (!kSig.bind(args, nargs, kwnames, a) || !conv::text(a[0], "claim_id", claim_id)) return nullptr;
  return with_access(self, Access::Shared, [&](NativeStore& s) { return py_bool(s.claim_exists(claim_id)); });
}

PyObject* count_claims(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<0> kSig{"count_claims", {}, 0};
  std::array<PyObject*, 0> a{};
  if (!kSig.bind(args, nargs, kwnames, a)) return nullptr;
  return with_access(self, Access::Shared, [](NativeStore& s) { return py_u64(s.count_claims()); });
}

PyObject* all_claims(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<2> kSig{"all_claims", {"offset", "limit"}, 0};
  std::array<PyObject*, 2> a;
  uint64_t offset = 0, limit = 0;
  if (!kSig.bind(args, nargs, kwnames, a) || !conv::u64(a[0], "offset", offset) || !conv::u64(a[1], "limit", limit))
    return nullptr;
  return with_access(self, Access::Shared,
                     [&](NativeStore& s) { return claims_to_list(s.all_claims(offset, limit)); });
}

PyObject* most_recent_claims(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<1> kSig{"most_recent_claims", {"n"}, 1};
  std::array<PyObject*, 1> a;
  uint64_t n = 0;
  if (!kSig.bind(args, nargs, kwnames, a) || !conv::u64(a[0], "n", n)) return nullptr;
  return with_access(self, Access::Shared,
                     [&](NativeStore& s) { return claims_to_list(s.most_recent_claims(n)); });
}

PyObject* claims_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<5> kSig{
      "claims_for", {"entity_id", "predicate_type", "source_type", "min_confidence", "limit"}, 1};
  std::array<PyObject*, 5> a;
  std::string entity_id;
  std::optional<std::string> predicate_type, source_type;
  double min_confidence = 0.0;
  uint64_t limit = 0;
  if (!kSig.bind(args, nargs, kwnames, a) || !conv::text(a[0], "entity_id", entity_id) ||
      !conv::opt_text(a[1], "predicate_type", predicate_type) || !conv::opt_text(a[2], "source_type", source_type) ||
      !conv::f64(a[3], "min_confidence", min_confidence) || !conv::u64(a[4], "limit", limit))
    return nullptr;
  return with_access(self, Access::Shared, [&](NativeStore& s) {
    auto claims = without_gil(
        [&] { return s.claims_for(entity_id, predicate_type, source_type, min_confidence, limit); });
    return claims_to_list(claims);
  });
}

PyObject* claims_for_with_inverse(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<5> kSig{
      "claims_for_with_inverse",
      {"entity_id", "predicate_type", "source_type", "min_confidence", "include_inverse"},
      5};
  std::array<PyObject*, 5> a;
  std::string entity_id;
  std::optional<std::string> predicate_type, source_type;
  double min_confidence = 0.0;
  bool include_inverse = false;
  if (!kSig.bind(args, nargs, kwnames, a) || !conv::text(a[0], "entity_id", entity_id) ||
      !conv::opt_text(a[1], "predicate_type", predicate_type) || !conv::opt_text(a[2], "source_type", source_type) ||
      !conv::f64(a[3], "min_confidence", min_confidence) ||
      !conv::boolean(a[4], "include_inverse", include_inverse))
    return nullptr;
  return with_access(self, Access::Shared, [&](NativeStore& s) {
    auto claims = without_gil([&] {
      return s.claims_for_with_inverse(entity_id, predicate_type, source_type, min_confidence, include_inverse);
    });
    return claims_to_list(claims);
  });
}

// The three lookups by one string index share their shape.
template <std::vector<Claim> (Backend::*Lookup)(const std::string&)>
PyObject* claims_by_key(const Params<1>& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  std::string key;
  if (!sig.bind(args, nargs, kwnames, a) || !conv::text(a[0], sig.names[0], key)) return nullptr;
  return with_access(self, Access::Shared, [&](NativeStore& s) { return claims_to_list((s.be().*Lookup)(key)); });
}

PyObject* claims_by_source_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<1> kSig{"claims_by_source_id", {"source_id"}, 1};
  return claims_by_key<&Backend::claims_by_source_id>(kSig, self, args, nargs, kwnames);
}

PyObject* claims_by_content_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<1> kSig{"claims_by_content_id", {"content_id"}, 1};
  return claims_by_key<&Backend::claims_by_content_id>(kSig, self, args, nargs, kwnames);
}

PyObject* claims_by_predicate_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<1> kSig{"claims_by_predicate_id", {"predicate_id"}, 1};
  return claims_by_key<&Backend::claims_by_predicate_id>(kSig, self, args, nargs, kwnames);
}

PyObject* claims_in_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<2> kSig{"claims_in_range", {"min_ts", "max_ts"}, 2};
  std::array<PyObject*, 2> a;
  int64_t min_ts = 0, max_ts = 0;
  if (!kSig.bind(args, nargs, kwnames, a) || !conv::i64(a[0], "min_ts", min_ts) || !conv::i64(a[1], "max_ts", max_ts))
    return nullptr;
  return with_access(self, Access::Shared, [&](NativeStore& s) {
    auto claims = without_gil([&] { return s.claims_in_range(min_ts, max_ts); });
    return claims_to_list(claims);
  });
}

PyObject* get_claim_provenance_chain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<1> kSig{"get_claim_provenance_chain", {"claim_id"}, 1};
  std::array<PyObject*, 1> a;
  std::string claim_id;
  if (!kSig.bind(args, nargs, kwnames, a) || !conv::text(a[0], "claim_id", claim_id)) return nullptr;
  return with_access(self, Access::Shared, [&](NativeStore& s) -> PyObject* {
    auto chain = s.get_claim_provenance_chain(claim_id);
    PyRef list(PyList_New(static_cast<Py_ssize_t>(chain.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < chain.size(); ++i) {
      PyObject* item = str_of(chain[i]);
      if (!item) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

PyObject* corroboration_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<1> kSig{"corroboration_count", {"content_id"}, 1};
  std::array<PyObject*, 1> a;
  std::string content_id;
  if (!kSig.bind(args, nargs, kwnames, a) || !conv::text(a[0], "content_id", content_id)) return nullptr;
  return with_access(self, Access::Shared, [&](NativeStore& s) {
    return PyLong_FromUnsignedLong(s.corroboration_count(content_id));
  });
}

// ---- View settings ----

PyObject* set_namespace_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<1> kSig{"set_namespace_filter", {"namespaces"}, 1};
  std::array<PyObject*, 1> a;
  std::vector<std::string> namespaces;
  if (!kSig.bind(args, nargs, kwnames, a) || !conv::text_list(a[0], "namespaces", namespaces)) return nullptr;
  return with_access(self, Access::Exclusive, [&](NativeStore& s) {
    s.set_namespace_filter(std::move(namespaces));
    return none();
  });
}

PyObject* get_namespace_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<0> kSig{"get_namespace_filter", {}, 0};
  std::array<PyObject*, 0> a{};
  if (!kSig.bind(args, nargs, kwnames, a)) return nullptr;
  return with_access(self, Access::Shared, [](NativeStore& s) -> PyObject* {
    const auto& filter = s.namespace_filter();
    PyRef list(PyList_New(static_cast<Py_ssize_t>(filter.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < filter.size(); ++i) {
      PyObject* item = str_of(filter[i]);
      if (!item) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

PyObject* set_include_retracted(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<1> kSig{"set_include_retracted", {"include"}, 1};
  std::array<PyObject*, 1> a;
  bool include = false;
  if (!kSig.bind(args, nargs, kwnames, a) || !conv::boolean(a[0], "include", include)) return nullptr;
  return with_access(self, Access::Exclusive, [&](NativeStore& s) {
    s.set_include_retracted(include);
    return none();
  });
}

PyObject* set_bulk_load_mode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<1> kSig{"set_bulk_load_mode", {"enabled"}, 1};
  std::array<PyObject*, 1> a;
  bool enabled = false;
  if (!kSig.bind(args, nargs, kwnames, a) || !conv::boolean(a[0], "enabled", enabled)) return nullptr;
  return with_access(self, Access::Exclusive, [&](NativeStore& s) {
    s.set_bulk_load_mode(enabled);
    return none();
  });
}

}  // namespace

extern const PyMethodDef kClaimMethods[] = {
    {"insert_claim", ZORLET_FASTCALL(insert_claim), kFastKw, "insert_claim($self, claim)\n--\n\n"},
    {"insert_claims_batch", ZORLET_FASTCALL(insert_claims_batch), kFastKw,
     "insert_claims_batch($self, claims)\n--\n\n"},
    {"get_claim", ZORLET_FASTCALL(get_claim), kFastKw,
     "get_claim($self, claim_id)\n--\n\nGet a single claim by ID. Returns None if not found."},
    {"claim_exists", ZORLET_FASTCALL(claim_exists), kFastKw, "claim_exists($self, claim_id)\n--\n\n"},
    {"count_claims", ZORLET_FASTCALL(count_claims), kFastKw, "count_claims($self)\n--\n\n"},
    {"all_claims", ZORLET_FASTCALL(all_claims), kFastKw, "all_claims($self, offset=0, limit=0)\n--\n\n"},
    {"most_recent_claims", ZORLET_FASTCALL(most_recent_claims), kFastKw, "most_recent_claims($self, n)\n--\n\n"},
    {"claims_for", ZORLET_FASTCALL(claims_for), kFastKw,
     "claims_for($self, entity_id, predicate_type=None, source_type=None, min_confidence=0.0, limit=0)\n--\n\n"},
    {"claims_for_with_inverse", ZORLET_FASTCALL(claims_for_with_inverse), kFastKw,
     "claims_for_with_inverse($self, entity_id, predicate_type, source_type, min_confidence, include_inverse)\n--\n\n"
     "Get claims for an entity, optionally including inverse-derived claims."},
    {"claims_by_source_id", ZORLET_FASTCALL(claims_by_source_id), kFastKw,
     "claims_by_source_id($self, source_id)\n--\n\n"},
    {"claims_by_content_id", ZORLET_FASTCALL(claims_by_content_id), kFastKw,
     "claims_by_content_id($self, content_id)\n--\n\n"},
    {"claims_by_predicate_id", ZORLET_FASTCALL(claims_by_predicate_id), kFastKw,
     "claims_by_predicate_id($self, predicate_id)\n--\n\n"},
    {"claims_in_range", ZORLET_FASTCALL(claims_in_range), kFastKw, "claims_in_range($self, min_ts, max_ts)\n--\n\n"},
    {"get_claim_provenance_chain", ZORLET_FASTCALL(get_claim_provenance_chain), kFastKw,
     "get_claim_provenance_chain($self, claim_id)\n--\n\n"},
    {"corroboration_count", ZORLET_FASTCALL(corroboration_count), kFastKw,
     "corroboration_count($self, content_id)\n--\n\nGet corroboration count for a content_id."},
    {"set_namespace_filter", ZORLET_FASTCALL(set_namespace_filter), kFastKw,
     "set_namespace_filter($self, namespaces)\n--\n\n"
     "Set the namespace filter. Empty list = no filter (all namespaces visible)."},
    {"get_namespace_filter", ZORLET_FASTCALL(get_namespace_filter), kFastKw,
     "get_namespace_filter($self)\n--\n\nGet the current namespace filter."},
    {"set_include_retracted", ZORLET_FASTCALL(set_include_retracted), kFastKw,
     "set_include_retracted($self, include)\n--\n\n"
     "Set whether query methods include retracted (Tombstoned) claims."},
    {"set_bulk_load_mode", ZORLET_FASTCALL(set_bulk_load_mode), kFastKw,
     "set_bulk_load_mode($self, enabled)\n--\n\n"
     "Enable or disable bulk load mode. Skips analytics counters during insert\n"
     "for ~2.5\xc3\x97 throughput. Call rebuild_counters() after loading is complete."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zorlet_py
