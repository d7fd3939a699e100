// Stored value encodings of the persistent store: the declarations every
// caller uses. The code lives by concern in claim_record.{h,cpp} (the claim
// record and its one walk), claim_zstd.{h,cpp} (the stored value's
// envelope), payload_text.{h,cpp} and small_records.cpp (everything else).
//
// Record encoding (every structured record):
//
//   u64 / i64   := 8 bytes little-endian (two's complement for i64)
//   f64         := IEEE-754 binary64, 8 bytes little-endian
//   enum        := variant number as u32le (only ClaimStatus occurs)
//   string      := len:u64le bytes[len]            (UTF-8, no terminator)
//   optional<T> := 0x00 | 0x01 T
//   list<T>     := count:u64le T*
//   set<string> := count:u64le string*
//   map<K,V>    := count:u64le (K V)*
//   json        := string                          (compact text, sorted keys)
//
// Records are their fields in declaration order, nested records inline, with
// no header or padding. Bytes after the last field are ignored.
//
// The claim record and its older layouts are described atop claim_record.h,
// the envelope of a stored claim value (0x01 zstd frame) atop claim_zstd.h,
// and the stored form of payload JSON in payload_text.h.
//
// Claim summary, stored uncompressed in `claim_summaries` under the claim's seq:
//
//   summary := claim_id namespace subject_id subject_type object_id
//              object_type predicate_id source_id confidence:f64
//
// 72 bytes of fixed fields plus the eight string lengths.
//
//   entity_data := id entity_type display_name external_ids created_at:i64
//   aliases     := parent:map<string,string> rank:map<string,u64> groups:map<string,set<string>>
//   metadata    := vocabularies:map<string,vocabulary> predicate_constraints:map<string,string>
//                  payload_schemas:map<string,string>
//   vocabulary  := entity_types:list<string> predicate_types:list<string> source_types:list<string>
//
// Plain values: seq and plain counters are u64 big-endian (so byte order is
// numeric order); confidence counters are count:u64le sum:f64le (16 bytes);
// timestamp keys are i64 big-endian two's complement with no sign flip.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/lmdb/claim_zstd.h"
#include "claim_view.h"
#include "metadata.h"
#include "union_find.h"
#include "utf8.h"
#include "zorlet_core/errors.h"
#include "zorlet_core/types.h"

namespace zorlet_store::backend::lmdb::codec {

using zorlet_core::errors::Result;
using zorlet_core::types::Claim;
using zorlet_core::types::EntityData;

// Decode errors are plain texts; callers wrap them with their context phrase.
template <class T>
using Decoded = std::expected<T, std::string>;

struct ClaimSummary {
  std::string claim_id;
  std::string ns;
  std::string subject_id;
  std::string subject_type;
  std::string object_id;
  std::string object_type;
  std::string predicate_id;
  std::string source_id;
  double confidence = 0.0;
  bool operator==(const ClaimSummary&) const = default;
};

// Claims.
std::string encode_claim_record(const Claim& claim);  // uncompressed record bytes
Decoded<Claim> decode_claim_record(std::string_view bytes);
Result<std::string> encode_claim_value(const Claim& claim);  // 0x01 + zstd(record); "zstd compress"
// The two steps of encode_claim_value, for a writer that checks every claim
// before it compresses any: the record, or why it cannot be stored
// ("serialize claim"); then its stored value ("zstd compress").
Result<std::string> encode_checked_record(const Claim& claim);
// A writer that checks every claim before it encodes any can split the
// first step: `checked_payload_text` refuses what encode_checked_record
// would refuse, with the same error ("serialize claim"), without building
// the record, and answers the payload's stored text (empty without a
// payload), which the later encode takes instead of making it again.
Result<std::string> checked_payload_text(const Claim& claim);
Result<std::string> encode_checked_record(const Claim& claim, std::string_view payload_text);
Result<std::string> compress_claim_record(std::string_view record);
// The same into `buffer`, whose space is reused from call to call; the view
// is into `buffer`.
Result<std::string_view> compress_claim_record(std::string_view record, std::string& buffer);
Result<Claim> decompress_claim(std::string_view value);       // contexts per layout fallback

// A stored claim value read exactly as decompress_claim reads it (one walk
// of the record with another sink, so the same values are refused), as views
// into a copy of its record kept in `arena`. The payload data is shown as the
// compact text a decoded claim's data gives: the stored text itself when it
// is in the stored form, else its rewrite, kept there too. Nothing is kept
// when the value is refused.
Result<backend::ClaimView> view_claim(std::string_view value, backend::ByteArena& arena);

ClaimSummary summary_of(const Claim& claim);
std::string encode_summary(const ClaimSummary& summary);

// The fields of a claim that the counter tables and its summary need, as
// views into the inflated record. The rebuild reads a million of these, so
// nothing is allocated for them and the payload is checked, not built.
struct CounterFields {
  std::string_view claim_id, ns, subject_id, subject_type, object_id, object_type, predicate_id, predicate_type,
      source_type, source_id;
  double confidence = 0.0;
};
// A stored claim value read as decompress_claim reads it (the same walk, so
// exactly the values it accepts; payload text in the stored form is not
// parsed). The views are valid until the next claim read on this thread;
// call `release_claim_buffer` (claim_zstd.h) once they are no longer needed.
Result<CounterFields> counter_fields(std::string_view value);
// The same, also answering in `as_written` whether `value` is byte for byte
// what the writer makes of the claim it holds: one checksummed frame of the
// current layout with nothing after its last field, maps in key order and
// payload text in the stored form. Such a value can be copied into another
// store as it is; any other is decoded and written again.
Result<CounterFields> counter_fields(std::string_view value, bool& as_written);
std::string encode_summary(const CounterFields& fields);  // byte for byte encode_summary(summary_of(claim))
Decoded<ClaimSummary> decode_summary(std::string_view bytes);
// A summary read in place: its fields set in `out` as views into `bytes`
// (the other fields untouched); false, and `out` unspecified, for a summary
// decode_summary refuses.
bool view_summary(std::string_view bytes, backend::ClaimView& out);

std::string encode_entity(const EntityData& entity);
Decoded<EntityData> decode_entity(std::string_view bytes);

std::string encode_aliases(const union_find::UnionFind& aliases);
Decoded<union_find::UnionFind> decode_aliases(std::string_view bytes);

std::string encode_metadata(const metadata::MetadataStore& metadata);
Decoded<metadata::MetadataStore> decode_metadata(std::string_view bytes);

// Plain values.
std::array<char, 8> seq_key(uint64_t seq);                  // u64 big-endian
std::optional<uint64_t> read_seq(std::string_view bytes);   // needs >= 8 bytes; first 8 read
std::array<char, 8> timestamp_key(int64_t timestamp);        // i64 big-endian
inline std::string_view view(const std::array<char, 8>& a) { return {a.data(), a.size()}; }

std::array<char, 8> encode_count(uint64_t count);            // plain counter, big-endian
std::optional<uint64_t> decode_count(std::string_view bytes);  // < 8 bytes: absent

struct ConfCounter {
  uint64_t count = 0;
  double sum = 0.0;
};
std::array<char, 16> encode_conf(const ConfCounter& c);       // count:u64le sum:f64le
std::optional<ConfCounter> decode_conf(std::string_view bytes);  // < 16 bytes: absent
inline std::string_view view(const std::array<char, 16>& a) { return {a.data(), a.size()}; }

std::array<char, 8> encode_u64_le(uint64_t v);                // "next_seq"
std::array<char, 4> encode_u32_le(uint32_t v);                // "schema_version"

// The UTF-8 helpers (utf8.h), under the names the record code uses.
using utf8::cut_utf8;
using utf8::valid_utf8;

inline constexpr char kSep = '\x1f';
// Text parts joined by 0x1F.
std::string composite(std::string_view a, std::string_view b);
std::string composite(std::string_view a, std::string_view b, std::string_view c);

// encode_summary(fields) appended to `out`, with no string of its own;
// answers the length appended.
size_t append_summary(std::string& out, const CounterFields& fields);

}  // namespace zorlet_store::backend::lmdb::codec
