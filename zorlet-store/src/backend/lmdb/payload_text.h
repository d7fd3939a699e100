// The payload data of a claim record: JSON text in its stored form.
//
// The stored form is the compact text `zorlet_core::json::to_text` writes:
// no white space, object members in ascending byte order of their keys, each
// number as the value model holds it (an integer that fits 64 bits in plain
// digits, any other number as the shortest text that reads back to the same
// double), strings with only the escapes the writer makes.
//
// A claim's payload is checked and put in that form once, when it is written
// (`stored_payload_text`). A read shows the stored text as it is when
// `in_stored_form` says the text already is what parsing and rewriting it
// would give; anything else (a store written by another writer, damage) takes
// the full parse and rewrite, so a read never trusts the stored bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zorlet_core/claim_rules.h"
#include "zorlet_core/errors.h"
#include "zorlet_core/json.h"

namespace zorlet_store::backend::lmdb::codec {

// Deepest nesting of arrays and objects accepted in payload data. The JSON
// reader and writer recurse once per level, so a stored text of a few hundred
// kilobytes of brackets would otherwise exhaust the stack on read or rewrite.
// Python's own json module stops near 1000 levels, so no payload made from
// Python comes close. The limit is the claim rule's, which every write path
// checks before a claim reaches the store.
inline constexpr size_t kMaxJsonDepth = zorlet_core::claim_rules::kMaxPayloadDepth;

// The text a claim's payload data is stored as, or why it cannot be stored
// ("serialize claim: payload data nests deeper than 2048 levels"). Every
// check of payload data on write sits here.
zorlet_core::errors::Result<std::string> stored_payload_text(const zorlet_core::json::Json& data);

// Whether JSON text nests deeper than `limit`: brackets outside string
// literals, counted without parsing.
bool text_nests_deeper_than(std::string_view text, size_t limit);

// Whether `text` (valid UTF-8, as every stored string is) is in the stored
// form: then it parses, and to_text of what it parses to is `text` itself.
// False for anything it cannot vouch for, which is then parsed and rewritten.
bool in_stored_form(std::string_view text);

}  // namespace zorlet_store::backend::lmdb::codec
