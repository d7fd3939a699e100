/*
 * Checks whether an input column's Arrow schema has one of the shapes each Kind accepts, and
 * describes any Arrow type in words for error messages. Both work on the C data interface's format
 * strings. Dictionary-encoded text counts as text when its indices are an integer type and its
 * dictionary is plain text. accepts dispatches per Kind to small predicates over formats and
 * children. type_words recurses through dictionary, list, map and struct children.
 */
#include "arrow_types.h"

#include <cstring>
#include <type_traits>
#include <utility>

namespace zorlet_py::arrow {

// Kind's enumerators index Cell's alternatives in order, with TextMap last and Time at TimeCell; a
// new Kind without a matching alternative fails to compile.
static_assert(static_cast<size_t>(Kind::TextMap) + 1 == std::variant_size_v<Cell>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(Kind::Time), Cell>, TimeCell>);

// Only the three plain string formats count; binary ("z") and everything else give nullopt.
std::optional<TextKind> plain_text_kind(std::string_view f) {
  if (f == "u") return TextKind::Utf8;
  if (f == "U") return TextKind::LargeUtf8;
  if (f == "vu") return TextKind::View;
  return std::nullopt;
}

// One character among the eight integer codes, so "l" matches and "lu" does not.
bool is_integer_format(std::string_view f) { return f.size() == 1 && std::strchr("csilCSIL", f[0]); }

// Ticks per second of a timestamp format "ts{s,m,u,n}:{zone}"; 0 for any other.
int64_t timestamp_ticks(std::string_view f) {
  // "tsu:UTC" has 'u' at index 2 and ':' at 3, giving 1000000. "tss:" with no zone gives 1, and an
  // unknown unit gives 0.
  if (f.size() < 4 || f.substr(0, 2) != "ts" || f[3] != ':') return 0;
  switch (f[2]) {
    case 's': return 1;
    case 'm': return 1000;
    case 'u': return 1000000;
    case 'n': return 1000000000;
  }
  return 0;
}

bool is_null_type(const ArrowSchema* s) { return std::string_view(s->format) == "n"; }

bool is_text(const ArrowSchema* s) {
  // Only the index format and the dictionary's value format are checked.
  if (s->dictionary) return is_integer_format(s->format) && plain_text_kind(s->dictionary->format).has_value();
  return plain_text_kind(s->format).has_value();
}

namespace {

// The entries of a map: a map's own, or a list's struct<key, value> items.
bool is_text_entries(const ArrowSchema* s) {
  // Exactly two text children; their field names are not checked.
  return std::string_view(s->format) == "+s" && s->n_children == 2 && is_text(s->children[0]) &&
         is_text(s->children[1]);
}

}  // namespace

// Entries as [key, value] lists of text: pandas turns a map's (key, value)
// tuples into these.
bool is_text_pairs(const ArrowSchema* s) {
  std::string_view f = s->format;
  return (f == "+l" || f == "+L") && s->n_children == 1 && is_text(s->children[0]);
}

bool accepts(Kind kind, const ArrowSchema* s) {
  std::string_view f = s->format;
  switch (kind) {
    case Kind::Text: return is_text(s);
    // Any integer width, uint64 included, or a timestamp of any unit and zone, but never a
    // dictionary.
    case Kind::Time: return !s->dictionary && (is_integer_format(f) || timestamp_ticks(f) > 0);
    // "g" is float64 and "f" is float32; float16 ("e") is refused.
    case Kind::Real: return !s->dictionary && (f == "g" || f == "f");
    case Kind::TextList:
      // A list of the null type is also accepted, for a column whose lists hold no values.
      return (f == "+l" || f == "+L") && s->n_children == 1 && (is_text(s->children[0]) || is_null_type(s->children[0]));
    case Kind::TextMap:
      if (s->n_children != 1) return false;
      // A map's entries must be key/value text structs; the pair and null-type forms are allowed
      // only under a list.
      if (f == "+m") return is_text_entries(s->children[0]);
      return (f == "+l" || f == "+L") &&
             (is_text_entries(s->children[0]) || is_text_pairs(s->children[0]) || is_null_type(s->children[0]));
  }
  // Reached only for a value outside Kind's enumerators.
  return false;
}

const char* kind_text(Kind kind) {
  switch (kind) {
    case Kind::Text: return "a string type (string, large_string, string_view or dictionary of strings)";
    case Kind::Time: return "an integer type or a timestamp";
    case Kind::Real: return "float64 or float32";
    case Kind::TextList: return "a list of strings";
    case Kind::TextMap: return "map<string, string> or a list of struct<key: string, value: string>";
  }
  return "";
}

namespace {

// The words for format `f`; nested types need their schema `s`.
std::string type_words_of_format(std::string_view f, const ArrowSchema* s = nullptr) {
  // A linear scan over fixed formats; timestamps, decimals, fixed-size binary and nested types are
  // worked out below.
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"n", "null"},      {"b", "bool"},          {"c", "int8"},           {"C", "uint8"},
      {"s", "int16"},     {"S", "uint16"},        {"i", "int32"},          {"I", "uint32"},
      {"l", "int64"},     {"L", "uint64"},        {"e", "float16"},        {"f", "float32"},
      {"g", "float64"},   {"u", "string"},        {"U", "large_string"},   {"vu", "string_view"},
      {"z", "binary"},    {"Z", "large_binary"},  {"vz", "binary_view"},   {"tdD", "date32[day]"},
      {"tdm", "date64[ms]"}, {"tts", "time32[s]"}, {"ttm", "time32[ms]"},  {"ttu", "time64[us]"},
      {"ttn", "time64[ns]"}, {"tDs", "duration[s]"}, {"tDm", "duration[ms]"}, {"tDu", "duration[us]"},
      {"tDn", "duration[ns]"},
  };
  for (const auto& [format, words] : kNames)
    if (f == format) return std::string(words);
  if (f.size() >= 4 && f.substr(0, 2) == "ts" && f[3] == ':') {
    static constexpr std::string_view kUnits[] = {"s", "ms", "us", "ns"};
    // The unit's position in "smun" indexes kUnits, so "tsm:UTC" gives "timestamp[ms, tz=UTC]".
    const size_t unit = std::string_view("smun").find(f[2]);
    if (unit != std::string_view::npos) {
      std::string out = "timestamp[" + std::string(kUnits[unit]);
      // An empty zone, as in "tss:", adds no tz part.
      if (f.size() > 4) out += ", tz=" + std::string(f.substr(4));
      return out + "]";
    }
  }
  // "d:19,10" becomes "decimal(19,10)".
  if (f.starts_with("d:")) return "decimal(" + std::string(f.substr(2)) + ")";
  if (f.starts_with("w:")) return "fixed_size_binary[" + std::string(f.substr(2)) + "]";
  // Nested types need the schema `s`. Without it (the dictionary-index call), they fall through to
  // the format fallback.
  if (s && (f == "+l" || f == "+L") && s->n_children == 1)
    return (f == "+l" ? "list<" : "large_list<") + type_words(s->children[0]) + ">";
  if (s && f == "+m" && s->n_children == 1 && s->children[0]->n_children == 2)
    return "map<" + type_words(s->children[0]->children[0]) + ", " + type_words(s->children[0]->children[1]) + ">";
  if (s && f == "+s") {
    std::string out = "struct<";
    for (int64_t i = 0; i < s->n_children; ++i) {
      if (i > 0) out += ", ";
      // A null field name prints as an empty name.
      out += std::string(s->children[i]->name ? s->children[i]->name : "") + ": " + type_words(s->children[i]);
    }
    return out + ">";
  }
  return "the type of format '" + std::string(f) + "'";
}

}  // namespace

// An Arrow type in Arrow's own words: "uint16", "timestamp[ms, tz=UTC]",
// "list<string>"; the format string itself only for a type not named here.
std::string type_words(const ArrowSchema* s) {
  // Index types are plain formats, so they are described without a schema.
  if (s->dictionary)
    return "dictionary<values=" + type_words(s->dictionary) + ", indices=" + type_words_of_format(s->format) + ">";
  return type_words_of_format(s->format, s);
}


}  // namespace zorlet_py::arrow
