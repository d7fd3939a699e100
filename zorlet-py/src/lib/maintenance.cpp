// Maintenance: compaction, the reader table, counter and index rebuilds,
// merging another store into this one, and the damage check. All but the
// damage check keep the interpreter lock.
#include "backend/lmdb/verify.h"
#include "methods.h"
#include "to_py.h"

namespace zorlet_py {

using zorlet_store::backend::lmdb::VerifyReport;

// {"ok": bool, "problems": [str], "checked": {database: entries}, "purged_leftovers": int}
template <>
struct ToPy<VerifyReport> {
  static PyObject* make(const VerifyReport& report) {
    PyRef problems(ToPy<std::vector<std::string>>::make(report.problems));
    PyRef checked(dict_of(report.checked));  // in walk order
    PyRef leftovers(py_u64(report.purged_leftovers));
    PyRef dict(PyDict_New());
    if (!problems || !checked || !leftovers || !dict) return nullptr;
    if (PyDict_SetItemString(dict.get(), "ok", report.ok() ? Py_True : Py_False) < 0 ||
        PyDict_SetItemString(dict.get(), "problems", problems.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "checked", checked.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "purged_leftovers", leftovers.get()) < 0)
      return nullptr;
    return dict.release();
  }
};

namespace {

using zorlet_core::errors::Result;

Result<bool> compact(NativeStore& s) { return s.compact(); }

Result<uint64_t> reader_check(NativeStore& s) { return s.reader_check(); }

std::pair<uint32_t, uint32_t> reader_info(NativeStore& s) { return s.reader_info(); }

Result<void> rebuild_counters(NativeStore& s) { return s.rebuild_counters(); }

Result<uint64_t> rebuild_causal_adj(NativeStore& s) { return s.rebuild_causal_adj(); }

Result<uint64_t> backfill_pred_id_counts(NativeStore& s) { return s.backfill_pred_id_counts(); }

Result<uint64_t> backfill_claim_summaries(NativeStore& s) { return s.backfill_claim_summaries(); }

Result<uint64_t> backfill_analytics_counters(NativeStore& s) { return s.backfill_analytics_counters(); }

Result<uint64_t> merge_from(NativeStore& s, const std::string& source_path) { return s.merge_from(source_path); }

// The walk runs in a child process (backend/lmdb/verify.h), so a damaged page
// that crashes LMDB ends the child, never the caller.
VerifyReport verify(NativeStore& s) {
  auto directory = s.data_directory();
  if (!directory) return VerifyReport{};  // in memory: nothing on disk to check
  return zorlet_store::backend::lmdb::verify_in_child(*directory);
}

constexpr How kWrite{.access = Access::Exclusive};

}  // namespace

extern const MethodDef kMaintenanceMethods[] = {
    method<&compact>("compact", kWrite,
                     "Compact the database file, reclaiming free pages.\n"
                     "Returns True if compaction freed any space."),
    method<&reader_check>("reader_check", {.errors = {Raises::ValueError, "reader_check failed: "}},
                          "Prune LMDB reader slots left behind by dead processes\n"
                          "(SIGKILL, OOM, container eviction). Without periodic cleanup\n"
                          "the shared reader table eventually fills up and blocks all new\n"
                          "opens with MDB_READERS_FULL. Called automatically on every\n"
                          "`NativeStore` open; exposed here for operators who want to run\n"
                          "it on a background timer in long-lived services.\n"
                          "\n"
                          "Returns the number of stale slots freed. No-op for in-memory stores."),
    method<&reader_info>("reader_info", {},
                         "Current reader-slot occupancy as (used, max). `used` includes\n"
                         "live *and* stale slots \xe2\x80\x94 call `reader_check()` first to prune\n"
                         "stale entries if you want a live-only count."),
    method<&rebuild_counters>("rebuild_counters", kWrite,
                              "Rebuild all analytics counters and claim_summaries from the claims table.\n"
                              "Call after bulk loading/merging with bulk_load_mode enabled."),
    method<&rebuild_causal_adj>("rebuild_causal_adj", kWrite,
                                "Rebuild the causal_adj index from existing claims.\n"
                                "One-time operation for databases created before the index existed."),
    method<&backfill_pred_id_counts>("backfill_pred_id_counts", kWrite,
                                     "Backfill pred_id_counts counter table for existing databases.\n"
                                     "Scans PREDICATE_IDX once and persists counts. Only needed once per DB."),
    method<&backfill_claim_summaries>("backfill_claim_summaries", kWrite,
                                      "Backfill claim_summaries table for existing databases.\n"
                                      "Builds lightweight summaries (~200 bytes each) for fast analytics queries.\n"
                                      "Auto-triggered on schema upgrade, but can be called manually."),
    method<&backfill_analytics_counters>(
        "backfill_analytics_counters", kWrite,
        "Backfill analytics counter tables for sub-second analytics on large databases.\n"
        "Populates entity_pred_counts, entity_src_counts, and pred_pair_counts from claim_summaries.\n"
        "Must be called after backfill_claim_summaries. Returns number of claims processed."),
    method<&merge_from>("merge_from", {{"source_path"}}, kWrite,
                        "Merge all claims and entities from another LMDB database into this store.\n"
                        "Runs entirely inside the native module for maximum throughput; returns the number of merged "
                        "claims."),
    method<&verify>("verify", {.gil = Gil::Released},
                    "Check the store on disk for damage without risking this process.\n\n"
                    "Walks every database in a separate process and checks each entry's key and value sizes, that\n"
                    "every stored record decodes, and that every index entry points at a claim that exists. Returns\n"
                    "{\"ok\": bool, \"problems\": [str, ...], \"checked\": {database_name: entries}, \"purged_leftovers\": int}.\n"
                    "At most 100 problems are listed, the last line counting the rest. A walk that crashes on a damaged\n"
                    "page gives ok False with the signal named. Index entries that purge_source leaves behind by design\n"
                    "are counted in purged_leftovers, not reported. An in-memory store returns ok with nothing checked."),
    end_of_methods(),
};

}  // namespace zorlet_py
