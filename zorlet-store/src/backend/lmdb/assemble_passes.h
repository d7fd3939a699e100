// The passes of assembling a store from stores (assemble.h describes them):
// the sources' state and the passes, which hand what they make to the
// appending writer (assemble_writer.h); implemented in
// assemble_claims.cpp (presence, ids, claims, sequence-valued indexes,
// counters) and assemble_tables.cpp (entity-valued indexes, entities, status
// overrides, alias groups).
#pragma once

#include <lmdb.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/lmdb/analytics_tally.h"
#include "backend/lmdb/assemble.h"
#include "backend/lmdb/assemble_writer.h"
#include "backend/lmdb/flat_counts.h"
#include "backend/lmdb/seq_bitmap.h"
#include "backend/lmdb/table_merge.h"

namespace zorlet_store::backend::lmdb {

// One source: its environment, one read snapshot for the whole assembly, and
// its claims as bitmaps over its sequence numbers.
struct AssembleSource {
  std::string path;
  SourceStore store;
  Txn txn;
  // The same snapshot again, for the claims pass while the index passes run
  // beside it in `txn` (a transaction serves one thread at a time).
  Txn claims_txn;
  uint64_t next_seq = 0;  // what it would number next
  SeqBitmap present;      // keys of `claims`
  SeqBitmap referenced;   // named by claim_id_idx
  SeqBitmap kept;         // copied, in this order, after the kept claims of earlier sources
  SeqBitmap dropped;      // kept by the id merge but not decodable, or refused by the write checks
  uint64_t base = 0;      // the new number of its first kept claim
  bool dirty = false;     // holds index entries of claims not kept

  uint64_t new_seq(uint64_t seq) const { return base + kept.rank(seq); }
};

// The counts of the counter tables, made from the kept claims in new
// sequence order.
// The claims pass counts all but the entity types, which the entities pass
// counts, maybe at the same time: each has its own arena.
struct AssembleCounts {
  TextArena texts, entity_texts;
  FlatCounts<uint64_t> pred_type{texts}, pred_id{texts}, src_type{texts}, entity_type{entity_texts};
  AnalyticsTally analytics;
};

class Assembler {
 public:
  Assembler(LmdbBackend& target, WriteReport& report, progress::Progress* progress, bool merge_log);

  // Opens the sources; false when one needs the write path.
  Result<bool> open(const std::vector<std::string>& paths);
  Result<std::optional<uint64_t>> run();

 private:
  class IndexPasses;

  // assemble_claims.cpp
  Result<void> find_present(AssembleSource& s);
  Result<bool> mark_kept();
  Result<bool> copy_claims();
  Result<void> start_over();
  Result<void> copy_indexes();
  Result<void> copy_claim_ids();
  Result<void> copy_seq_index(MDB_dbi Dbs::*table, std::string_view name);
  Result<void> write_counters();
  static Result<void> put_counts(FlatCounts<uint64_t>& counts, MDB_dbi dbi, AppendWriter::Stream& out);
  // assemble_tables.cpp
  Result<void> copy_entity_index(MDB_dbi Dbs::*table, std::string_view name, bool causal);
  Result<void> copy_entities();
  Result<void> copy_overrides();
  Result<void> replay_aliases();
  Result<void> report_refused();

  const char* call_name() const { return merge_log_ ? "merge_from" : "assemble"; }
  std::vector<const Txn*> txns() const;
  std::vector<MDB_dbi> handles(MDB_dbi Dbs::*table) const;
  Result<TableMerge> merge_of(MDB_dbi Dbs::*table, std::string_view name, bool dup) const {
    return TableMerge::open(txns(), handles(table), dup, name);
  }

  LmdbBackend& b_;
  WriteReport& report_;
  progress::Progress* progress_;
  const bool merge_log_;
  const bool counters_;
  std::vector<std::unique_ptr<AssembleSource>> sources_;
  std::unique_ptr<AssembleCounts> counts_;
  uint64_t total_present_ = 0;
  uint64_t written_ = 0;
  bool twin_ = false;  // every source has its claims_txn
  // Last: stopped and joined before the sources whose maps its queued
  // entries may point into are closed. The claims pass and the passes after
  // the index passes write through claims_out_, the index passes through
  // index_out_.
  AppendWriter writer_;
  AppendWriter::Stream claims_out_{writer_}, index_out_{writer_};
};

}  // namespace zorlet_store::backend::lmdb
