// The claim record, stored zstd-compressed in `claims` under the claim's seq
// (envelope: claim_zstd.h). Record encoding as in codec.h:
//
//   claim       := claim_id content_id entity_ref predicate_ref entity_ref
//                  confidence:f64 provenance embedding:optional<list<f64>>
//                  payload:optional<(schema_ref json)> timestamp:i64
//                  status:enum namespace expires_at:i64
//   entity_ref  := id entity_type display_name external_ids:map<string,string>
//   predicate_ref := id predicate_type
//   provenance  := source_type source_id method:optional<string> chain:list<string>
//                  model_version organization project agent_id source_version
//                  (each optional<string>) labels:map<string,string>
//   json        := string    (payload data in its stored form, payload_text.h)
//
// Older layouts, read after the current one fails, in this order:
//
//   legacy_provenance := source_type source_id method chain model_version organization
//   legacy_prov_claim := claim with legacy_provenance in place of provenance
//   legacy_claim      := legacy_prov_claim without namespace and expires_at
//
// Bytes after the last field are ignored. One walk (`walk_claim`, below) reads
// this layout for every reader: the owned claim, the counter fields and the
// view are sinks it feeds (claim_record.cpp), so they accept exactly the same
// values by construction. The writer is `put_claim` in claim_record.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/lmdb/codec.h"
#include "backend/lmdb/payload_text.h"
#include "backend/lmdb/record_io.h"

namespace zorlet_store::backend::lmdb::codec::record {

using io::Reader;
using zorlet_core::types::ClaimStatus;

// The layouts a stored record is read in, newest first.
enum class Layout : uint8_t { kCurrent, kLegacyProv, kLegacy };
inline constexpr Layout kLayoutsNewestFirst[] = {Layout::kCurrent, Layout::kLegacyProv, Layout::kLegacy};

// The fields a sink is handed, by kind.
enum class Text : uint8_t {
  ClaimId, ContentId, SubjectId, SubjectType, SubjectName, PredicateId, PredicateType,
  ObjectId, ObjectType, ObjectName, SourceType, SourceId, Namespace,
};
enum class OptText : uint8_t { Method, ModelVersion, Organization, Project, AgentId, SourceVersion };
enum class Pairs : uint8_t { SubjectExternalIds, ObjectExternalIds, Labels };

// A sink takes every field as the walk reads and checks it:
//   text(Text, view)                 opt_text(OptText, optional view)
//   chain(start, n), chain_item(view) per element
//   pair(Pairs, key, value) per pair, then pairs(Pairs, start, n, ascending)
//   confidence(f64)   embedding(little-endian f64s, n)
//   payload(reader, schema_ref, text, parsed) -> bool; `parsed` is the data
//     when the walk parsed the text (not in the stored form, or the sink's
//     kBuildsData asks for the data), else null
//   timestamp(i64)   status(ClaimStatus)   expires_at(i64)
// Every view is into the record the walk reads.

template <class Sink>
bool walk_text(Reader& r, Sink& s, Text field) {
  std::string_view v;
  if (!r.view(v)) return false;
  s.text(field, v);
  return true;
}

template <class Sink>
bool walk_opt_text(Reader& r, Sink& s, OptText field) {
  bool present = false;
  if (!r.tag(present)) return false;
  std::optional<std::string_view> v;
  if (present && !r.view(v.emplace())) return false;
  s.opt_text(field, v);
  return true;
}

template <class Sink>
bool walk_chain(Reader& r, Sink& s) {
  uint64_t n;
  if (!r.count(n, io::kMinString)) return false;
  s.chain(r.pos(), n);
  for (uint64_t i = 0; i < n; ++i) {
    std::string_view v;
    if (!r.view(v)) return false;
    s.chain_item(v);
  }
  return true;
}

template <class Sink>
bool walk_pairs(Reader& r, Sink& s, Pairs field) {
  uint64_t n;
  if (!r.count(n, io::kMinStringPair)) return false;
  const char* start = r.pos();
  bool ascending = true;
  std::string_view previous;
  for (uint64_t i = 0; i < n; ++i) {
    std::string_view k, v;
    if (!r.view(k) || !r.view(v)) return false;
    if (i > 0 && !(previous < k)) ascending = false;
    previous = k;
    s.pair(field, k, v);
  }
  s.pairs(field, start, n, ascending);
  return true;
}

template <class Sink>
bool walk_entity_ref(Reader& r, Sink& s, Text id, Text type, Text name, Pairs external_ids) {
  return walk_text(r, s, id) && walk_text(r, s, type) && walk_text(r, s, name) && walk_pairs(r, s, external_ids);
}

template <class Sink>
bool walk_provenance(Reader& r, Sink& s, Layout layout) {
  if (!(walk_text(r, s, Text::SourceType) && walk_text(r, s, Text::SourceId) &&
        walk_opt_text(r, s, OptText::Method) && walk_chain(r, s) && walk_opt_text(r, s, OptText::ModelVersion) &&
        walk_opt_text(r, s, OptText::Organization)))
    return false;
  // Older provenance stops here; its missing fields stay absent or empty.
  if (layout != Layout::kCurrent) return true;
  return walk_opt_text(r, s, OptText::Project) && walk_opt_text(r, s, OptText::AgentId) &&
         walk_opt_text(r, s, OptText::SourceVersion) && walk_pairs(r, s, Pairs::Labels);
}

template <class Sink>
bool walk_embedding(Reader& r, Sink& s) {
  bool present = false;
  if (!r.tag(present)) return false;
  if (!present) return true;
  uint64_t n;
  if (!r.count(n, 8)) return false;
  const char* values = r.pos();
  if (!r.skip(static_cast<size_t>(n) * 8)) return false;
  s.embedding(values, n);
  return true;
}

// Text in the stored form is handed on as it is; any other text is parsed
// (and so checked) here, and the data handed on with it.
template <class Sink>
bool walk_payload(Reader& r, Sink& s) {
  bool present = false;
  if (!r.tag(present)) return false;
  if (!present) return true;
  std::string_view schema_ref, text;
  if (!r.view(schema_ref) || !r.view(text)) return false;
  if (text_nests_deeper_than(text, kMaxJsonDepth))
    return r.fail("payload data nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  // A sink that builds the data parses it anyway: the stored-form test would
  // only add to its cost (the text it vouches for parses all the same).
  if (!Sink::kBuildsData && in_stored_form(text)) return s.payload(r, schema_ref, text, nullptr);
  auto parsed = zorlet_core::json::parse(text);
  if (!parsed) return r.fail("payload data is not valid JSON: " + parsed.error());
  return s.payload(r, schema_ref, text, &*parsed);
}

template <class Sink>
bool walk_status(Reader& r, Sink& s) {
  uint32_t code;
  if (!r.u32(code)) return false;
  auto status = zorlet_core::types::status_from_code(code);
  if (!status) return r.fail("invalid ClaimStatus value " + std::to_string(code) + ", expected 0 to 6");
  s.status(*status);
  return true;
}

template <class Sink>
bool walk_claim(Reader& r, Layout layout, Sink& s) {
  double confidence;
  int64_t timestamp, expires_at;
  if (!(walk_text(r, s, Text::ClaimId) && walk_text(r, s, Text::ContentId) &&
        walk_entity_ref(r, s, Text::SubjectId, Text::SubjectType, Text::SubjectName, Pairs::SubjectExternalIds) &&
        walk_text(r, s, Text::PredicateId) && walk_text(r, s, Text::PredicateType) &&
        walk_entity_ref(r, s, Text::ObjectId, Text::ObjectType, Text::ObjectName, Pairs::ObjectExternalIds) &&
        r.f64(confidence)))
    return false;
  s.confidence(confidence);
  if (!(walk_provenance(r, s, layout) && walk_embedding(r, s) && walk_payload(r, s) && r.i64(timestamp)))
    return false;
  s.timestamp(timestamp);
  if (!walk_status(r, s)) return false;
  if (layout == Layout::kLegacy) return true;
  if (!(walk_text(r, s, Text::Namespace) && r.i64(expires_at))) return false;
  s.expires_at(expires_at);
  return true;
}

// A stored record read in the layouts in their fixed order, each from the
// start into a fresh sink made from `args`; the error is the last layout's.
template <class Sink, class... Args>
Decoded<Sink> read_record(std::string_view record, Args&... args) {
  std::string error;
  for (Layout layout : kLayoutsNewestFirst) {
    Sink sink(args...);
    Reader r(record);
    if (walk_claim(r, layout, sink)) return sink;
    error = r.take_error();
  }
  return std::unexpected(std::move(error));
}

}  // namespace zorlet_store::backend::lmdb::codec::record
