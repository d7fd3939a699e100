// Building a store from stores by copying their sorted tables.
//
// The result is the store that merging the sources, in the order given, into
// an empty store with merge_from would leave, database by database, except
// that an entity keeps the created_at of the first source that holds it.
// Nothing goes through the claim write path: every database is written in
// key order with MDB_APPEND / MDB_APPENDDUP from a k-way merge of the
// sources' copies of it (table_merge.h).
//
// Numbering. merge_from gives each source claim that decodes, whose id no
// earlier claim took and that the target's write checks accept, the next free
// sequence number, source after source, claims in sequence order. So the new
// number of source s's claim q is base(s) + (kept claims of s below q), and
// the map is monotone within a source: every index's duplicates keep their
// order. The kept claims are found by one k-way merge of the sources' id
// indexes (first source wins a shared id) and held as bitmaps with rank
// counts (seq_bitmap.h); no table of claim ids is built.
//
// The passes, each over every source:
//   1. presence: the sequence keys of `claims`;
//   2. ids: claim_id_idx merged, the kept claim of each id marked;
//   3. claims: every kept claim read once: its value copied (re-encoded when
//      it is not in this build's form), its summary and counters made;
//      a kept claim that does not decode, or that the write checks refuse,
//      is marked and the passes from 2 on run again without it;
//   4. claim_id_idx, then the seven sequence-valued indexes, remapped;
//   5. adjacency_idx and causal_adj: the union of the sources' entries; a
//      source that holds entries of claims not kept (purged, duplicate,
//      refused) gives those of its kept claims alone, rebuilt key by key;
//   6. entities (first source's record, later sources' external ids), their
//      type and text indexes and per-type counts;
//   7. status overrides (the last source's wins, for a claim kept from that
//      source or an earlier one), the alias groups (the alias claims of every
//      source replayed in order), "next_seq".
// The counter tables are counted from the claims in new sequence order, as
// the rebuild counts them, so every sum is added in the order merge_from adds
// it (summing the sources' stored counters would round differently, and
// counters of a bulk-loaded source are absent).
//
// A source whose tables this cannot trust takes the write path instead (the
// caller's fallback): one of an older schema version, or one whose id index
// does not name each stored claim exactly once.
#pragma once

#include <string>
#include <vector>

#include "backend/lmdb/env.h"
#include "backend/lmdb/schema.h"
#include "progress.h"
#include "write_report.h"

namespace zorlet_store::backend::lmdb {

class LmdbBackend;

// A source store opened for merging: a second environment, only read (its
// databases are created when an older layout lacks some).
struct SourceStore {
  EnvPtr env;  // declared first: closed after every transaction of it is gone
  Dbs dbs;
};
Result<SourceStore> open_source_store(const std::string& path);

// Writes the sources into `target`, whose databases must all be empty but
// meta_blobs. Answers the claims written, or nothing when a source needs the
// write path (nothing was written then). `merge_log` makes the status
// override log lines of merge_from. On failure the written tables are left
// as they are; the caller empties them or discards the store.
Result<std::optional<uint64_t>> assemble_into(LmdbBackend& target, const std::vector<std::string>& sources,
                                              WriteReport& report, progress::Progress* progress, bool merge_log);

// Whether every database of `target` but meta_blobs is empty.
Result<bool> holds_nothing(LmdbBackend& target);

// Empties every database but meta_blobs in one transaction.
Result<void> empty_tables(LmdbBackend& target);

// The whole call: refuses a `path` holding a store with anything in it or a
// source that is not a store, builds beside `path` under a temporary name and
// renames it into place once complete.
Result<uint64_t> assemble_store(const std::string& path, const std::vector<std::string>& sources,
                                progress::Progress* progress);

}  // namespace zorlet_store::backend::lmdb
