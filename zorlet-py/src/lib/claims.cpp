// Claim methods: single and batch inserts, every claim lookup, and the view
// settings that shape what lookups return.
#include <algorithm>

#include "convert.h"
#include "methods.h"

namespace zorlet_py {

using zorlet_core::types::Claim;
using zorlet_store::Listing;
using zorlet_store::WriteReport;
using zorlet_store::backend::ClaimBatch;

// A claim object, read under the access word: its attribute reads may call
// back into this store and then meet the held word. `altered` holds the
// given values of its lenient fields that were not kept as given.
struct ClaimObject {
  PyObject* obj = nullptr;
  Claim claim;
  Listing altered;
};
template <>
struct Arg<ClaimObject> {
  static bool convert(PyObject* o, const char*, ClaimObject& out) {
    out.obj = o;
    return true;
  }
  static bool late(ClaimObject& v, const char*) {
    return claim_from_object(v.obj, v.claim, &v.altered) && claim_values_kept(v.claim);
  }
};

// The batch writer's transaction size, in claims: the claims of a batch are
// built a chunk of this many at a time.
constexpr Py_ssize_t kClaimChunk = 100000;

// A list of claim objects: the list type is checked first, the items are
// read under the access word, all before anything is stored. Reading every
// item once up front raises any conversion error before the first write. The
// claims of the first chunk are kept from that reading; the others are built
// again a chunk at a time while they are written (ObjectChunks), so a batch
// never holds more than one chunk of built claims beside its Python objects,
// and a batch of one chunk reads its objects once. The values not kept as
// given are noted from the reading each claim is written from: the first
// chunk's up front, the others' as their chunks are built.
struct ClaimObjects {
  PyObject* list = nullptr;
  std::vector<Claim> first;
  Listing altered;
};

// Reads items [begin, end) of `list` into `out` (one claim per item, appended),
// noting values not kept as given in `altered` when there is one.
// The list may change while items are read (attribute reads run Python code),
// so its size is checked on every step.
bool read_claim_objects(PyObject* list, Py_ssize_t begin, Py_ssize_t end, std::vector<Claim>& out,
                        Listing* altered) {
  for (Py_ssize_t i = begin; i < end && i < PyList_GET_SIZE(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    if (!claim_from_object(item.get(), out.emplace_back(), altered)) return false;
  }
  return true;
}

template <>
struct Arg<ClaimObjects> {
  static bool convert(PyObject* o, const char* name, ClaimObjects& out) { return conv::list(o, name, out.list); }
  static bool late(ClaimObjects& v, const char*) {
    v.first.reserve(static_cast<size_t>(std::min(PyList_GET_SIZE(v.list), kClaimChunk)));
    if (!read_claim_objects(v.list, 0, kClaimChunk, v.first, &v.altered)) return false;
    std::vector<Claim> one;
    for (Py_ssize_t i = kClaimChunk; i < PyList_GET_SIZE(v.list); ++i) {
      one.clear();
      if (!read_claim_objects(v.list, i, i + 1, one, nullptr)) return false;
    }
    return true;
  }
};

// The batch's claims a chunk at a time while the store writes without the
// interpreter lock: the first chunk as built by the check, each later one
// built under the lock. `saved` is the thread state of the released lock;
// `next` takes the lock back for its reads and releases it again, also when
// a read throws.
class ObjectChunks final : public zorlet_store::backend::ClaimChunks {
 public:
  ObjectChunks(PyObject* list, std::vector<Claim> first, Listing& altered)
      : list_(list), first_(std::move(first)), altered_(altered), begin_(static_cast<Py_ssize_t>(first_.size())) {}

  bool next(std::vector<Claim>& chunk) override {
    if (!first_given_) {
      first_given_ = true;
      chunk = std::move(first_);
      return !chunk.empty();
    }
    PyEval_RestoreThread(saved);
    bool more = false;
    try {
      more = !failed_ && begin_ < PyList_GET_SIZE(list_);
      if (more) {
        chunk.reserve(static_cast<size_t>(kClaimChunk));
        failed_ = !read_claim_objects(list_, begin_, begin_ + kClaimChunk, chunk, &altered_);
        begin_ += kClaimChunk;
        more = !failed_;
      }
    } catch (...) {
      saved = PyEval_SaveThread();
      throw;
    }
    saved = PyEval_SaveThread();
    return more;
  }
  // Whether a chunk's read raised (the Python error is set): only when the
  // list or its items changed since they were read up front.
  bool failed() const { return failed_; }

  PyThreadState* saved = nullptr;

 private:
  PyObject* list_;
  std::vector<Claim> first_;
  Listing& altered_;
  bool first_given_ = false;
  Py_ssize_t begin_;
  bool failed_ = false;
};

namespace {

// ---- Writes ----

bool insert_claim(NativeStore& s, ClaimObject& c) {
  WriteReport report("insert_claim");
  const bool stored = s.insert_claim(std::move(c.claim), report);
  report.altered(c.altered);
  report.log();
  return stored;
}

PyObject* insert_claims_batch(NativeStore& s, ClaimObjects& c, PyProgress& progress) {
  const uint64_t total = static_cast<uint64_t>(PyList_GET_SIZE(c.list));
  WriteReport report("insert_claims_batch");
  ObjectChunks chunks(c.list, std::move(c.first), c.altered);
  chunks.saved = PyEval_SaveThread();
  uint64_t stored = 0;
  try {
    stored = s.insert_claims_batch(chunks, report, {"insert_claims_batch", progress.receiver(), total});
  } catch (...) {
    PyEval_RestoreThread(chunks.saved);
    throw;
  }
  PyEval_RestoreThread(chunks.saved);
  report.altered(c.altered);
  report.log();
  return chunks.failed() ? nullptr : PyLong_FromUnsignedLongLong(stored);
}

// ---- Lookups ----

// The lookups that answer with claim dicts read the stored claims in place
// (as batches of views) while the lock is released where declared; the dicts
// are built from the views afterwards.
FoundClaim get_claim(NativeStore& s, const std::string& claim_id) { return {s.get_claim_views(claim_id)}; }

bool claim_exists(NativeStore& s, const std::string& claim_id) { return s.claim_exists(claim_id); }

uint64_t count_claims(NativeStore& s) { return s.count_claims(); }

std::vector<Claim> all_claims(NativeStore& s, uint64_t offset, uint64_t limit) {
  return s.all_claims(offset, limit);
}

std::vector<Claim> most_recent_claims(NativeStore& s, uint64_t n) { return s.most_recent_claims(n); }

ClaimBatch claims_for(NativeStore& s, const std::string& entity_id, const std::optional<std::string>& predicate_type,
                      const std::optional<std::string>& source_type, double min_confidence, uint64_t limit) {
  return s.claims_for_views(entity_id, predicate_type, source_type, min_confidence, limit);
}

std::vector<Claim> claims_for_with_inverse(NativeStore& s, const std::string& entity_id,
                                           const std::optional<std::string>& predicate_type,
                                           const std::optional<std::string>& source_type, double min_confidence,
                                           bool include_inverse) {
  return s.claims_for_with_inverse(entity_id, predicate_type, source_type, min_confidence, include_inverse);
}

ClaimBatch claims_by_source_id(NativeStore& s, const std::string& source_id) {
  return s.claims_by_source_id_views(source_id);
}

ClaimBatch claims_by_content_id(NativeStore& s, const std::string& content_id) {
  return s.claims_by_content_id_views(content_id);
}

ClaimBatch claims_by_predicate_id(NativeStore& s, const std::string& predicate_id) {
  return s.claims_by_predicate_id_views(predicate_id);
}

ClaimBatch claims_in_range(NativeStore& s, int64_t min_ts, int64_t max_ts) {
  return s.claims_in_range_views(min_ts, max_ts);
}

std::vector<std::string> get_claim_provenance_chain(NativeStore& s, const std::string& claim_id) {
  return s.get_claim_provenance_chain(claim_id);
}

uint32_t corroboration_count(NativeStore& s, const std::string& content_id) {
  return s.corroboration_count(content_id);
}

// ---- View settings ----

void set_namespace_filter(NativeStore& s, std::vector<std::string>& namespaces) {
  s.set_namespace_filter(std::move(namespaces));
}

std::vector<std::string> get_namespace_filter(NativeStore& s) { return s.namespace_filter(); }

void set_include_retracted(NativeStore& s, bool include) { s.set_include_retracted(include); }

void set_bulk_load_mode(NativeStore& s, bool enabled) { s.set_bulk_load_mode(enabled); }


}  // namespace

extern const MethodDef kClaimMethods[] = {
    method<&insert_claim>("insert_claim", {{"claim"}}, kWrite, "Store one claim (a dict or an object, see README \"Writing claims\") in its own transaction.\n"
"Returns True if stored, False if its claim_id is stored already, the store is read-only or the\n"
"store refuses it (the reason is logged on the zorlet_native logger). AttributeError for a missing\n"
"key, TypeError for a value of the wrong type, ValueError for a bad status or payload JSON."),
    method<&insert_claims_batch>("insert_claims_batch", {{"claims"}, kProgressParam}, kWrite, "Store a list of claims (dicts or objects) in transactions of 100000; every item is read\n"
"before the first write. Returns how many were stored (0 on a read-only store). Ids stored already\n"
"or repeated are skipped (INFO), refused claims logged with their ids and reasons (WARNING), both\n"
"on the zorlet_native logger. progress(done, total) is told the claims written so far after each\n"
"committed chunk; an exception from it stops the batch there and is raised, the chunks committed\n"
"stay. TypeError if claims is not a list; the item errors of insert_claim."),
    method<&get_claim>("get_claim", {{"claim_id"}}, kRead, "Get a single claim by ID. Returns None if not found."),
    method<&claim_exists>("claim_exists", {{"claim_id"}}, kRead, "True if a claim with this id is stored (visibility settings do not apply)."),
    method<&count_claims>("count_claims", kRead, "The number of stored claims."),
    method<&all_claims>("all_claims", {{"offset", "0"}, {"limit", "0"}}, kRead, "All visible claims as claim dicts in insertion order, from offset, at most limit (0: all)."),
    method<&most_recent_claims>("most_recent_claims", {{"n"}}, kRead, "The n most recently inserted visible claims as claim dicts, newest first. The order is by\n"
"insertion, not by the claims' timestamp."),
    method<&claims_for>("claims_for",
                        {{"entity_id"},
                         {"predicate_type", "None"},
                         {"source_type", "None"},
                         {"min_confidence", "0.0"},
                         {"limit", "0"}},
                        kReadNoGil, "Claims whose subject or object is the entity (the id is normalised and resolved through its\n"
"alias group), as claim dicts, optionally filtered by predicate_type, provenance source_type and\n"
"minimum confidence, at most limit (0: all). [] when nothing matches."),
    method<&claims_for_with_inverse>(
        "claims_for_with_inverse",
        {{"entity_id"}, {"predicate_type"}, {"source_type"}, {"min_confidence"}, {"include_inverse"}}, kReadNoGil,
        "Get claims for an entity, optionally including inverse-derived claims."),
    method<&claims_by_source_id>("claims_by_source_id", {{"source_id"}}, kRead, "Claims whose provenance source_id is exactly this one, as claim dicts in insertion order."),
    method<&claims_by_content_id>("claims_by_content_id", {{"content_id"}}, kRead, "Claims carrying this content_id, as claim dicts in insertion order."),
    method<&claims_by_predicate_id>("claims_by_predicate_id", {{"predicate_id"}}, kRead, "Claims with this predicate id, as claim dicts in insertion order."),
    method<&claims_in_range>("claims_in_range", {{"min_ts"}, {"max_ts"}}, kReadNoGil, "Claims with min_ts <= timestamp <= max_ts, as claim dicts in timestamp order."),
    method<&get_claim_provenance_chain>("get_claim_provenance_chain", {{"claim_id"}}, kRead, "The provenance chain (list of str) of the claim; [] when it is not stored."),
    method<&corroboration_count>("corroboration_count", {{"content_id"}}, kRead,
                                 "Get corroboration count for a content_id."),
    method<&set_namespace_filter>("set_namespace_filter", {{"namespaces"}}, kWrite,
                                  "Set the namespace filter. Empty list = no filter (all namespaces visible)."),
    method<&get_namespace_filter>("get_namespace_filter", kRead, "Get the current namespace filter."),
    method<&set_include_retracted>("set_include_retracted", {{"include"}}, kWrite,
                                   "Set whether query methods include retracted (Tombstoned) claims."),
    method<&set_bulk_load_mode>("set_bulk_load_mode", {{"enabled"}}, kWrite,
                                "Enable or disable bulk load mode. Skips analytics counters during insert\n"
                                "for ~2.5\xc3\x97 throughput. Call rebuild_counters() after loading is complete."),
    end_of_methods(),
};

}  // namespace zorlet_py
