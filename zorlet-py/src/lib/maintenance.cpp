// Maintenance: compaction, the reader table, counter and index rebuilds,
// merging another store into this one, and the damage check. All but
// reader_check and reader_info release the interpreter lock.
#include "backend/lmdb/verify.h"
#include "methods.h"
#include "to_py.h"

namespace zorlet_py {

using zorlet_store::backend::lmdb::VerifyReport;

// {"ok": bool, "problems": [str], "checked": {database: entries}, "purged_leftovers": int,
//  "partly_indexed_claims": int}
template <>
struct ToPy<VerifyReport> {
  // Builds the answer of verify(). It runs after the walk, once without_gil has returned, so the
  // lock is held here. Each part goes into a PyRef holder first, so any early return drops
  // whatever was already built.
  static PyObject* make(const VerifyReport& report) {
    // The problems go out as a list of str. It is capped at 100 entries with a counting last line,
    // as the verify docstring describes.
    PyRef problems(ToPy<std::vector<std::string>>::make(report.problems));
    PyRef checked(dict_of(report.checked));  // in walk order
    // The two uint64 counters become Python ints through py_u64. A null result means that
    // conversion failed and left its error set.
    PyRef leftovers(py_u64(report.purged_leftovers));
    PyRef partly_indexed(py_u64(report.partly_indexed_claims));
    PyRef dict(PyDict_New());
    // One check covers all five allocations. If any of them failed, nullptr is returned with that
    // failure's error still pending.
    if (!problems || !checked || !leftovers || !partly_indexed || !dict) return nullptr;
    // PyDict_SetItemString does not steal references, so the borrowed True/False singletons and
    // the held parts can be passed as they are. The dict takes its own reference to each.
    if (PyDict_SetItemString(dict.get(), "ok", report.ok() ? Py_True : Py_False) < 0 ||
        PyDict_SetItemString(dict.get(), "problems", problems.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "checked", checked.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "purged_leftovers", leftovers.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "partly_indexed_claims", partly_indexed.get()) < 0)
      return nullptr;
    // The caller gets the dict's only owned reference. The other holders then drop theirs, which
    // leaves each part owned by the dict alone.
    return dict.release();
  }
};

namespace {

using zorlet_core::errors::Result;

// The implementations below are thin forwards to NativeStore. A Result goes through answer_result:
// an error is raised through the entry's error list, a value through ToPy, and void becomes None.
Result<bool> compact(NativeStore& s, PyProgress& progress) { return s.compact(progress.receiver()); }

// This entry uses the default How, so it runs under the shared word with the lock held. A store
// error becomes ValueError with the prefix "reader_check failed: ".
Result<uint64_t> reader_check(NativeStore& s) { return s.reader_check(); }

// The answer is a plain pair, not a Result, so there is no error path. ToPy turns it into the
// (used, max) answer.
std::pair<uint32_t, uint32_t> reader_info(NativeStore& s) { return s.reader_info(); }

// Declared kLongWrite, so the rebuild runs under the exclusive word with the lock released. The
// progress callable's last report and any exception it raised reach Python only after the call,
// through Arg<PyProgress>::after.
Result<void> rebuild_counters(NativeStore& s, PyProgress& progress) {
  return s.rebuild_counters(progress.receiver());
}

// This entry and the three backfills below take nothing after the store. They are registered with
// the parameterless form of method(), whose static_assert requires exactly that. Their uint64
// counts come back as Python ints.
Result<uint64_t> rebuild_causal_adj(NativeStore& s) { return s.rebuild_causal_adj(); }

Result<uint64_t> backfill_pred_id_counts(NativeStore& s) { return s.backfill_pred_id_counts(); }

Result<uint64_t> backfill_claim_summaries(NativeStore& s) { return s.backfill_claim_summaries(); }

Result<uint64_t> backfill_analytics_counters(NativeStore& s) { return s.backfill_analytics_counters(); }

// source_path is read by db_path_arg before the exclusive word is taken. A value that is neither
// str nor os.PathLike fails there with TypeError and never reaches the store.
Result<uint64_t> merge_from(NativeStore& s, const DbPath& source_path, PyProgress& progress) {
  return s.merge_from(source_path.path, progress.receiver());
}

// The walk runs in a child process (backend/lmdb/verify.h), so a damaged page
// that crashes LMDB ends the child, never the caller.
VerifyReport verify(NativeStore& s, PyProgress& progress) {
  // data_directory() gives nothing for an in-memory store. That is the only case handled without
  // starting the child.
  auto directory = s.data_directory();
  // A default-built report is what the docstring promises for in-memory stores: ok with nothing
  // checked.
  if (!directory) return VerifyReport{};  // in memory: nothing on disk to check
  // verify returns a bare VerifyReport, so a failure of the walk shows up as problems in the
  // report and not as a raised store error. Its entry releases the lock but keeps the default
  // shared access word.
  return zorlet_store::backend::lmdb::verify_in_child(*directory, progress.receiver());
}

}  // namespace

// build_method_table reads this group until the nameless end_of_methods() entry. When the class is
// made, each entry's install binds the parameter names and default objects. install also refuses
// any entry that releases the lock while returning PyObject*. kProgressParam makes progress
// keyword-only with the default None.
extern const MethodDef kMaintenanceMethods[] = {
    method<&compact>("compact", {kProgressParam}, kLongWrite,
                     "Compact the database file, reclaiming free pages.\n"
                     "Returns True if compaction freed any space.\n"
                     "\n"
                     "Writes a compacted copy and swaps it in when this process alone has the store open and\n"
                     "nothing was committed meanwhile; False (nothing changed) otherwise, and always for an\n"
                     "in-memory store. progress(done, total) is told the bytes of the copy written so far, total\n"
                     "None (not known in advance). An exception from it leaves the store as it was and is raised\n"
                     "once the copy ends. RuntimeError when the copy or the swap fails."),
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
    method<&rebuild_counters>("rebuild_counters", {kProgressParam}, kLongWrite,
                              "Rebuild all analytics counters and claim_summaries from the claims table.\n"
                              "Call after bulk loading/merging with bulk_load_mode enabled.\n"
                              "\n"
                              "Returns None. progress(done, total) is told the stored claims read so far, after\n"
                              "each batch of 100000. An exception from it stops the rebuild there and is raised:\n"
                              "the counter tables stay as they were (they are replaced in one transaction at the\n"
                              "end). RuntimeError (ReadOnlyError) on a read-only store, or when a write fails."),
    method<&rebuild_causal_adj>("rebuild_causal_adj", kLongWrite,
                                "Rebuild the causal_adj index from existing claims.\n"
                                "One-time operation for databases created before the index existed."),
    method<&backfill_pred_id_counts>("backfill_pred_id_counts", kLongWrite,
                                     "Backfill pred_id_counts counter table for existing databases.\n"
                                     "Scans PREDICATE_IDX once and persists counts. Only needed once per DB."),
    method<&backfill_claim_summaries>("backfill_claim_summaries", kLongWrite,
                                      "Backfill claim_summaries table for existing databases.\n"
                                      "Builds lightweight summaries (~200 bytes each) for fast analytics queries.\n"
                                      "Auto-triggered on schema upgrade, but can be called manually."),
    method<&backfill_analytics_counters>(
        "backfill_analytics_counters", kLongWrite,
        "Backfill analytics counter tables for sub-second analytics on large databases.\n"
        "Populates entity_pred_counts, entity_src_counts, and pred_pair_counts from claim_summaries.\n"
        "Must be called after backfill_claim_summaries. Returns number of claims processed."),
    method<&merge_from>("merge_from", {{"source_path"}, kProgressParam}, kLongWrite,
                        "Merge all claims and entities from another LMDB database into this store.\n"
                        "Runs entirely inside the native module for maximum throughput; returns the number of merged "
                        "claims.\n"
                        "\n"
                        "source_path is a str or os.PathLike naming the other store's directory (TypeError\n"
                        "otherwise). Claims whose id is stored already are skipped (logged at INFO on the\n"
                        "zorlet_native logger), claims the store refuses are logged at WARNING with their ids.\n"
                        "progress(done, total) is told the source's claims read so far, after each committed batch\n"
                        "of 100000. An exception from it stops the merge there and is raised; the batches committed\n"
                        "stay, and running the merge again completes it. RuntimeError when the source does not\n"
                        "exist or cannot be read, when a write fails, on a read-only or an in-memory store."),
    method<&verify>("verify", {kProgressParam}, {.gil = Gil::Released},
                    "Check the store on disk for damage without risking this process.\n\n"
                    "Walks every database in a separate process and checks each entry's key and value sizes, that\n"
                    "every stored record decodes, and that every index entry points at a claim that exists. Returns\n"
                    "{\"ok\": bool, \"problems\": [str, ...], \"checked\": {database_name: entries}, \"purged_leftovers\": int,\n"
                    "\"partly_indexed_claims\": int}. At most 100 problems are listed, the last line counting the rest.\n"
                    "A walk that crashes on a damaged page gives ok False with the signal named. Index entries that\n"
                    "purge_source leaves behind by design are counted in purged_leftovers, and claims stored without\n"
                    "object-side entries (an object id over 490 bytes) in partly_indexed_claims; neither is a problem.\n"
                    "An in-memory store returns ok with nothing checked.\n"
                    "\n"
                    "progress(done, total) is told the entries walked so far, after each database. An exception\n"
                    "from it ends the walk at once and is raised. Nothing is written either way."),
    end_of_methods(),
};

}  // namespace zorlet_py
