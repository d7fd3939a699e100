// Arrow import: insert_arrow(data) reads any producer of the Arrow C stream
// interface column by column into `Claim` records and writes them through
// the insert_claims_batch path.
//
// The stream is moved out of the producer's capsule and released by its
// owner below on every path. The schema is checked whole (required columns
// present, every known column of an accepted type) before anything is read,
// then rows are converted into chunks of kChunkRows; a chunk is written only
// when every one of its rows converted, so a bad row leaves nothing of its
// chunk while earlier chunks stay committed.
//
// Accepted Arrow types, by what the column holds:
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
//
// Every reader honours the array's `offset` and its validity bitmap.
#include <Python.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "args.h"
#include "arrow.h"
#include "arrow_abi.h"
#include "native_store.h"
#include "py_ref.h"
#include "zorlet_core/json.h"

namespace zorlet_py {

namespace {

using zorlet_core::types::Claim;
using zorlet_core::types::StringMap;

// The transaction size of the batch write path: one chunk, one transaction.
constexpr size_t kChunkRows = 100000;

// ---- Owners of the C structs ----

struct SchemaOwner {
  ArrowSchema s{};
  SchemaOwner() = default;
  SchemaOwner(const SchemaOwner&) = delete;
  SchemaOwner& operator=(const SchemaOwner&) = delete;
  ~SchemaOwner() {
    if (s.release) s.release(&s);
  }
};

struct ArrayOwner {
  ArrowArray a{};
  ArrayOwner() = default;
  ArrayOwner(const ArrayOwner&) = delete;
  ArrayOwner& operator=(const ArrayOwner&) = delete;
  ~ArrayOwner() { reset(); }
  void reset() {
    if (a.release) a.release(&a);
    a = ArrowArray{};
  }
};

struct StreamOwner {
  ArrowArrayStream s{};
  StreamOwner() = default;
  StreamOwner(const StreamOwner&) = delete;
  StreamOwner& operator=(const StreamOwner&) = delete;
  ~StreamOwner() { release(); }
  void release() {
    if (s.release) s.release(&s);
  }
  std::string error_text(int rc) {
    const char* msg = s.get_last_error ? s.get_last_error(&s) : nullptr;
    return msg ? std::string(msg) : std::string(std::strerror(rc));
  }
};

// ---- Type classification ----

enum class TextKind { Utf8, LargeUtf8, View };
enum class Kind { Text, Integer, Time, Real, TextList, TextMap };

std::optional<TextKind> plain_text_kind(std::string_view f) {
  if (f == "u") return TextKind::Utf8;
  if (f == "U") return TextKind::LargeUtf8;
  if (f == "vu") return TextKind::View;
  return std::nullopt;
}

bool is_integer_format(std::string_view f) { return f.size() == 1 && std::strchr("csilCSIL", f[0]); }

// Ticks per second of a timestamp format "ts{s,m,u,n}:{zone}"; 0 for any other.
int64_t timestamp_ticks(std::string_view f) {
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
  if (s->dictionary) return is_integer_format(s->format) && plain_text_kind(s->dictionary->format).has_value();
  return plain_text_kind(s->format).has_value();
}

// The entries of a map: a map's own, or a list's struct<key, value> items.
bool is_text_entries(const ArrowSchema* s) {
  return std::string_view(s->format) == "+s" && s->n_children == 2 && is_text(s->children[0]) &&
         is_text(s->children[1]);
}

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
    case Kind::Integer: return !s->dictionary && is_integer_format(f);
    case Kind::Time: return !s->dictionary && (is_integer_format(f) || timestamp_ticks(f) > 0);
    case Kind::Real: return !s->dictionary && (f == "g" || f == "f");
    case Kind::TextList:
      return (f == "+l" || f == "+L") && s->n_children == 1 && (is_text(s->children[0]) || is_null_type(s->children[0]));
    case Kind::TextMap:
      if (s->n_children != 1) return false;
      if (f == "+m") return is_text_entries(s->children[0]);
      return (f == "+l" || f == "+L") &&
             (is_text_entries(s->children[0]) || is_text_pairs(s->children[0]) || is_null_type(s->children[0]));
  }
  return false;
}

const char* kind_text(Kind kind) {
  switch (kind) {
    case Kind::Text: return "a string type (string, large_string, string_view or dictionary of strings)";
    case Kind::Integer: return "an integer type";
    case Kind::Time: return "an integer type or a timestamp";
    case Kind::Real: return "float64 or float32";
    case Kind::TextList: return "a list of strings";
    case Kind::TextMap: return "map<string, string> or a list of struct<key: string, value: string>";
  }
  return "";
}

std::string type_words(const ArrowSchema* s);

// The words for format `f`; nested types need their schema `s`.
std::string type_words_of_format(std::string_view f, const ArrowSchema* s = nullptr) {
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
    const size_t unit = std::string_view("smun").find(f[2]);
    if (unit != std::string_view::npos) {
      std::string out = "timestamp[" + std::string(kUnits[unit]);
      if (f.size() > 4) out += ", tz=" + std::string(f.substr(4));
      return out + "]";
    }
  }
  if (f.starts_with("d:")) return "decimal(" + std::string(f.substr(2)) + ")";
  if (f.starts_with("w:")) return "fixed_size_binary[" + std::string(f.substr(2)) + "]";
  if (s && (f == "+l" || f == "+L") && s->n_children == 1)
    return (f == "+l" ? "list<" : "large_list<") + type_words(s->children[0]) + ">";
  if (s && f == "+m" && s->n_children == 1 && s->children[0]->n_children == 2)
    return "map<" + type_words(s->children[0]->children[0]) + ", " + type_words(s->children[0]->children[1]) + ">";
  if (s && f == "+s") {
    std::string out = "struct<";
    for (int64_t i = 0; i < s->n_children; ++i) {
      if (i > 0) out += ", ";
      out += std::string(s->children[i]->name ? s->children[i]->name : "") + ": " + type_words(s->children[i]);
    }
    return out + ">";
  }
  return "the type of format '" + std::string(f) + "'";
}

// An Arrow type in Arrow's own words: "uint16", "timestamp[ms, tz=UTC]",
// "list<string>"; the format string itself only for a type not named here.
std::string type_words(const ArrowSchema* s) {
  if (s->dictionary)
    return "dictionary<values=" + type_words(s->dictionary) + ", indices=" + type_words_of_format(s->format) + ">";
  return type_words_of_format(s->format, s);
}


// ---- Readers over one array ----

bool valid_at(const ArrowArray* a, int64_t i) {
  if (a->null_count == 0 || !a->buffers[0]) return true;
  int64_t bit = a->offset + i;
  return (static_cast<const uint8_t*>(a->buffers[0])[bit >> 3] >> (bit & 7)) & 1;
}

int64_t integer_at(char format, const void* values, int64_t i) {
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
std::pair<int64_t, int64_t> child_range(const ArrowArray* a, bool large, int64_t i) {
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

// ---- The claim columns ----

enum Col {
  ClaimId, ContentId, SubjectId, SubjectType, SubjectName, SubjectExternalIds, PredicateId, PredicateType,
  ObjectId, ObjectType, ObjectName, ObjectExternalIds, Confidence, SourceType, SourceId, Method, Chain,
  ModelVersion, Organization, Project, AgentId, SourceVersion, Labels, PayloadSchema, PayloadJson, Timestamp,
  Status, Namespace, ExpiresAt, kColumnCount
};

struct ColumnSpec {
  const char* name;
  Kind kind;
  bool required;
};

// In arrow_claims()'s column order.
constexpr ColumnSpec kColumns[kColumnCount] = {
    {"claim_id", Kind::Text, true},          {"content_id", Kind::Text, true},
    {"subject_id", Kind::Text, true},        {"subject_type", Kind::Text, false},
    {"subject_name", Kind::Text, false},     {"subject_external_ids", Kind::TextMap, false},
    {"predicate_id", Kind::Text, true},      {"predicate_type", Kind::Text, false},
    {"object_id", Kind::Text, true},         {"object_type", Kind::Text, false},
    {"object_name", Kind::Text, false},      {"object_external_ids", Kind::TextMap, false},
    {"confidence", Kind::Real, true},        {"source_type", Kind::Text, true},
    {"source_id", Kind::Text, true},         {"method", Kind::Text, false},
    {"chain", Kind::TextList, false},        {"model_version", Kind::Text, false},
    {"organization", Kind::Text, false},     {"project", Kind::Text, false},
    {"agent_id", Kind::Text, false},         {"source_version", Kind::Text, false},
    {"labels", Kind::TextMap, false},        {"payload_schema", Kind::Text, false},
    {"payload_json", Kind::Text, false},     {"timestamp", Kind::Time, true},
    {"status", Kind::Text, false},           {"namespace", Kind::Text, false},
    {"expires_at", Kind::Time, false},
};

// Where each known column sits among the input's children; -1 when absent.
using ColumnMap = std::array<int64_t, kColumnCount>;

// Checks the schema whole; the first problem, naming its column, or nothing.
std::optional<std::string> map_columns(const ArrowSchema* schema, ColumnMap& where) {
  if (std::string_view(schema->format) != "+s")
    return "insert_arrow: the stream's schema is not a record batch schema (" + type_words(schema) + ")";
  where.fill(-1);
  for (int64_t i = 0; i < schema->n_children; ++i) {
    const char* name = schema->children[i]->name;
    if (!name) continue;
    for (int c = 0; c < kColumnCount; ++c)
      if (where[c] < 0 && std::strcmp(name, kColumns[c].name) == 0) where[c] = i;
  }
  for (int c = 0; c < kColumnCount; ++c) {
    const ColumnSpec& column = kColumns[c];
    if (where[c] < 0) {
      if (column.required) return "insert_arrow: required column '" + std::string(column.name) + "' is missing";
      continue;
    }
    const ArrowSchema* field = schema->children[where[c]];
    if (!accepts(column.kind, field))
      return "insert_arrow: column '" + std::string(column.name) + "' has Arrow type " + type_words(field) +
             "; expected " + kind_text(column.kind);
  }
  return std::nullopt;
}

// A row that cannot become a claim: the column and the reason.
struct RowError {
  int col;
  std::string reason;
};

class BatchReader {
 public:
  BatchReader(const ArrowSchema* schema, const ArrowArray* batch, const ColumnMap& where) {
    for (int c = 0; c < kColumnCount; ++c) {
      if (where[c] < 0) continue;
      const ArrowSchema* s = schema->children[where[c]];
      const ArrowArray* a = batch->children[where[c]];
      switch (kColumns[c].kind) {
        case Kind::Text: readers_[c].emplace<TextReader>(s, a); break;
        case Kind::Integer: readers_[c] = IntegerReader{a, s->format[0]}; break;
        case Kind::Time:
          readers_[c] = timestamp_ticks(s->format) > 0 ? IntegerReader{a, 'l', timestamp_ticks(s->format)}
                                                       : IntegerReader{a, s->format[0]};
          break;
        case Kind::Real: readers_[c] = RealReader{a, s->format[0] == 'f'}; break;
        case Kind::TextList: readers_[c].emplace<TextListReader>(s, a); break;
        case Kind::TextMap: readers_[c].emplace<TextMapReader>(s, a); break;
      }
    }
    offset_ = batch->offset;
  }

  // Row `i` of the batch into `out`; false with `err` set when it is refused.
  bool row(int64_t i, Claim& out, RowError& err) const {
    i += offset_;  // the record batch's own offset applies to every column
    Claim c;
    std::string status = "active";
    std::optional<std::string> payload_schema, payload_json;
    bool ok = text(ClaimId, i, c.claim_id, err) && text(ContentId, i, c.content_id, err) &&
              text(SubjectId, i, c.subject.id, err) && text(SubjectType, i, c.subject.entity_type, err) &&
              text(SubjectName, i, c.subject.display_name, err) &&
              map(SubjectExternalIds, i, c.subject.external_ids, err) &&
              text(PredicateId, i, c.predicate.id, err) && text(PredicateType, i, c.predicate.predicate_type, err) &&
              text(ObjectId, i, c.object.id, err) && text(ObjectType, i, c.object.entity_type, err) &&
              text(ObjectName, i, c.object.display_name, err) &&
              map(ObjectExternalIds, i, c.object.external_ids, err) && real(Confidence, i, c.confidence, err) &&
              text(SourceType, i, c.provenance.source_type, err) && text(SourceId, i, c.provenance.source_id, err) &&
              opt_text(Method, i, c.provenance.method, err) && list(Chain, i, c.provenance.chain, err) &&
              opt_text(ModelVersion, i, c.provenance.model_version, err) &&
              opt_text(Organization, i, c.provenance.organization, err) &&
              opt_text(Project, i, c.provenance.project, err) && opt_text(AgentId, i, c.provenance.agent_id, err) &&
              opt_text(SourceVersion, i, c.provenance.source_version, err) &&
              map(Labels, i, c.provenance.labels, err) && opt_text(PayloadSchema, i, payload_schema, err) &&
              opt_text(PayloadJson, i, payload_json, err) && integer(Timestamp, i, c.timestamp, err) &&
              text(Status, i, status, err) && text(Namespace, i, c.ns, err) &&
              integer(ExpiresAt, i, c.expires_at, err);
    if (!ok) return false;
    auto parsed_status = zorlet_core::types::parse_status(status);
    if (!parsed_status) return refuse(Status, "invalid claim status: " + parsed_status.error(), err);
    c.status = *parsed_status;
    // A claim has a payload when its JSON text is given; the text is stored
    // as the value it reads as, so it comes back in the claim's canonical form.
    if (payload_json) {
      try {
        auto data = zorlet_core::json::parse(*payload_json);
        if (!data) return refuse(PayloadJson, "invalid payload JSON: " + data.error(), err);
        c.payload = zorlet_core::types::Payload{payload_schema.value_or(""), std::move(*data)};
      } catch (const std::exception& e) {  // a number beyond the reader's range, among others
        return refuse(PayloadJson, std::string("invalid payload JSON: ") + e.what(), err);
      }
    }
    out = std::move(c);
    return true;
  }

 private:
  static bool refuse(int col, std::string reason, RowError& err) {
    err = {col, std::move(reason)};
    return false;
  }
  // An absent column keeps the claim's default; a null is refused in a
  // required column and is the default elsewhere.
  template <class R>
  const R* reader(int col, int64_t i, bool& null, RowError& err) const {
    const R* r = std::get_if<R>(&readers_[col]);
    null = !r || r->null(i);
    if (null && r && kColumns[col].required) refuse(col, "null in a required column", err);
    return r;
  }
  bool text(int col, int64_t i, std::string& out, RowError& err) const {
    bool null;
    const TextReader* r = reader<TextReader>(col, i, null, err);
    if (null) return !(r && kColumns[col].required);
    out.assign(r->at(i));
    return true;
  }
  bool opt_text(int col, int64_t i, std::optional<std::string>& out, RowError& err) const {
    bool null;
    const TextReader* r = reader<TextReader>(col, i, null, err);
    if (!null) out.emplace(r->at(i));
    return true;
  }
  bool real(int col, int64_t i, double& out, RowError& err) const {
    bool null;
    const RealReader* r = reader<RealReader>(col, i, null, err);
    if (null) return !(r && kColumns[col].required);
    out = r->at(i);
    return true;
  }
  bool integer(int col, int64_t i, int64_t& out, RowError& err) const {
    bool null;
    const IntegerReader* r = reader<IntegerReader>(col, i, null, err);
    if (null) return !(r && kColumns[col].required);
    if (!r->at(i, out)) return refuse(col, "value beyond the signed 64-bit range", err);
    return true;
  }
  bool list(int col, int64_t i, std::vector<std::string>& out, RowError& err) const {
    bool null;
    const TextListReader* r = reader<TextListReader>(col, i, null, err);
    if (!null) r->at(i, out);
    return true;
  }
  bool map(int col, int64_t i, StringMap& out, RowError& err) const {
    bool null;
    const TextMapReader* r = reader<TextMapReader>(col, i, null, err);
    if (!null) r->at(i, out);
    return true;
  }

  std::array<Reader, kColumnCount> readers_;
  int64_t offset_ = 0;
};

// What the import ended with, carried out of the lock-free section.
struct ImportOutcome {
  uint64_t written = 0;
  std::string error;  // empty on success
};

// The stream's rows as the batch writer's chunks. Each chunk is read when the
// writer asks for it, into the chunk the writer clears and reuses, so its
// storage and the write buffers the writer keeps from chunk to chunk serve
// the whole stream instead of being mapped afresh for every chunk. A refused
// row or a failing stream ends the chunks and drops the chunk being read, so
// nothing of it is written; the failure is kept for the message, which
// counts the rows the writer stored before it.
class StreamChunks final : public zorlet_store::backend::ClaimChunks {
 public:
  struct Failure {
    std::string text;
    const char* written = nullptr;  // what the stored count before it is said of; none when null
  };

  StreamChunks(StreamOwner& stream, const ArrowSchema* schema, const ColumnMap& where)
      : stream_(stream), schema_(schema), where_(where) {}

  bool next(std::vector<Claim>& chunk) override {
    chunk.reserve(kChunkRows);
    while (!ended_ && chunk.size() < kChunkRows) {
      if (row_ == batch_.a.length) {
        fetch();
        continue;
      }
      RowError err;
      if (!reader_->row(row_, chunk.emplace_back(), err)) {
        fail("insert_arrow: column '" + std::string(kColumns[err.col].name) + "', row " +
                 std::to_string(row_base_ + static_cast<uint64_t>(row_)) + ": " + err.reason,
             " rows written before this chunk; nothing of it was written");
        break;
      }
      ++row_;
    }
    if (failure) chunk.clear();
    return !chunk.empty();
  }

  std::optional<Failure> failure;

 private:
  // Moves on to the stream's next record batch, or ends the chunks at its end
  // or failure.
  void fetch() {
    row_base_ += static_cast<uint64_t>(batch_.a.length);  // input rows before the next batch
    reader_.reset();
    batch_.reset();
    row_ = 0;
    if (int rc = stream_.s.get_next(&stream_.s, &batch_.a); rc != 0)
      return fail("insert_arrow: reading the input stream failed after row " + std::to_string(row_base_) + ": " +
                      stream_.error_text(rc),
                  " rows written before it");
    if (!batch_.a.release) {
      ended_ = true;  // end of stream
      return;
    }
    if (batch_.a.n_children != schema_->n_children)
      return fail("insert_arrow: a record batch does not match the stream's schema");
    reader_.emplace(schema_, &batch_.a, where_);
  }

  void fail(std::string text, const char* written = nullptr) {
    failure = Failure{std::move(text), written};
    ended_ = true;
  }

  StreamOwner& stream_;
  const ArrowSchema* schema_;
  const ColumnMap& where_;
  ArrayOwner batch_;
  std::optional<BatchReader> reader_;  // over batch_, while it holds one
  int64_t row_ = 0;                    // the next row of batch_
  uint64_t row_base_ = 0;              // input rows before batch_
  bool ended_ = false;
};

// Reads the whole stream into chunks and writes them through the batch path.
// Runs without the interpreter lock: a producer's get_next may run on its own
// threads and take the lock itself.
ImportOutcome import_stream(StreamOwner& stream, NativeStore& store, zorlet_store::progress::Progress* progress) {
  ImportOutcome result;
  SchemaOwner schema;
  if (int rc = stream.s.get_schema(&stream.s, &schema.s); rc != 0) {
    result.error = "insert_arrow: reading the input's schema failed: " + stream.error_text(rc);
    return result;
  }
  ColumnMap where;
  if (auto problem = map_columns(&schema.s, where)) {
    result.error = std::move(*problem);
    return result;
  }
  StreamChunks chunks(stream, &schema.s, where);
  result.written = store.insert_claims_batch(chunks, {"insert_arrow", progress});
  if (const auto& f = chunks.failure) {
    result.error = f->text;
    if (f->written) result.error += " (" + std::to_string(result.written) + f->written + ")";
  }
  return result;
}

}  // namespace

extern const char kInsertArrowDoc[] =
    "Insert claims from any object with __arrow_c_stream__ (a pyarrow Table or RecordBatchReader, a\n"
    "polars DataFrame, a DuckDB result) whose columns carry the names of arrow_claims(). Written in\n"
    "chunks of 100000 through the insert_claims_batch path; returns the number written.\n"
    "\n"
    "Columns: the names of arrow_claims(); map columns may also come as lists of key/value structs\n"
    "(what a pandas round trip makes), strings as string, large_string or string_view, and timestamp\n"
    "and expires_at as integers or Arrow timestamps of any unit (kept as whole seconds).\n"
    "Claims whose id is stored already are skipped, refused claims logged with their ids\n"
    "(zorlet_native logger). progress(done, total) is told the rows written so far after each\n"
    "committed chunk, total None (a stream's length is not known in advance); an exception from it\n"
    "stops the load there and is raised, the chunks committed stay. TypeError when data has no\n"
    "__arrow_c_stream__; ValueError for a missing column or one of the wrong type (naming the column\n"
    "and its Arrow type), a null in a required column, or a stream that fails, with the count\n"
    "written before. Returns 0 on a read-only store.";

// insert_arrow(data): exclusive access for the whole stream; the stream is
// read and written with the interpreter lock released.
PyObject* insert_arrow(Self self_arg, Object data_arg, PyProgress& progress) {
  PyObject* self = self_arg.obj;
  PyObject* data = data_arg.obj;
  PyRef method(PyObject_GetAttrString(data, "__arrow_c_stream__"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    return PyErr_Format(PyExc_TypeError,
                        "insert_arrow: expected an object with __arrow_c_stream__ (a pyarrow Table or "
                        "RecordBatchReader, a polars DataFrame, a DuckDB result), got %s",
                        Py_TYPE(data)->tp_name);
  }
  PyRef capsule(PyObject_CallNoArgs(method.get()));
  if (!capsule) return nullptr;
  auto* source = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
  if (!source) return nullptr;  // not a capsule of that name: its TypeError/ValueError stands
  if (!source->release) {
    PyErr_SetString(PyExc_ValueError, "insert_arrow: the input's Arrow stream was already consumed");
    return nullptr;
  }
  // Move the stream out of the capsule: the capsule's destructor then sees a
  // released struct and leaves it alone; our owner releases it.
  StreamOwner stream;
  stream.s = *source;
  source->release = nullptr;
  capsule = PyRef();

  return with_access(self, Access::Exclusive, [&](NativeStore& s) -> PyObject* {
    if (s.is_read_only()) return py_u64(0);
    ImportOutcome outcome = without_gil([&] {
      ImportOutcome r = import_stream(stream, s, progress.receiver());
      stream.release();  // a producer's release may wait for its own threads, too
      return r;
    });
    if (!outcome.error.empty()) {
      PyErr_SetString(PyExc_ValueError, outcome.error.c_str());
      return nullptr;
    }
    return py_u64(outcome.written);
  });
}

}  // namespace zorlet_py
