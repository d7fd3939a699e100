// A claim read in place, and the batch of them one lookup answers with.
//
// `ClaimView` has the fields of a claim as the Python layer shows them, every
// text a view: into a decoded record that the batch keeps (persistent
// backend), or into a `Claim` the batch owns (in-memory backend, and claims
// made elsewhere). Building a result from views skips the intermediate claim
// of owned strings that a lookup would otherwise make and free per claim.
//
// Maps and lists stay in their encoded form until they are walked. An encoded
// map is walked in ascending key order with each key once (the last value of a
// repeated key wins), which is exactly what decoding it into a `StringMap`
// gives; maps this store writes are already in that order, and only others
// are sorted on the walk.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorlet_core/types.h"

namespace zorlet_store::backend {

using zorlet_core::types::Claim;
using zorlet_core::types::ClaimStatus;
using zorlet_core::types::StringMap;

namespace encoded {

// string := len:u64le bytes[len], read from bytes already checked by a decoder.
inline std::string_view next_text(const char*& p) {
  uint64_t len;
  std::memcpy(&len, p, 8);
  if constexpr (std::endian::native == std::endian::big) len = std::byteswap(len);
  std::string_view s(p + 8, static_cast<size_t>(len));
  p += 8 + len;
  return s;
}

}  // namespace encoded

// A list of texts: a `std::vector<std::string>`, or `count` encoded strings.
class TextListView {
 public:
  TextListView() = default;
  explicit TextListView(const std::vector<std::string>& items) : owned_(&items) {}
  TextListView(const char* encoded, uint64_t count) : encoded_(encoded), count_(count) {}

  size_t size() const { return owned_ ? owned_->size() : static_cast<size_t>(count_); }
  template <class F>
  void for_each(F&& f) const {
    if (owned_) {
      for (const std::string& s : *owned_) f(std::string_view(s));
      return;
    }
    const char* p = encoded_;
    for (uint64_t i = 0; i < count_; ++i) f(encoded::next_text(p));
  }

 private:
  const std::vector<std::string>* owned_ = nullptr;
  const char* encoded_ = nullptr;
  uint64_t count_ = 0;
};

// A map of text to text: a `StringMap`, or `count` encoded pairs, flagged
// when their keys are strictly ascending (then walked as they lie).
class TextMapView {
 public:
  TextMapView() = default;
  explicit TextMapView(const StringMap& m) : owned_(&m) {}
  TextMapView(const char* encoded, uint64_t count, bool ascending)
      : encoded_(encoded), count_(count), ascending_(ascending) {}

  bool empty() const { return owned_ ? owned_->empty() : count_ == 0; }
  // f(key, value) in ascending key order, each key once.
  template <class F>
  void for_each(F&& f) const {
    if (owned_) {
      for (const auto& [k, v] : *owned_) f(std::string_view(k), std::string_view(v));
      return;
    }
    const char* p = encoded_;
    if (ascending_) {
      for (uint64_t i = 0; i < count_; ++i) {
        std::string_view k = encoded::next_text(p);
        f(k, encoded::next_text(p));
      }
      return;
    }
    std::map<std::string_view, std::string_view> sorted;
    for (uint64_t i = 0; i < count_; ++i) {
      std::string_view k = encoded::next_text(p);
      sorted.insert_or_assign(k, encoded::next_text(p));
    }
    for (const auto& [k, v] : sorted) f(k, v);
  }
  StringMap to_map() const {
    StringMap out;
    for_each([&](std::string_view k, std::string_view v) { out.emplace(k, v); });
    return out;
  }

 private:
  const StringMap* owned_ = nullptr;
  const char* encoded_ = nullptr;
  uint64_t count_ = 0;
  bool ascending_ = true;
};

using OptTextView = std::optional<std::string_view>;

struct EntityRefView {
  std::string_view id, entity_type, display_name;
  TextMapView external_ids;
};

struct ClaimView {
  std::string_view claim_id, content_id;
  EntityRefView subject;
  std::string_view predicate_id, predicate_type;
  EntityRefView object;
  double confidence = 0.0;
  std::string_view source_type, source_id;
  OptTextView method;
  TextListView chain;
  OptTextView model_version, organization, project, agent_id, source_version;
  TextMapView labels;
  bool has_payload = false;
  std::string_view schema_ref;
  // The payload data as compact JSON text with sorted keys: what the payload
  // dict shows as "data_json".
  std::string_view data_json;
  int64_t timestamp = 0;
  ClaimStatus status = ClaimStatus::Active;
  std::string_view ns;
  int64_t expires_at = 0;
};

// A view of `c`. Its payload text is made into `payload_text`, which must
// outlive the view like `c` itself; without one, `data_json` stays empty.
ClaimView view_of(const Claim& c, std::string* payload_text);

// Bytes kept for the life of a batch, in blocks that never move, so a view
// into them stays valid as the batch grows. The most recent allocations can
// be given back (a claim that a filter rejects after its record was kept).
class ByteArena {
 public:
  struct Mark {
    size_t blocks = 0;
    size_t used = 0;
  };
  // A stable copy of `bytes`.
  std::string_view keep(std::string_view bytes);
  Mark mark() const { return {blocks_.size(), used_}; }
  void rewind(Mark m);
  // Forgets every kept byte but keeps the largest block, for a reader that
  // keeps one record at a time.
  void reuse();

 private:
  static constexpr size_t kFirstBlock = size_t{2} << 10;
  static constexpr size_t kLargestBlock = size_t{64} << 10;
  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
  };
  std::vector<Block> blocks_;
  size_t used_ = 0;  // bytes used in the last block
};

// The claims one lookup answers with, in answer order, each with the depth at
// which a graph walk found it (0 elsewhere). Everything the views point into
// is owned here; a batch may be moved, never copied.
class ClaimBatch {
 public:
  ClaimBatch() = default;
  ClaimBatch(ClaimBatch&&) = default;
  ClaimBatch& operator=(ClaimBatch&&) = default;
  ClaimBatch(const ClaimBatch&) = delete;
  ClaimBatch& operator=(const ClaimBatch&) = delete;

  // A batch holding these claims.
  static ClaimBatch of(std::vector<Claim> claims);
  static ClaimBatch of(std::vector<std::pair<Claim, uint64_t>> claims);

  size_t size() const { return views_.size(); }
  bool empty() const { return views_.empty(); }
  const ClaimView& operator[](size_t i) const { return views_[i]; }
  uint64_t depth(size_t i) const { return depths_.empty() ? 0 : depths_[i]; }

  // Appends a claim the batch takes over.
  void add(Claim claim, uint64_t depth = 0);
  // Appends a view into bytes this batch keeps.
  void add(const ClaimView& view, uint64_t depth = 0);
  ByteArena& arena() { return arena_; }
  void reserve(size_t n) { views_.reserve(n); }

 private:
  void note_depth(uint64_t depth);

  std::vector<ClaimView> views_;
  std::vector<uint64_t> depths_;  // empty while every depth is 0
  // Held by pointer so that views into them survive growth; empty vectors
  // cost nothing for the batches of the persistent backend.
  std::vector<std::unique_ptr<Claim>> owned_;
  std::vector<std::unique_ptr<std::string>> payload_texts_;
  ByteArena arena_;
};

}  // namespace zorlet_store::backend
