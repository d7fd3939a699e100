// Reading the values stored under many seqs (`claims`, `claim_summaries`)
// through one cursor, for a walk that asks for them one at a time.
//
// A stream's walk asks in its own order: for each selected id, that id's
// claims, which lie anywhere in the store. Asked that way, nearly every
// value costs a descent from the root to a leaf page nowhere near the last
// one. `read_ahead` is told the seqs the walk will ask for next, in the
// walk's order, and looks them up in ascending seq order instead:
// neighbouring seqs share leaf pages and the path to them, and a cursor
// finds a key on the page it stands on without descending at all. `get`
// then hands the values out as the walk asks for them, each time fetching
// into the cache the value a few asks on, whose page the walk would
// otherwise wait for.
//
// What a walk gets is what it would get asking itself: the same values, and
// MDB_NOTFOUND for a seq with none. Any other answer while reading ahead
// (damage) drops what was read ahead and ends reading ahead for this
// reader, so the walk meets the damage itself, in its own order, through
// the cursor it asks with.
//
// The cursors are opened in the first transaction read and must not outlive it.
//
// A reader lives for one batch, but its room (a batch's asks, sorted, and
// what was read for them) is taken from its thread when made and given back
// when done: a stream's next batch, or the next stream, reuses pages already
// in place rather than faulting fresh ones in for every batch. A thread keeps
// one such room, and none past kKeptAsks asks.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/lmdb/codec.h"
#include "backend/lmdb/env.h"

namespace zorlet_store::backend::lmdb {

class SeqReader {
 public:
  // `fetch_bytes`: how much of a value ahead is fetched into the cache.
  // The room taken holds nothing: what a reader of another transaction read
  // there is never handed out.
  explicit SeqReader(size_t fetch_bytes) : fetch_bytes_(fetch_bytes), room_(std::move(kept())) { room_.ahead.clear(); }
  ~SeqReader() {
    Room& k = kept();
    if (k.ahead.capacity() < room_.ahead.capacity() && room_.ahead.capacity() <= kKeptAsks) {
      room_.ahead.clear();
      k = std::move(room_);
    }
  }
  SeqReader(const SeqReader&) = delete;
  SeqReader& operator=(const SeqReader&) = delete;

  // Looks up the values of `seqs` (the walk's next asks, in its order).
  void read_ahead(const Txn& txn, MDB_dbi dbi, std::span<const uint64_t> seqs) {
    ahead_.clear();
    next_ = 0;
    if (!ahead_ok_ || seqs.empty()) return;
    if (!ahead_cur_.get() && Cursor::open(txn, dbi, ahead_cur_) != MDB_SUCCESS) {
      ahead_ok_ = false;
      return;
    }
    order_.clear();
    for (size_t i = 0; i < seqs.size(); ++i) order_.push_back({seqs[i], i});
    sort_by_seq();
    ahead_.resize(seqs.size());
    const Read* last = nullptr;
    for (const Ask& ask : order_) {
      Read& r = ahead_[ask.at];
      if (last && last->seq == ask.seq) {
        r = *last;  // an id asked for twice, or two ids sharing a claim
        continue;
      }
      auto key = codec::seq_key(ask.seq);
      std::string_view k = codec::view(key);
      r.seq = ask.seq;
      r.rc = ahead_cur_.get(MDB_SET_KEY, k, r.value);
      if (r.rc != MDB_SUCCESS && r.rc != MDB_NOTFOUND) {
        ahead_.clear();
        ahead_ok_ = false;
        return;
      }
      last = &r;
    }
  }

  // The value stored under `seq`: as read ahead when it is the walk's next
  // ask read ahead, else read now.
  int get(const Txn& txn, MDB_dbi dbi, uint64_t seq, std::string_view& value) {
    if (next_ < ahead_.size() && ahead_[next_].seq == seq) {
      if (next_ + kFetchAhead < ahead_.size()) fetch(ahead_[next_ + kFetchAhead].value, fetch_bytes_);
      const Read& r = ahead_[next_++];
      value = r.value;
      return r.rc;
    }
    if (!cur_.get())
      if (int rc = Cursor::open(txn, dbi, cur_); rc != MDB_SUCCESS) return rc;
    auto key = codec::seq_key(seq);
    std::string_view k = codec::view(key);
    return cur_.get(MDB_SET_KEY, k, value);
  }

 private:
  struct Ask {
    uint64_t seq;
    size_t at;  // its place in the walk
  };

  // Sorts `order_` by seq. Seqs are dense from 0, so a batch's many
  // thousand asks are sorted by their digits, 11 bits a pass over the bits
  // the largest uses (two passes up to two million claims, three up to eight
  // billion), rather than by comparisons.
  void sort_by_seq() {
    constexpr size_t kDigit = 11, kBuckets = size_t{1} << kDigit;
    if (order_.size() < kBuckets) {
      std::sort(order_.begin(), order_.end(), [](const Ask& a, const Ask& b) { return a.seq < b.seq; });
      return;
    }
    uint64_t top = 0;
    for (const Ask& a : order_) top |= a.seq;
    spare_.resize(order_.size());
    for (size_t shift = 0; shift < static_cast<size_t>(std::bit_width(top)); shift += kDigit) {
      std::array<size_t, kBuckets> start{};
      for (const Ask& a : order_) ++start[(a.seq >> shift) & (kBuckets - 1)];
      size_t sum = 0;
      for (size_t& n : start) sum += std::exchange(n, sum);
      for (const Ask& a : order_) spare_[start[(a.seq >> shift) & (kBuckets - 1)]++] = a;
      order_.swap(spare_);
    }
  }

  // How many asks ahead a value is fetched into the cache, and how much of
  // it: a summary's first line, or the head of a claim record. Fetching more
  // of a summary than its start only crowds out the fetches of the values
  // after it (measured: a 4,000-entity summary stream ~1 ms slower at 256
  // bytes than at 64).
  static constexpr size_t kFetchAhead = 8;
  static void fetch(std::string_view value, size_t bytes) {
    for (size_t at = 0; at < std::min(value.size(), bytes); at += 64) __builtin_prefetch(value.data() + at);
  }

  struct Read {
    uint64_t seq = 0;
    std::string_view value;  // in the map, valid while the transaction is
    int rc = MDB_NOTFOUND;
  };

  struct Room {
    std::vector<Ask> order;   // the asks in seq order
    std::vector<Ask> spare;   // sorting room
    std::vector<Read> ahead;  // in the walk's order
  };
  static constexpr size_t kKeptAsks = size_t{1} << 20;
  static Room& kept() {
    thread_local Room room;
    return room;
  }

  const size_t fetch_bytes_;
  Cursor cur_;  // the walk's own asks
  Cursor ahead_cur_;  // reading ahead, in seq order
  Room room_;
  std::vector<Ask>& order_ = room_.order;
  std::vector<Ask>& spare_ = room_.spare;
  std::vector<Read>& ahead_ = room_.ahead;
  size_t next_ = 0;          // the walk's next ask
  bool ahead_ok_ = true;
};

}  // namespace zorlet_store::backend::lmdb
