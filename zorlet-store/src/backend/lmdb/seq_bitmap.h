// A set of sequence numbers of one store as one bit each, with rank counts:
// after `index()`, `rank(seq)` is the number of members below `seq` in a
// constant-time lookup. Assembling a store keeps three of these per source
// (claims present, claims referenced by the id index, claims kept), which is
// what bounds its memory: a bit and a sixty-fourth of a word per sequence
// number, whatever the claims hold.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace zorlet_store::backend::lmdb {

class SeqBitmap {
 public:
  SeqBitmap() = default;
  explicit SeqBitmap(uint64_t size) : words_((size + 63) / 64, 0) {}

  uint64_t size() const { return words_.size() * 64; }
  bool test(uint64_t seq) const { return seq < size() && (words_[seq / 64] >> (seq % 64) & 1); }
  // Answers whether `seq` was a member already. `seq` must be below size().
  bool set(uint64_t seq) {
    uint64_t& w = words_[seq / 64];
    const uint64_t bit = uint64_t{1} << (seq % 64);
    const bool had = w & bit;
    w |= bit;
    return had;
  }
  void reset(uint64_t seq) {
    if (seq < size()) words_[seq / 64] &= ~(uint64_t{1} << (seq % 64));
  }
  void clear() { std::fill(words_.begin(), words_.end(), 0); }

  // Counts the members of every word before it; call after the last set().
  void index() {
    before_.assign(words_.size() + 1, 0);
    for (size_t i = 0; i < words_.size(); ++i) before_[i + 1] = before_[i] + std::popcount(words_[i]);
  }
  uint64_t count() const { return before_.empty() ? 0 : before_.back(); }
  // Members below `seq` (index() first).
  uint64_t rank(uint64_t seq) const {
    const uint64_t w = seq / 64;
    if (w >= words_.size()) return count();
    const uint64_t below = words_[w] & ((uint64_t{1} << (seq % 64)) - 1);
    return before_[w] + std::popcount(below);
  }

 private:
  std::vector<uint64_t> words_;
  std::vector<uint64_t> before_;
};

}  // namespace zorlet_store::backend::lmdb
