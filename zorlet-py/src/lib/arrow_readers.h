// Readers over one Arrow array of an input column, as insert_arrow() meets
// them (arrow_types.h lists the accepted types). Every reader honours the
// array's `offset` and its validity bitmap; `null(i)` comes before `at(i)`.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "arrow_abi.h"
#include "arrow_types.h"

namespace zorlet_py::arrow {

inline bool valid_at(const ArrowArray* a, int64_t i) {
  if (a->null_count == 0 || !a->buffers[0]) return true;
  int64_t bit = a->offset + i;
  return (static_cast<const uint8_t*>(a->buffers[0])[bit >> 3] >> (bit & 7)) & 1;
}

inline int64_t integer_at(char format, const void* values, int64_t i) {
  switch (format) {
    case 'c': return static_cast<const int8_t*>(values)[i];
    case 's': return static_cast<const int16_t*>(values)[i];
    case 'i': return static_cast<const int32_t*>(values)[i];
    case 'l': return static_cast<const int64_t*>(values)[i];
    case 'C': return static_cast<const uint8_t*>(values)[i];
    case 'S': return static_cast<const uint16_t*>(values)[i];
    case 'I': return static_cast<const uint32_t*>(values)[i];
    default: return static_cast<int64_t>(static_cast<const uint64_t*>(values)[i]);  // 'L', range checked by caller
  }
}

class TextReader {
 public:
  TextReader(const ArrowSchema* s, const ArrowArray* a) : a_(a) {
    if (s->dictionary) {
      index_ = s->format[0];
      dictionary_ = std::make_unique<TextReader>(s->dictionary, a->dictionary);
    } else {
      kind_ = *plain_text_kind(s->format);
    }
  }

  bool null(int64_t i) const {
    if (!valid_at(a_, i)) return true;
    return dictionary_ && dictionary_->null(index(i));
  }

  std::string_view at(int64_t i) const {
    if (dictionary_) return dictionary_->at(index(i));
    int64_t j = a_->offset + i;
    const char* data = static_cast<const char*>(a_->buffers[2]);
    switch (kind_) {
      case TextKind::Utf8: {
        auto* off = static_cast<const int32_t*>(a_->buffers[1]);
        return {data + off[j], static_cast<size_t>(off[j + 1] - off[j])};
      }
      case TextKind::LargeUtf8: {
        auto* off = static_cast<const int64_t*>(a_->buffers[1]);
        return {data + off[j], static_cast<size_t>(off[j + 1] - off[j])};
      }
      case TextKind::View: {
        // view := length:i32 (inline:u8[12] | prefix:u8[4] buffer:i32 offset:i32)
        const auto* view = static_cast<const uint8_t*>(a_->buffers[1]) + 16 * j;
        int32_t length, buffer, offset;
        std::memcpy(&length, view, 4);
        if (length <= 12) return {reinterpret_cast<const char*>(view + 4), static_cast<size_t>(length)};
        std::memcpy(&buffer, view + 8, 4);
        std::memcpy(&offset, view + 12, 4);
        return {static_cast<const char*>(a_->buffers[2 + buffer]) + offset, static_cast<size_t>(length)};
      }
    }
    return {};
  }

 private:
  int64_t index(int64_t i) const { return integer_at(index_, a_->buffers[1], a_->offset + i); }

  const ArrowArray* a_;
  TextKind kind_ = TextKind::Utf8;
  char index_ = 0;
  std::unique_ptr<TextReader> dictionary_;
};

// An integer column, or a timestamp column (int64 ticks) read as whole
// seconds, rounded down.
struct IntegerReader {
  const ArrowArray* a;
  char format;
  int64_t ticks = 1;  // per second
  bool null(int64_t i) const { return !valid_at(a, i); }
  // False for a uint64 beyond the signed range.
  bool at(int64_t i, int64_t& out) const {
    int64_t j = a->offset + i;
    if (format == 'L' && static_cast<const uint64_t*>(a->buffers[1])[j] > static_cast<uint64_t>(INT64_MAX))
      return false;
    out = integer_at(format, a->buffers[1], j);
    if (ticks > 1) out = out / ticks - (out % ticks < 0 ? 1 : 0);
    return true;
  }
};

struct RealReader {
  const ArrowArray* a;
  bool is_f32;
  bool null(int64_t i) const { return !valid_at(a, i); }
  double at(int64_t i) const {
    int64_t j = a->offset + i;
    return is_f32 ? static_cast<const float*>(a->buffers[1])[j] : static_cast<const double*>(a->buffers[1])[j];
  }
};

// The [begin, end) child range of row i of a list or map array.
inline std::pair<int64_t, int64_t> child_range(const ArrowArray* a, bool large, int64_t i) {
  int64_t j = a->offset + i;
  if (large) {
    auto* off = static_cast<const int64_t*>(a->buffers[1]);
    return {off[j], off[j + 1]};
  }
  auto* off = static_cast<const int32_t*>(a->buffers[1]);
  return {off[j], off[j + 1]};
}

// A null item is skipped: the list keeps the texts it has (none for a list
// of the null type).
class TextListReader {
 public:
  TextListReader(const ArrowSchema* s, const ArrowArray* a) : a_(a), large_(std::string_view(s->format) == "+L") {
    if (!is_null_type(s->children[0])) items_.emplace(s->children[0], a->children[0]);
  }
  bool null(int64_t i) const { return !valid_at(a_, i); }
  void at(int64_t i, std::vector<std::string>& out) const {
    if (!items_) return;
    auto [b, e] = child_range(a_, large_, i);
    for (int64_t k = b; k < e; ++k)
      if (!items_->null(k)) out.emplace_back(items_->at(k));
  }

 private:
  const ArrowArray* a_;
  bool large_;
  std::optional<TextReader> items_;
};

// A map, a list of key/value structs, or a list of [key, value] lists (no
// entries for a list of the null type). A null key or value, or a pair list
// of another length, drops its entry; a repeated key keeps its last value.
class TextMapReader {
 public:
  TextMapReader(const ArrowSchema* s, const ArrowArray* a)
      : a_(a), large_(std::string_view(s->format) == "+L"), entries_(a->children[0]) {
    const ArrowSchema* entries = s->children[0];
    if (is_null_type(entries)) return;
    if (is_text_pairs(entries)) {
      pairs_large_ = std::string_view(entries->format) == "+L";
      keys_.emplace(entries->children[0], entries_->children[0]);  // keys and values alike
      pairs_ = true;
      return;
    }
    keys_.emplace(entries->children[0], entries_->children[0]);
    values_.emplace(entries->children[1], entries_->children[1]);
  }
  bool null(int64_t i) const { return !valid_at(a_, i); }
  void at(int64_t i, StringMap& out) const {
    if (!keys_) return;
    auto [b, e] = child_range(a_, large_, i);
    for (int64_t k = b; k < e; ++k) {
      if (!valid_at(entries_, k)) continue;  // a null entry of a list
      if (pairs_) {
        auto [pb, pe] = child_range(entries_, pairs_large_, k);
        if (pe - pb != 2 || keys_->null(pb) || keys_->null(pb + 1)) continue;
        out[std::string(keys_->at(pb))] = std::string(keys_->at(pb + 1));
        continue;
      }
      int64_t j = entries_->offset + k;  // the struct's offset applies to its children
      if (keys_->null(j) || values_->null(j)) continue;
      out[std::string(keys_->at(j))] = std::string(values_->at(j));
    }
  }

 private:
  const ArrowArray* a_;
  bool large_;
  const ArrowArray* entries_;
  bool pairs_ = false, pairs_large_ = false;
  std::optional<TextReader> keys_, values_;
};

using Reader = std::variant<std::monostate, TextReader, IntegerReader, RealReader, TextListReader, TextMapReader>;

}  // namespace zorlet_py::arrow
