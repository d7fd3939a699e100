// Column builders: one Arrow array of one column, grown a row at a time from
// plain C++ values and views (never Python objects), so a batch is filled
// with the interpreter lock released.
//
//   utf8            := validity? offsets:i32[n+1] data:u8[offsets[n]]
//   list<utf8>      := validity? offsets:i32[n+1]  child "item": utf8
//   map<utf8,utf8>  := validity? offsets:i32[n+1]  child "entries": struct
//                        { "key": utf8 (never null), "value": utf8 }
//   float64/int64/uint64 := validity? values[n]
//
// A validity bitmap is only exported for a column that holds a null in this
// batch; otherwise its pointer is null, as the format allows.
#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "arrow_owners.h"
#include "claim_view.h"

namespace zorlet_py::arrow {

// One bit per row, set when the row holds a value; dropped when no row is
// null. Until the first null the rows are only counted: most columns never
// hold one.
class Validity {
 public:
  void reserve(size_t rows) { rows_ahead_ = rows; }
  void push(bool valid) {
    if (valid && nulls_ == 0) {
      ++length_;
      return;
    }
    if (nulls_ == 0) {  // the first null: every row so far holds a value
      bits_.reserve((length_ + rows_ahead_ + 7) / 8);
      bits_.assign(static_cast<size_t>(length_ + 7) / 8, 0xFF);
      if (length_ & 7) bits_.back() = static_cast<uint8_t>((1u << (length_ & 7)) - 1);
    }
    if ((length_ & 7) == 0) bits_.push_back(0);
    if (valid) bits_.back() |= static_cast<uint8_t>(1u << (length_ & 7));
    else ++nulls_;
    ++length_;
  }
  int64_t nulls() const { return nulls_; }
  Buffer finish() { return nulls_ == 0 ? Buffer{} : Buffer{std::move(bits_)}; }

 private:
  std::vector<uint8_t> bits_;
  int64_t length_ = 0;
  int64_t nulls_ = 0;
  size_t rows_ahead_ = 0;  // the rows expected, room for whose bits is made at the first null
};

// utf8 keeps 32-bit offsets: a batch whose text in one column passes 2 GiB
// cannot be written, and the consumer is told to ask for smaller batches.
inline void check_offset(size_t end) {
  if (end > static_cast<size_t>(INT32_MAX))
    throw std::length_error("a batch holds more than 2 GiB of text in one column; use a smaller batch_size");
}

class TextBuilder {
 public:
  void add(std::string_view s) {
    check_offset(data_.size() + s.size());
    data_.insert(data_.end(), s.begin(), s.end());
    offsets_.push_back(static_cast<int32_t>(data_.size()));
    validity_.push(true);
  }
  void add_null() {
    offsets_.push_back(static_cast<int32_t>(data_.size()));
    validity_.push(false);
  }
  void add(const std::optional<std::string_view>& s) { s ? add(*s) : add_null(); }
  // Room for `rows` more values of `bytes` each, as a start.
  void reserve(size_t rows, size_t bytes = 16) {
    offsets_.reserve(offsets_.size() + rows);
    data_.reserve(data_.size() + rows * bytes);
    validity_.reserve(rows);
  }
  int64_t length() const { return static_cast<int64_t>(offsets_.size()) - 1; }
  size_t bytes() const { return data_.size(); }
  ArrayParts finish() {
    int64_t n = length(), nulls = validity_.nulls();
    return {n, nulls, {validity_.finish(), std::move(offsets_), std::move(data_)}, {}};
  }

 private:
  std::vector<int32_t> offsets_{0};
  std::vector<char> data_;
  Validity validity_;
};

class ListBuilder {
 public:
  void reserve(size_t rows) { offsets_.reserve(offsets_.size() + rows); }
  void add(const zorlet_store::backend::TextListView& items) {
    items.for_each([&](std::string_view item) { items_.add(item); });
    check_offset(static_cast<size_t>(items_.length()));
    offsets_.push_back(static_cast<int32_t>(items_.length()));
  }
  ArrayParts finish() {
    int64_t n = static_cast<int64_t>(offsets_.size()) - 1;
    ArrayParts parts{n, 0, {Buffer{}, std::move(offsets_)}, {}};
    parts.children.push_back(items_.finish());
    return parts;
  }

 private:
  std::vector<int32_t> offsets_{0};
  TextBuilder items_;
};

class MapBuilder {
 public:
  void reserve(size_t rows) { offsets_.reserve(offsets_.size() + rows); }
  void add(const zorlet_store::backend::TextMapView& map) {
    map.for_each([&](std::string_view k, std::string_view v) {
      keys_.add(k);
      values_.add(v);
    });
    check_offset(static_cast<size_t>(keys_.length()));
    offsets_.push_back(static_cast<int32_t>(keys_.length()));
  }
  ArrayParts finish() {
    int64_t n = static_cast<int64_t>(offsets_.size()) - 1;
    int64_t entries = keys_.length();
    ArrayParts entry_struct{entries, 0, {Buffer{}}, {}};
    entry_struct.children.push_back(keys_.finish());
    entry_struct.children.push_back(values_.finish());
    ArrayParts parts{n, 0, {Buffer{}, std::move(offsets_)}, {}};
    parts.children.push_back(std::move(entry_struct));
    return parts;
  }

 private:
  std::vector<int32_t> offsets_{0};
  TextBuilder keys_, values_;
};

template <class T>
class ValueBuilder {
 public:
  void reserve(size_t rows) { values_.reserve(values_.size() + rows); }
  void add(T v) { values_.push_back(v); }
  ArrayParts finish() {
    int64_t n = static_cast<int64_t>(values_.size());
    return {n, 0, {Buffer{}, std::move(values_)}, {}};
  }

 private:
  std::vector<T> values_;
};

}  // namespace zorlet_py::arrow
