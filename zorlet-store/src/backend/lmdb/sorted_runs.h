// The entries of a load gathered per database, sorted, and merged into the
// database in key order at the end.
//
// Entries are kept in memory until their bytes (and the 32 bytes each takes
// in its list) pass the budget; then every database's list is sorted and
// written as a run to a spill directory, and memory starts over. At the end
// the lists still in memory make the last run, and each database is the
// k-way merge of its runs, appended with the table appender.
//
// A run of a database is a sequence of records in ascending order of
// (key, value), ties in the order the entries came (claim order):
//
//   record := varint(key size) key varint(value size) value varint(n) conf*
//
// where n is the number of entries the record stands for and `conf`, present
// in the runs of confidence counters only, is each entry's confidence as an
// f64 (host order), in claim order. Counter entries of one key fold into one
// record per run (plain counters are added up in a table as they come); the merge adds the counts and folds the confidences run
// after run, so a sum is added in claim order from zero exactly as the
// write path adds it. Duplicate-sorted databases get each (key, value) once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/lmdb/chunk_arena.h"
#include "backend/lmdb/schema.h"
#include "backend/lmdb/table_append.h"

namespace zorlet_store::backend::lmdb {

class SortedRuns {
 public:
  // Runs spill into a fresh directory made under `spill_parent` when the
  // entries held pass `budget` bytes; the directory is removed with this.
  // With `threads` of 2 or more, two databases are sorted at a time.
  SortedRuns(std::string spill_parent, uint64_t budget, unsigned threads);
  SortedRuns(const SortedRuns&) = delete;
  SortedRuns& operator=(const SortedRuns&) = delete;
  ~SortedRuns();

  // An entry of kind `kind` (its database and how it folds come from
  // kClaimEntries). Counter entries carry no value.
  void add(ClaimEntry kind, std::string_view key, std::string_view value, double confidence);
  bool over_budget() const { return held_ >= budget_; }
  // Writes every database's entries held as a run and frees them.
  Result<void> spill();
  // Sorts what is held into the last runs; call once, after the last add.
  void seal();
  // Appends the merge of kind `kind`'s runs to `out` (its database).
  Result<void> merge(ClaimEntry kind, TableAppender& out);

  uint64_t runs_spilled() const { return spills_; }

 private:
  // An entry held: its key and value side by side in the arena.
  struct Item {
    const char* bytes;
    uint32_t key_size, value_size;
    double confidence;
    std::string_view key() const { return {bytes, key_size}; }
    std::string_view value() const { return {bytes + key_size, value_size}; }
  };
  static constexpr size_t kKinds = std::size(kClaimEntries);

  // Sorts kind `kind`'s items and passes its run's bytes to `out` piece by piece.
  template <class Out>
  void encode(size_t kind, Out&& out);
  // Runs `work(kind)` for every kind, on two threads when allowed.
  template <class Work>
  void each_kind(Work&& work);
  void reset_memory();

  std::string spill_parent_, spill_dir_;
  uint64_t budget_;
  unsigned threads_;
  uint64_t held_ = 0;
  uint64_t spills_ = 0;
  BlockCache blocks_;
  std::unique_ptr<ChunkArena> arena_;
  std::array<std::vector<Item>, kKinds> items_;
  // Plain counter entries are added up as they come (their sum does not
  // depend on the order): key -> entries.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::array<std::unordered_map<std::string, uint64_t, TextHash, std::equal_to<>>, kKinds> counts_;
  // The last runs, encoded in memory by seal().
  std::array<std::string, kKinds> sealed_;
};

}  // namespace zorlet_store::backend::lmdb
