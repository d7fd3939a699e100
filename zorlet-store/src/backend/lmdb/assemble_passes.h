// The passes of assembling a store from stores (assemble.h describes them):
// the sources' state, the appending writer, and the passes, implemented in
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
#include "backend/lmdb/flat_counts.h"
#include "backend/lmdb/seq_bitmap.h"
#include "backend/lmdb/table_merge.h"

namespace zorlet_store::backend::lmdb {

// Puts entries into some of the target's databases, one cursor each, in write
// transactions committed every so many bytes: appending needs no transaction
// to hold a whole table, and each commit bounds LMDB's dirty pages. An
// append that meets a key out of order is put the ordinary way, so a wrong
// guess about order costs speed, never content.
class Appender {
 public:
  Appender(MDB_env* env, std::vector<MDB_dbi> dbis, std::string context)
      : env_(env), dbis_(std::move(dbis)), context_(std::move(context)) {}
  Result<void> put(size_t table, std::string_view key, std::string_view value, unsigned flags);
  Result<void> commit();

 private:
  MDB_env* env_;
  std::vector<MDB_dbi> dbis_;
  std::string context_;
  Txn txn_;
  std::vector<Cursor> cursors_;
  uint64_t bytes_ = 0;
};

// One source: its environment, one read snapshot for the whole assembly, and
// its claims as bitmaps over its sequence numbers.
struct AssembleSource {
  std::string path;
  SourceStore store;
  Txn txn;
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
struct AssembleCounts {
  TextArena texts;
  FlatCounts<uint64_t> pred_type{texts}, pred_id{texts}, src_type{texts}, entity_type{texts};
  AnalyticsTally analytics;
};

class Assembler {
 public:
  Assembler(LmdbBackend& target, WriteReport& report, progress::Progress* progress, bool merge_log);

  // Opens the sources; false when one needs the write path.
  Result<bool> open(const std::vector<std::string>& paths);
  Result<std::optional<uint64_t>> run();

 private:
  // assemble_claims.cpp
  Result<void> find_present(AssembleSource& s);
  Result<bool> mark_kept();
  Result<bool> copy_claims();
  Result<void> reset_claims();
  Result<void> copy_claim_ids();
  Result<void> copy_seq_index(MDB_dbi Dbs::*table, std::string_view name);
  Result<void> write_counters();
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
};

}  // namespace zorlet_store::backend::lmdb
