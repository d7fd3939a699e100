// UTF-8 checks on stored bytes: what "decodes as a string" means for keys and
// index values, and cutting a text at a character boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zorlet_store::utf8 {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF), checked byte by byte past the ASCII runs.
bool well_formed_utf8(std::string_view s);

// Whether every byte is ASCII, eight at a time and the rest one by one.
inline bool all_ascii(std::string_view s) {
  uint64_t bits = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, s.data() + i, 8);
    bits |= chunk;
  }
  for (; i < s.size(); ++i) bits |= static_cast<unsigned char>(s[i]);
  return (bits & 0x8080808080808080ULL) == 0;
}

// Well-formed UTF-8. Inline for the texts the decoders check by the million,
// which are short and nearly always ASCII.
inline bool valid_utf8(std::string_view s) { return all_ascii(s) || well_formed_utf8(s); }

// Longest prefix of at most `max_bytes` that ends on a UTF-8 character boundary.
std::string_view cut_utf8(std::string_view text, size_t max_bytes);

}  // namespace zorlet_store::utf8
