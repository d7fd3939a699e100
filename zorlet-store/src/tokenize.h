// Search tokens, shared by the entity search of both backends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorlet_store::text {

// Lower-cases the whole text, splits at every character that is neither
// Alphabetic nor a number (Nd, Nl, No), keeps pieces of at least 2 bytes, in
// order, duplicates included.
std::vector<std::string> tokenize(std::string_view text);

// tokenize(text).size(), without building the tokens (search ranks every
// candidate by its token count).
size_t count_tokens(std::string_view text);

}  // namespace zorlet_store::text
