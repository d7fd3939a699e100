// The counter rebuild's tally of the three composite-key tables
// (entity_pred_counts, entity_src_counts, pred_pair_counts), made from the
// claims in sequence order and handed back in key order, byte for byte the
// keys and values the write path leaves.
//
// Claims are kept as four text ids and a confidence. Counting a million
// claims by their composite key texts costs a hash lookup, with cache misses
// into tables of hundreds of thousands of keys, for each of five keys per
// claim; counting by ids costs two lookups in a table of entity ids, and the
// keys are then ordered by linear sorts over text ranks.
//
// Ordering by ranks is only exact when a composite key's bytes sort as its
// parts do and every key is its parts joined whole: no text holds a byte at
// or below the 0x1F separator, and no cut applies (an object of at most 470
// bytes, a predicate|subject|object of at most 500). A store where any claim
// falls outside that takes the general path: the composite key texts are
// built and counted one by one, in the same claim order.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <string_view>
#include <vector>

#include "backend/lmdb/codec.h"
#include "backend/lmdb/flat_counts.h"
#include "backend/lmdb/huge_pages.h"
#include "backend/lmdb/schema.h"

namespace zorlet_store::backend::lmdb {

class AnalyticsTally {
 public:
  AnalyticsTally() = default;
  AnalyticsTally(const AnalyticsTally&) = delete;
  AnalyticsTally& operator=(const AnalyticsTally&) = delete;

  // Room for `claims` claims, so that adding them never moves the list.
  void reserve(size_t claims) { claims_.reserve(claims); }

  // Adds one claim; claims must come in sequence order.
  void add(std::string_view subject, std::string_view predicate, std::string_view object, std::string_view source,
           double confidence) {
    claims_.push_back({ids_(subject), ids_(object), ids_(predicate), ids_(source), confidence});
  }

  // Counts everything added and orders each table by key; `helpers` threads
  // may work beside the caller, and may still be ordering a table when this
  // returns. Ends the adding.
  void finish(unsigned helpers);

  // Calls `visit(key, count, sum)` for each counter of `table` in key order
  // (`sum` is 0 for entity_pred_counts) until it answers false, once the
  // table is ordered. The key is valid during the call.
  using Visit = std::function<bool(std::string_view key, uint64_t count, double sum)>;
  void for_each(CounterTable table, const Visit& visit) const;

  // Whether `finish` ordered the keys by ranks (false: by key texts).
  bool counted_by_ranks() const { return by_ranks_; }

 private:
  struct ClaimIds {
    uint32_t subject, object, predicate, source;
    double confidence;
  };
  // A counter whose key is texts of these ranks joined: two parts for the
  // entity tables, three for pred_pair_counts.
  struct Ranked {
    uint32_t part[3];
    uint64_t count;
    double sum;
  };
  using RankedList = HugeVector<Ranked>;

  bool ranks_order_keys() const;
  void count_by_ranks(unsigned helpers);
  void count_by_key_texts();

  TextArena arena_;
  TextIds ids_{arena_};
  std::vector<ClaimIds> claims_;
  bool by_ranks_ = false;
  // By ranks: the text id of each rank, the rank of each text id, and the
  // counters of each table as they are ordered. Declared after what the
  // ordering reads, so that it is destroyed first: destroying a list still
  // being ordered waits for its thread.
  std::vector<uint32_t> text_of_rank_;
  std::vector<uint32_t> rank_;
  std::shared_future<RankedList> ranked_[3];
  // By key texts.
  FlatCounts<uint64_t> entity_pred_{arena_};
  FlatCounts<codec::ConfCounter> entity_src_{arena_}, pred_pair_{arena_};
};

}  // namespace zorlet_store::backend::lmdb
