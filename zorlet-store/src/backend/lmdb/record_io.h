// The primitives every record encoding is written and read with: a Sizer and
// a Writer that one layout template runs over (once to size, once to write,
// so an encoding costs one allocation and no reallocation), and a Reader.
//
// Reading never trusts a length or count taken from the bytes: a string must
// fit in what remains, and a list, set or map announcing n elements must have
// room for n of its smallest possible element, before anything is allocated.
// Stored values can be damaged or hostile; a bad value fails with a decode
// error instead of exhausting memory.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utf8.h"

namespace zorlet_store::backend::lmdb::codec::io {

template <class T>
T to_le(T v) {
  if constexpr (std::endian::native == std::endian::big) return std::byteswap(v);
  return v;
}

// ---------------------------------------------------------------- writing

class Sizer {
 public:
  void u8(uint8_t) { n_ += 1; }
  void u32(uint32_t) { n_ += 4; }
  void u64(uint64_t) { n_ += 8; }
  void i64(int64_t) { n_ += 8; }
  void f64(double) { n_ += 8; }
  void str(std::string_view s) { n_ += 8 + s.size(); }
  size_t size() const { return n_; }

 private:
  size_t n_ = 0;
};

class Writer {
 public:
  explicit Writer(char* p) : p_(p) {}
  void u8(uint8_t v) { *p_++ = static_cast<char>(v); }
  void u32(uint32_t v) { raw(to_le(v)); }
  void u64(uint64_t v) { raw(to_le(v)); }
  void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
  void f64(double v) { u64(std::bit_cast<uint64_t>(v)); }
  void str(std::string_view s) {
    u64(s.size());
    if (!s.empty()) std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  const char* pos() const { return p_; }

 private:
  template <class T>
  void raw(T v) {
    std::memcpy(p_, &v, sizeof v);
    p_ += sizeof v;
  }
  char* p_;
};

template <class Out>
void put_opt_str(Out& o, const std::optional<std::string>& s) {
  if (!s) return o.u8(0);
  o.u8(1);
  o.str(*s);
}

template <class Out>
void put_list(Out& o, const std::vector<std::string>& items) {
  o.u64(items.size());
  for (const auto& s : items) o.str(s);
}

template <class Out, class Map>
void put_string_map(Out& o, const Map& m) {
  o.u64(m.size());
  for (const auto& [k, v] : m) {
    o.str(k);
    o.str(v);
  }
}

// Runs `layout` once to size the record and once to write it.
template <class Layout>
std::string encode_with(Layout&& layout) {
  Sizer sizer;
  layout(sizer);
  std::string out;
  out.resize_and_overwrite(sizer.size(), [&](char* p, size_t n) {
    Writer w(p);
    layout(w);
    return static_cast<size_t>(w.pos() - p);
  });
  return out;
}

// ---------------------------------------------------------------- reading

// A cursor over encoded bytes. Every read either succeeds or records the
// first error and fails; the decode functions chain reads with &&.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : begin_(bytes.data()), p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool u8(uint8_t& v) {
    if (!need(1)) return false;
    v = static_cast<uint8_t>(*p_++);
    return true;
  }
  bool u32(uint32_t& v) { return raw(v); }
  bool u64(uint64_t& v) { return raw(v); }
  bool i64(int64_t& v) {
    uint64_t u;
    if (!raw(u)) return false;
    v = static_cast<int64_t>(u);
    return true;
  }
  bool f64(double& v) {
    uint64_t u;
    if (!raw(u)) return false;
    v = std::bit_cast<double>(u);
    return true;
  }

  // str without the copy: a view into the bytes read.
  bool view(std::string_view& out) {
    uint64_t len;
    if (!u64(len)) return false;
    if (len > remaining()) [[unlikely]]
      return fail_length(len);
    std::string_view bytes(p_, static_cast<size_t>(len));
    if (!utf8::valid_utf8(bytes)) [[unlikely]]
      return fail_utf8();
    out = bytes;
    p_ += len;
    return true;
  }
  // view, copied into an owned string.
  bool str(std::string& out) {
    std::string_view bytes;
    if (!view(bytes)) return false;
    out.assign(bytes);
    return true;
  }

  bool skip(size_t n) {
    if (!need(n)) return false;
    p_ += n;
    return true;
  }

  // Reads an optional tag: true in `present` for 1, false for 0.
  bool tag(bool& present) {
    uint8_t t;
    if (!u8(t)) return false;
    if (t > 1) [[unlikely]]
      return fail_tag(t);
    present = t == 1;
    return true;
  }

  // Reads an element count and checks that `n` elements of at least
  // `min_elem` bytes each fit in what remains.
  bool count(uint64_t& n, size_t min_elem) {
    if (!u64(n)) return false;
    if (n > remaining() / min_elem) [[unlikely]]
      return fail_count(n);
    return true;
  }

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  std::string take_error() { return std::move(error_); }
  const char* pos() const { return p_; }

 private:
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  bool need(size_t n) {
    if (remaining() >= n) [[likely]]
      return true;
    return fail_end(n);
  }

  // The messages of the failures, kept out of the read paths so that those
  // stay small enough to inline.
  [[gnu::cold, gnu::noinline]] bool fail_end(size_t n) {
    return fail("unexpected end of input at offset " + std::to_string(offset()) + ": need " + std::to_string(n) +
                " bytes, " + std::to_string(remaining()) + " remain");
  }
  [[gnu::cold, gnu::noinline]] bool fail_length(uint64_t len) {
    return fail("string length " + std::to_string(len) + " exceeds the " + std::to_string(remaining()) +
                " remaining bytes at offset " + std::to_string(offset()));
  }
  [[gnu::cold, gnu::noinline]] bool fail_utf8() {
    return fail("invalid UTF-8 in string at offset " + std::to_string(offset()));
  }
  [[gnu::cold, gnu::noinline]] bool fail_tag(uint8_t t) {
    return fail("invalid option tag " + std::to_string(t) + " at offset " + std::to_string(offset() - 1) +
                ", expected 0 or 1");
  }
  [[gnu::cold, gnu::noinline]] bool fail_count(uint64_t n) {
    return fail("element count " + std::to_string(n) + " cannot fit in the " + std::to_string(remaining()) +
                " remaining bytes at offset " + std::to_string(offset()));
  }
  template <class T>
  bool raw(T& v) {
    if (!need(sizeof v)) return false;
    std::memcpy(&v, p_, sizeof v);
    v = to_le(v);
    p_ += sizeof v;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string error_;
};

// Smallest encodings, for the count checks.
inline constexpr size_t kMinString = 8;
inline constexpr size_t kMinStringPair = 16;

// list<string> and map<string,string> read into owned containers.
bool get_list(Reader& r, std::vector<std::string>& out);
template <class Map>
bool get_string_map(Reader& r, Map& out) {
  uint64_t n;
  if (!r.count(n, kMinStringPair)) return false;
  out.clear();
  for (uint64_t i = 0; i < n; ++i) {
    std::string k, v;
    if (!r.str(k) || !r.str(v)) return false;
    out.insert_or_assign(std::move(k), std::move(v));
  }
  return true;
}

}  // namespace zorlet_store::backend::lmdb::codec::io
