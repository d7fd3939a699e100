// Payload text: the write-side check and the read-side test of the stored
// form (payload_text.h).
#include "backend/lmdb/payload_text.h"

#include <charconv>
#include <cstring>

namespace zorlet_store::backend::lmdb::codec {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool lower_hex(char c) { return digit(c) || (c >= 'a' && c <= 'f'); }
int hex_value(char c) { return digit(c) ? c - '0' : c - 'a' + 10; }

// `digits` (no sign, no leading zero) is at most `limit`, both decimal.
bool at_most(std::string_view digits, std::string_view limit) {
  return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

// A recursive reader of the stored form, answering only yes or no. Depth is
// bounded by kMaxJsonDepth, so the recursion is too.
class StoredForm {
 public:
  explicit StoredForm(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool whole() { return value(0) && p_ == end_; }

 private:
  bool value(size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return depth < kMaxJsonDepth && object(depth + 1);
      case '[': return depth < kMaxJsonDepth && array(depth + 1);
      case '"': {
        std::string_view ignored;
        bool escaped;
        return string(ignored, escaped);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // Members in strictly ascending key order. Keys with escapes are compared
  // only as the writer would have ordered them after unescaping, which this
  // test does not do: such an object is left to the full path.
  bool object(size_t depth) {
    ++p_;
    if (p_ != end_ && *p_ == '}') return ++p_, true;
    std::string_view previous;
    for (bool first = true;; first = false) {
      std::string_view key;
      bool escaped = false;
      if (!string(key, escaped) || escaped) return false;
      if (!first && !(previous < key)) return false;
      previous = key;
      if (p_ == end_ || *p_++ != ':' || !value(depth)) return false;
      if (p_ == end_) return false;
      if (*p_ == '}') return ++p_, true;
      if (*p_++ != ',') return false;
    }
  }

  bool array(size_t depth) {
    ++p_;
    if (p_ != end_ && *p_ == ']') return ++p_, true;
    for (;;) {
      if (!value(depth) || p_ == end_) return false;
      if (*p_ == ']') return ++p_, true;
      if (*p_++ != ',') return false;
    }
  }

  // The writer escapes '"', '\\', the five short control escapes, and every
  // other byte below 0x20 as \u00xx in lower-case hex; all else is raw.
  bool string(std::string_view& raw, bool& escaped) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    while (p_ != end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        raw = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      ++p_;
      if (c != '\\') continue;
      escaped = true;
      if (p_ == end_) return false;
      switch (*p_) {
        case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
          ++p_;
          break;
        case 'u': {
          if (end_ - p_ < 5 || p_[1] != '0' || p_[2] != '0' || !lower_hex(p_[3]) || !lower_hex(p_[4])) return false;
          const int code = hex_value(p_[3]) * 16 + hex_value(p_[4]);
          if (code >= 0x20 || code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t')
            return false;
          p_ += 5;
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Integers in plain digits within 64 bits (a larger one reads as a double);
  // any other number exactly as the writer prints the double it reads as.
  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_ == '0') ++p_;
    else while (p_ != end_ && digit(*p_)) ++p_;
    const std::string_view integral(digits, static_cast<size_t>(p_ - digits));
    bool fraction = false;
    if (p_ != end_ && *p_ == '.') {
      fraction = true;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      fraction = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (!fraction) {
      if (negative) return integral != "0" && at_most(integral, "9223372036854775808");
      return at_most(integral, "18446744073709551615");
    }
    double d;
    auto [end, ec] = std::from_chars(start, p_, d);
    if (ec != std::errc() || end != p_) return false;
    // The writer prints a double with this routine (the serializer's own
    // dump_float); the unit tests and the claim-value fuzz target hold the
    // two to the same output.
    char printed[64];
    const char* printed_end = nlohmann::detail::to_chars(printed, printed + sizeof printed, d);
    const size_t n = static_cast<size_t>(printed_end - printed);
    return n == static_cast<size_t>(p_ - start) && std::memcmp(printed, start, n) == 0;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

zorlet_core::errors::Result<std::string> stored_payload_text(const zorlet_core::json::Json& data) {
  // Refused here so that every stored claim can be read back.
  if (zorlet_core::claim_rules::nests_deeper_than(data, kMaxJsonDepth))
    return zorlet_core::errors::fail("serialize claim",
                                     "payload data nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  return zorlet_core::json::to_text(data);
}

bool text_nests_deeper_than(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

bool in_stored_form(std::string_view text) { return StoredForm(text).whole(); }

}  // namespace zorlet_store::backend::lmdb::codec
