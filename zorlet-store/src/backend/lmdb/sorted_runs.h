// The entries of a load gathered per database, grouped by key, and merged
// into the database in key order at the end.
//
// Claims are numbered in the order they arrive, so the entries of one key
// in a sequence-valued database arrive in ascending sequence order already.
// A database's entries are therefore held as a table of its distinct keys
// (key_table.h) and, per entry, the key's number and a 32-bit payload: the
// claim's offset from the load's first number, or the number of an
// entity-valued duplicate in a table of distinct values, plus the claim's
// confidence for the confidence counters. Only distinct keys (and distinct
// values) are ever sorted as bytes; the entries follow by a counting pass.
// Plain counters keep one count per distinct key.
//
// When what is held passes the budget, every database's entries are written
// as a run to a spill directory and memory starts over. At the end the
// entries still held make the last run, and each database is the k-way
// merge of its runs, appended with the table appender.
//
// A run of a database is a sequence of records in ascending key order:
//
//   record  := varint(key size) key varint(n) varint(payload size) payload
//   payload := varint(offset delta)*n   sequence-valued: each claim's offset
//                                       from the load's first number, less the
//                                       one before (the first less 0)
//            | (varint(size) value)*n   entity-valued: distinct, ascending
//            | f64*n                    confidence counters: each entry's
//                                       confidence (host order), claim order
//            | (empty)                  plain counters: n is the count
//
// Runs are made in claim order, so the merge concatenates a key's records
// run after run: the sequence numbers stay ascending, a confidence sum is
// added in claim order from zero exactly as the write path adds it, and
// entity values are merged and their repeats dropped.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/lmdb/chunk_arena.h"
#include "backend/lmdb/key_table.h"
#include "backend/lmdb/schema.h"
#include "backend/lmdb/table_append.h"

namespace zorlet_store::backend::lmdb {

class SortedRuns {
 public:
  // Runs spill into a fresh directory made under `spill_parent` when the
  // entries held pass `budget` bytes; the directory is removed with this.
  // Sequence values are held as offsets from `first_seq`. With `threads` of
  // 2 or more, two databases are sorted at a time.
  SortedRuns(std::string spill_parent, uint64_t budget, unsigned threads, uint64_t first_seq);
  SortedRuns(const SortedRuns&) = delete;
  SortedRuns& operator=(const SortedRuns&) = delete;
  ~SortedRuns();

  // An entry of kind `kind` (its database and how it folds come from
  // kClaimEntries). Counter entries carry no value; a sequence value is the
  // 8-byte key of a number taken by this load.
  void add(ClaimEntry kind, std::string_view key, std::string_view value, double confidence);
  // The bytes held, as the budget counts them.
  uint64_t held() const;
  bool over_budget() const { return held() >= budget_; }
  // Writes every database's entries held as a run and frees them.
  Result<void> spill();
  // Sorts what is held into the last runs; call once, after the last add.
  void seal();
  // Appends the merge of kind `kind`'s runs to `out` (its database).
  Result<void> merge(ClaimEntry kind, TableAppender& out);

  uint64_t runs_spilled() const { return spills_; }

 private:
  static constexpr size_t kKinds = std::size(kClaimEntries);

  // One kind's entries held.
  struct Held {
    explicit Held(BlockCache& blocks) : keys(blocks), values(blocks) {}
    KeyTable keys;
    KeyTable values;                 // entity-valued duplicates: distinct values
    std::vector<uint32_t> key_of;    // per entry: the key's number
    std::vector<uint32_t> value_of;  // per entry: offset of the claim, or the value's number
    std::vector<double> confs;       // per entry: confidence (confidence counters)
    std::vector<uint64_t> counts;    // per key: count (plain counters)
    uint64_t memory() const;
    bool empty() const { return keys.size() == 0; }
    void clear();
  };

  // Sorts kind `kind`'s entries and passes its run's bytes to `out` piece by piece.
  template <class Out>
  void encode(size_t kind, Out&& out);
  // Runs `work(kind)` for every kind, on two threads when allowed.
  template <class Work>
  void each_kind(Work&& work);

  std::string spill_parent_, spill_dir_;
  uint64_t budget_;
  unsigned threads_;
  uint64_t first_seq_;
  uint64_t spills_ = 0;
  BlockCache blocks_;
  std::array<std::unique_ptr<Held>, kKinds> held_;
  // The last runs, encoded in memory by seal().
  std::array<std::string, kKinds> sealed_;
};

}  // namespace zorlet_store::backend::lmdb
