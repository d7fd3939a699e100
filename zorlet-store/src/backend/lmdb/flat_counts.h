// Counting by text key without a heap node per key.
//
// The counter rebuild counts a few million keys of a few hundred thousand
// distinct texts. A node-based map pays an allocation per distinct key, a
// pointer chase per lookup and a cache miss per comparison when the keys are
// sorted for writing. Here the key bytes go once into an arena of large
// blocks, the entries sit in one vector in first-seen order, and an
// open-addressing table of (hash, entry index) finds them; sorting moves the
// entries themselves, each carrying its first eight key bytes.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace zorlet_store::backend::lmdb {

// Moves the occupied slots of an open-addressing table (linear probing from
// each slot's `hash`) into `slots` fresh ones, a power of two.
template <class Slot, class Occupied>
void rehash_slots(std::vector<Slot>& table, size_t& mask, size_t slots, Occupied occupied) {
  std::vector<Slot> fresh(slots);
  mask = slots - 1;
  for (const Slot& s : table) {
    if (!occupied(s)) continue;
    size_t i = s.hash & mask;
    while (occupied(fresh[i])) i = (i + 1) & mask;
    fresh[i] = s;
  }
  table = std::move(fresh);
}

// Owns copies of texts for as long as it lives; a copied text never moves.
class TextArena {
 public:
  std::string_view keep(std::string_view text) {
    if (text.size() > kBlockBytes / 4) return {blocks_.emplace_back(copy_of(text)).get(), text.size()};
    if (free_ < text.size()) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockBytes));
      next_ = blocks_.back().get();
      free_ = kBlockBytes;
    }
    char* at = next_;
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    next_ += text.size();
    free_ -= text.size();
    return {at, text.size()};
  }

 private:
  static constexpr size_t kBlockBytes = size_t{1} << 20;
  static std::unique_ptr<char[]> copy_of(std::string_view text) {
    auto block = std::make_unique_for_overwrite<char[]>(text.size());
    std::memcpy(block.get(), text.data(), text.size());
    return block;
  }
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t free_ = 0;
};

// A map from text to V (value-initialised on first sight) whose keys live in
// a TextArena. `sort_by_key` orders the entries for writing and ends the
// map's use for lookups.
template <class V>
class FlatCounts {
 public:
  struct Entry {
    uint64_t head;  // the first 8 key bytes, big-endian, zero-padded: orders most pairs alone
    std::string_view key;
    V value;
  };

  explicit FlatCounts(TextArena& arena) : arena_(&arena) { rehash(kFirstSlots); }

  V& operator[](std::string_view key) {
    const uint64_t hash = std::hash<std::string_view>{}(key);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.index == 0) {
        entries_.push_back({head_of(key), arena_->keep(key), V{}});
        s = {hash, static_cast<uint32_t>(entries_.size())};
        if (entries_.size() * 2 > slots_.size()) rehash(slots_.size() * 2);
        return entries_.back().value;
      }
      if (s.hash == hash && entries_[s.index - 1].key == key) return entries_[s.index - 1].value;
    }
  }

  size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }

  // Orders the entries by the unsigned bytes of their keys, LMDB's default
  // key order, and drops the lookup table.
  void sort_by_key() {
    slots_ = {};
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      if (a.head != b.head) return a.head < b.head;
      return a.key < b.key;
    });
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t index = 0;  // entry position + 1; 0 marks a free slot
  };
  static constexpr size_t kFirstSlots = 1024;

  static uint64_t head_of(std::string_view key) {
    uint64_t head = 0;
    if (!key.empty()) std::memcpy(&head, key.data(), std::min<size_t>(key.size(), 8));
    return std::endian::native == std::endian::little ? std::byteswap(head) : head;
  }

  void rehash(size_t slots) {
    rehash_slots(slots_, mask_, slots, [](const Slot& s) { return s.index != 0; });
  }

  TextArena* arena_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  std::vector<Entry> entries_;
};

// Numbers texts in first-seen order: equal texts get the same id. A slot
// holds a text's first 16 bytes, so texts as short as most entity ids are
// matched without leaving the table.
class TextIds {
 public:
  explicit TextIds(TextArena& arena) : arena_(&arena) { rehash(kFirstSlots); }

  uint32_t operator()(std::string_view text) {
    const uint64_t hash = std::hash<std::string_view>{}(text);
    Slot probe{hash, 0, static_cast<uint32_t>(text.size()), {}};
    if (!text.empty()) std::memcpy(probe.head, text.data(), std::min(text.size(), sizeof probe.head));
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.id == 0) {
        texts_.push_back(arena_->keep(text));
        probe.id = static_cast<uint32_t>(texts_.size());
        s = probe;
        if (texts_.size() * 2 > slots_.size()) rehash(slots_.size() * 2);
        return probe.id - 1;
      }
      if (s.hash == hash && s.length == probe.length && std::memcmp(s.head, probe.head, sizeof s.head) == 0 &&
          (text.size() <= sizeof s.head || texts_[s.id - 1] == text))
        return s.id - 1;
    }
  }

  size_t size() const { return texts_.size(); }
  std::string_view text(uint32_t id) const { return texts_[id]; }

 private:
  struct Slot {
    uint64_t hash;
    uint32_t id;      // text id + 1; 0 marks a free slot
    uint32_t length;  // texts are at most a claim record, 256 MiB
    char head[16];    // the first bytes, zero-padded
  };
  static constexpr size_t kFirstSlots = 1024;

  void rehash(size_t slots) {
    rehash_slots(slots_, mask_, slots, [](const Slot& s) { return s.id != 0; });
  }

  TextArena* arena_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  std::vector<std::string_view> texts_;
};

}  // namespace zorlet_store::backend::lmdb
