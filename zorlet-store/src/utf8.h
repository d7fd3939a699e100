// UTF-8 checks on stored bytes: what "decodes as a string" means for keys and
// index values, and cutting a text at a character boundary.
#pragma once

#include <cstddef>
#include <string_view>

namespace zorlet_store::utf8 {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool valid_utf8(std::string_view s);

// Longest prefix of at most `max_bytes` that ends on a UTF-8 character boundary.
std::string_view cut_utf8(std::string_view text, size_t max_bytes);

}  // namespace zorlet_store::utf8
