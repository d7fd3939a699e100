// The distinct byte strings of one database's entries during a load, each
// numbered in the order it was first met.
//
// A load meets the same keys over and over (a predicate, a source, a popular
// entity): each is stored once, and an entry holds its 32-bit number. The
// strings live in blocks mapped from the system (chunk_arena.h); lookups go
// through an open-addressing table of 64-bit slots,
//
//   slot := hash(bytes) low 32 bits << 32 | (number + 1)     (0: empty)
//
// probed linearly from the hash's top bits, at most 70% full.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory_resource>
#include <string_view>
#include <vector>

#include "backend/lmdb/chunk_arena.h"

namespace zorlet_store::backend::lmdb {

class KeyTable {
 public:
  explicit KeyTable(BlockCache& blocks) : bytes_(kFirstBlock, &blocks) {}
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;

  // The number of `key`, which is added when new.
  uint32_t intern(std::string_view key) {
    if ((keys_.size() + 1) * 10 > slots_.size() * 7) grow();
    const uint64_t h = hash(key);
    const uint64_t tag = h & 0xffffffffull;
    for (size_t i = home(h);; i = (i + 1) & mask()) {
      const uint64_t slot = slots_[i];
      if (slot == 0) {
        const auto number = static_cast<uint32_t>(keys_.size());
        keys_.push_back(copy(key));
        slots_[i] = tag << 32 | (uint64_t{number} + 1);
        return number;
      }
      if (slot >> 32 == tag) {
        const auto number = static_cast<uint32_t>(slot) - 1;
        if (keys_[number] == key) return number;
      }
    }
  }

  size_t size() const { return keys_.size(); }
  std::string_view operator[](uint32_t number) const { return keys_[number]; }

  // The numbers of every key, in byte order of the keys.
  std::vector<uint32_t> sorted() const {
    // Keys are compared by their first sixteen bytes as two big-endian
    // numbers (zero-padded, so a tie still falls back to the bytes): most
    // comparisons never touch the keys themselves.
    struct Head {
      uint64_t h0, h1;
      uint32_t number;
    };
    std::vector<Head> heads(keys_.size());
    for (uint32_t i = 0; i < keys_.size(); ++i) heads[i] = {word_at(keys_[i], 0), word_at(keys_[i], 8), i};
    std::sort(heads.begin(), heads.end(), [&](const Head& a, const Head& b) {
      if (a.h0 != b.h0) return a.h0 < b.h0;
      if (a.h1 != b.h1) return a.h1 < b.h1;
      return keys_[a.number] < keys_[b.number];
    });
    std::vector<uint32_t> out(heads.size());
    for (size_t i = 0; i < heads.size(); ++i) out[i] = heads[i].number;
    return out;
  }

  // The bytes this table holds.
  uint64_t memory() const { return bytes_held_ + slots_.capacity() * 8 + keys_.capacity() * sizeof(std::string_view); }

  // Forgets every key and frees everything.
  void release() {
    keys_.clear();
    bytes_.release();
    bytes_held_ = 0;
    std::vector<uint64_t>().swap(slots_);
    std::vector<std::string_view>().swap(keys_);
    bits_ = kFirstBits;
  }

 private:
  static constexpr size_t kFirstBlock = size_t{1} << 20;

  static uint64_t hash(std::string_view key) { return std::hash<std::string_view>{}(key) * 0x9E3779B97F4A7C15ull; }
  // Eight bytes of `bytes` from `at` as one big-endian number, zero-padded.
  static uint64_t word_at(std::string_view bytes, size_t at) {
    unsigned char b[8] = {};
    if (at < bytes.size()) std::memcpy(b, bytes.data() + at, std::min<size_t>(8, bytes.size() - at));
    uint64_t h = 0;
    for (unsigned char c : b) h = h << 8 | c;
    return h;
  }
  size_t home(uint64_t h) const { return static_cast<size_t>(h >> (64 - bits_)); }
  size_t mask() const { return slots_.size() - 1; }

  std::string_view copy(std::string_view key) {
    if (key.empty()) return {};
    char* p = static_cast<char*>(bytes_.allocate(key.size(), 1));
    std::memcpy(p, key.data(), key.size());
    bytes_held_ += key.size();
    return {p, key.size()};
  }
  void grow() {
    std::vector<uint64_t> old(slots_.empty() ? size_t{1} << bits_ : size_t{1} << ++bits_, 0);
    old.swap(slots_);
    for (uint32_t number = 0; number < keys_.size(); ++number) {
      const uint64_t h = hash(keys_[number]);
      size_t i = home(h);
      while (slots_[i] != 0) i = (i + 1) & mask();
      slots_[i] = (h & 0xffffffffull) << 32 | (uint64_t{number} + 1);
    }
  }

  std::pmr::monotonic_buffer_resource bytes_;
  uint64_t bytes_held_ = 0;
  static constexpr unsigned kFirstBits = 10;
  unsigned bits_ = kFirstBits;
  std::vector<uint64_t> slots_;
  std::vector<std::string_view> keys_;
};

}  // namespace zorlet_store::backend::lmdb
