// The Arrow types insert_arrow() accepts, by what a claim column holds, and
// the words that name any type in its refusals.
//
//   text       := utf8 "u" | large_utf8 "U" | string_view "vu"
//                 | dictionary<any integer index, text>
//   integer    := int8..int64 "c" "s" "i" "l" | uint8..uint64 "C" "S" "I" "L"
//   time       := integer | timestamp of any unit and zone "tss:" "tsm:" "tsu:" "tsn:",
//                 kept as whole seconds (rounded down)
//   real       := float64 "g" | float32 "f"
//   text list  := list "+l" | large_list "+L", of text or of null "n"
//   text map   := map "+m" of text keys and text values
//                 | list or large_list of struct<key: text, value: text>,
//                   of [key, value] text lists, or of null
//                 (what pandas round trips make of a map column)
//
// Refusals name types in Arrow's words (uint16, timestamp[ms]), never in
// their format strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "arrow_abi.h"
#include "arrow_columns.h"

namespace zorlet_py::arrow {

enum class TextKind { Utf8, LargeUtf8, View };

// What a claim column holds, in the order of `Cell`'s alternatives.
enum class Kind { Text, Real, Time, TextList, TextMap };
inline Kind kind_of(const ClaimColumn& c) { return static_cast<Kind>(c.cell.index()); }

std::optional<TextKind> plain_text_kind(std::string_view f);
bool is_integer_format(std::string_view f);
// Ticks per second of a timestamp format "ts{s,m,u,n}:{zone}"; 0 for any other.
int64_t timestamp_ticks(std::string_view f);
bool is_null_type(const ArrowSchema* s);
// Text of a plain type or a dictionary of one.
bool is_text(const ArrowSchema* s);
// Entries as [key, value] lists of text: pandas turns a map's (key, value)
// tuples into these.
bool is_text_pairs(const ArrowSchema* s);

// Whether a column of type `s` can be read as `kind`.
bool accepts(Kind kind, const ArrowSchema* s);
// The types accepted as `kind`, in words.
const char* kind_text(Kind kind);
// An Arrow type in Arrow's own words: "uint16", "timestamp[ms, tz=UTC]",
// "list<string>"; the format string itself only for a type not named here.
std::string type_words(const ArrowSchema* s);

}  // namespace zorlet_py::arrow
