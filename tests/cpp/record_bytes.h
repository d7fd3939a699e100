// Builds stored records byte by byte, for tests that write a record the way
// the codec's layouts spell it (little-endian integers, u64-length texts,
// one-byte option tags).
#pragma once

#include <zstd.h>

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorlet_test {

// Appends fields exactly as the layouts spell them.
struct Bytes {
  std::string b;
  Bytes& u8(uint8_t v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Bytes& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Bytes& f64(double d) { return u64(std::bit_cast<uint64_t>(d)); }
  Bytes& str(std::string_view s) {
    u64(s.size());
    b.append(s);
    return *this;
  }
  Bytes& none() { return u8(0); }
  Bytes& some(std::string_view s) { return u8(1).str(s); }
  Bytes& raw(std::string_view s) {
    b.append(s);
    return *this;
  }
};

// One zstd frame of `record` at the store's level, made by the library
// directly rather than by the codec under test; empty if zstd refuses.
inline std::string zstd_frame(std::string_view record) {
  std::string out(ZSTD_compressBound(record.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), record.data(), record.size(), 3);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

}  // namespace zorlet_test
