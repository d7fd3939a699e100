// The claim record: its writer, and the three sinks of the one walk that
// reads it (the byte layout and the walk are in claim_record.h).
#include <optional>
#include <utility>

#include "backend/lmdb/claim_record.h"
#include "backend/lmdb/claim_zstd.h"

namespace zorlet_store::backend::lmdb::codec {

namespace {

using namespace record;  // the walk, its layouts and field kinds
using zorlet_core::errors::fail;
using zorlet_core::json::Json;
using zorlet_core::types::ClaimStatus;
using zorlet_core::types::EntityRef;
using zorlet_core::types::Provenance;

// ---------------------------------------------------------------- writing

template <class Out>
void put_entity_ref(Out& o, const EntityRef& e) {
  // Field order here must match walk_entity_ref in claim_record.h: id, type, name, then the
  // external-id map. Changing one side alone makes every record fail the current-layout walk.
  o.str(e.id);
  o.str(e.entity_type);
  o.str(e.display_name);
  io::put_string_map(o, e.external_ids);
}

// Writes the current provenance layout. The four optionals after organization, and the labels, are
// exactly what the two legacy layouts lack.
template <class Out>
void put_provenance(Out& o, const Provenance& p) {
  o.str(p.source_type);
  o.str(p.source_id);
  io::put_opt_str(o, p.method);
  io::put_list(o, p.chain);
  io::put_opt_str(o, p.model_version);
  io::put_opt_str(o, p.organization);
  io::put_opt_str(o, p.project);
  io::put_opt_str(o, p.agent_id);
  io::put_opt_str(o, p.source_version);
  io::put_string_map(o, p.labels);
}

// `payload_text` is the stored form of the payload data, made once by the
// caller so that both passes see the same bytes.
template <class Out>
void put_claim(Out& o, const Claim& c, std::string_view payload_text) {
  // Runs twice over the same fields: once with io::Sizer to measure the record, once with the
  // encoder inside io::encode_with to build it. The field order mirrors walk_claim field for
  // field, so a change here needs the same change there and in the layout comment in
  // claim_record.h.
  o.str(c.claim_id);
  o.str(c.content_id);
  put_entity_ref(o, c.subject);
  o.str(c.predicate.id);
  o.str(c.predicate.predicate_type);
  put_entity_ref(o, c.object);
  o.f64(c.confidence);
  put_provenance(o, c.provenance);
  // The embedding is written as a presence byte, a u64 count, then n f64 values. walk_embedding
  // checks the count against 8 bytes per element and hands the sink a pointer to the raw values.
  if (c.embedding) {
    o.u8(1);
    o.u64(c.embedding->size());
    for (double x : *c.embedding) o.f64(x);
  } else {
    o.u8(0);
  }
  // The caller's payload_text is written as given, not re-made from payload->data, so the
  // measuring and writing passes put out identical bytes.
  if (c.payload) {
    o.u8(1);
    o.str(c.payload->schema_ref);
    o.str(payload_text);
  } else {
    o.u8(0);
  }
  o.i64(c.timestamp);
  // Stored as a u32 code. On reading, walk_status fails on any code that status_from_code does not
  // map.
  o.u32(static_cast<uint32_t>(c.status));
  o.str(c.ns);
  o.i64(c.expires_at);
}

// ---------------------------------------------------------------- the sinks

// Nothing by default: a sink overrides what it keeps.
struct IgnoringSink {
  // false lets walk_payload pass text already in the stored form without parsing it, handing the
  // sink a null `parsed`.
  static constexpr bool kBuildsData = false;
  void text(Text, std::string_view) {}
  void opt_text(OptText, const std::optional<std::string_view>&) {}
  void chain(const char*, uint64_t) {}
  void chain_item(std::string_view) {}
  void pair(Pairs, std::string_view, std::string_view) {}
  void pairs(Pairs, const char*, uint64_t, bool) {}
  void confidence(double) {}
  void embedding(const char*, uint64_t) {}
  // The return value becomes walk_payload's result, so returning false would end the walk as a
  // failure.
  bool payload(Reader&, std::string_view, std::string_view, Json*) { return true; }
  void timestamp(int64_t) {}
  void status(ClaimStatus) {}
  void expires_at(int64_t) {}
};

// The owned claim.
struct ClaimSink : IgnoringSink {
  // true makes walk_payload parse every payload, so `parsed` is never null in this sink's
  // payload().
  static constexpr bool kBuildsData = true;
  Claim c;

  // Namespace breaks out of the switch to the final return, so every enumerator yields a
  // reference.
  std::string& slot(Text f) {
    switch (f) {
      case Text::ClaimId: return c.claim_id;
      case Text::ContentId: return c.content_id;
      case Text::SubjectId: return c.subject.id;
      case Text::SubjectType: return c.subject.entity_type;
      case Text::SubjectName: return c.subject.display_name;
      case Text::PredicateId: return c.predicate.id;
      case Text::PredicateType: return c.predicate.predicate_type;
      case Text::ObjectId: return c.object.id;
      case Text::ObjectType: return c.object.entity_type;
      case Text::ObjectName: return c.object.display_name;
      case Text::SourceType: return c.provenance.source_type;
      case Text::SourceId: return c.provenance.source_id;
      case Text::Namespace: break;
    }
    return c.ns;
  }
  std::optional<std::string>& slot(OptText f) {
    Provenance& p = c.provenance;
    switch (f) {
      case OptText::Method: return p.method;
      case OptText::ModelVersion: return p.model_version;
      case OptText::Organization: return p.organization;
      case OptText::Project: return p.project;
      case OptText::AgentId: return p.agent_id;
      case OptText::SourceVersion: break;
    }
    return p.source_version;
  }
  // Any Pairs other than the two external-id kinds lands in the provenance labels.
  zorlet_core::types::StringMap& slot(Pairs f) {
    return f == Pairs::SubjectExternalIds  ? c.subject.external_ids
           : f == Pairs::ObjectExternalIds ? c.object.external_ids
                                           : c.provenance.labels;
  }

  void text(Text f, std::string_view v) { slot(f).assign(v); }
  void opt_text(OptText f, const std::optional<std::string_view>& v) {
    // An absent value leaves the slot as the fresh Claim left it. That is how fields missing from
    // legacy layouts stay absent.
    if (v) slot(f).emplace(*v);
  }
  void chain(const char*, uint64_t n) { c.provenance.chain.reserve(n); }
  void chain_item(std::string_view v) { c.provenance.chain.emplace_back(v); }
  // insert_or_assign means a key that repeats in the record keeps its last value.
  void pair(Pairs f, std::string_view k, std::string_view v) { slot(f).insert_or_assign(std::string(k), std::string(v)); }
  void confidence(double v) { c.confidence = v; }
  // `values` points into the record and may be unaligned, so each f64 is copied out byte-wise and
  // converted from little-endian. For example, element 2 is read from values + 16.
  void embedding(const char* values, uint64_t n) {
    auto& out = c.embedding.emplace(n);
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t bits;
      std::memcpy(&bits, values + 8 * i, 8);
      out[i] = std::bit_cast<double>(io::to_le(bits));
    }
  }
  bool payload(Reader&, std::string_view schema_ref, std::string_view, Json* parsed) {
    auto& p = c.payload.emplace();
    p.schema_ref.assign(schema_ref);
    p.data = std::move(*parsed);  // kBuildsData: always parsed by the walk
    return true;
  }
  void timestamp(int64_t v) { c.timestamp = v; }
  void status(ClaimStatus v) { c.status = v; }
  void expires_at(int64_t v) { c.expires_at = v; }
};

// The counter fields: views of ten texts and the confidence.
struct FieldsSink : IgnoringSink {
  // The views point into the record body the walk read, so they stay valid only as long as that
  // body does.
  CounterFields f;

  // Content id, subject and object names are not counter fields and fall to the default case.
  void text(Text field, std::string_view v) {
    switch (field) {
      case Text::ClaimId: f.claim_id = v; break;
      case Text::SubjectId: f.subject_id = v; break;
      case Text::SubjectType: f.subject_type = v; break;
      case Text::PredicateId: f.predicate_id = v; break;
      case Text::PredicateType: f.predicate_type = v; break;
      case Text::ObjectId: f.object_id = v; break;
      case Text::ObjectType: f.object_type = v; break;
      case Text::SourceType: f.source_type = v; break;
      case Text::SourceId: f.source_id = v; break;
      case Text::Namespace: f.ns = v; break;
      default: break;
    }
  }
  void confidence(double v) { f.confidence = v; }
};

// The counter fields, noting what the writer would write differently.
struct WrittenFieldsSink : FieldsSink {
  // Both start true and are only ever and-ed. One unsorted map, or one payload that was not in the
  // stored form, clears the flag for the whole claim.
  bool ascending = true;
  bool stored_form = true;
  // walk_pairs calls this after all n pairs have been read, with the order test already made over
  // every key.
  void pairs(Pairs, const char*, uint64_t, bool in_order) { ascending = ascending && in_order; }
  bool payload(Reader&, std::string_view, std::string_view, Json* parsed) {
    // Inherits kBuildsData false, so `parsed` is null exactly when the payload text was in the
    // stored form. A claim without a payload never reaches here and keeps the flag true.
    stored_form = stored_form && parsed == nullptr;
    return true;
  }
};

// The view: texts as views, lists and maps at their encoded positions.
struct ViewSink : IgnoringSink {
  // The views are into the arena copy that view_claim hands to the walk.
  backend::ClaimView v;
  Json data;  // the parsed payload data, when the stored text was not in the stored form
  bool rewrite = false;

  void text(Text f, std::string_view s) {
    switch (f) {
      case Text::ClaimId: v.claim_id = s; break;
      case Text::ContentId: v.content_id = s; break;
      case Text::SubjectId: v.subject.id = s; break;
      case Text::SubjectType: v.subject.entity_type = s; break;
      case Text::SubjectName: v.subject.display_name = s; break;
      case Text::PredicateId: v.predicate_id = s; break;
      case Text::PredicateType: v.predicate_type = s; break;
      case Text::ObjectId: v.object.id = s; break;
      case Text::ObjectType: v.object.entity_type = s; break;
      case Text::ObjectName: v.object.display_name = s; break;
      case Text::SourceType: v.source_type = s; break;
      case Text::SourceId: v.source_id = s; break;
      case Text::Namespace: v.ns = s; break;
    }
  }
  void opt_text(OptText f, const std::optional<std::string_view>& s) {
    switch (f) {
      case OptText::Method: v.method = s; break;
      case OptText::ModelVersion: v.model_version = s; break;
      case OptText::Organization: v.organization = s; break;
      case OptText::Project: v.project = s; break;
      case OptText::AgentId: v.agent_id = s; break;
      case OptText::SourceVersion: v.source_version = s; break;
    }
  }
  // The chain is kept as its encoded start and element count, not as separate views.
  void chain(const char* start, uint64_t n) { v.chain = backend::TextListView(start, n); }
  void pairs(Pairs f, const char* start, uint64_t n, bool ascending) {
    backend::TextMapView m(start, n, ascending);
    if (f == Pairs::SubjectExternalIds) v.subject.external_ids = m;
    else if (f == Pairs::ObjectExternalIds) v.object.external_ids = m;
    else v.labels = m;
  }
  void confidence(double c) { v.confidence = c; }
  bool payload(Reader&, std::string_view schema_ref, std::string_view text, Json* parsed) {
    v.has_payload = true;
    v.schema_ref = schema_ref;
    // This is the record's own text. view_claim replaces it when `rewrite` is set.
    v.data_json = text;
    if (parsed) {
      data = std::move(*parsed);
      rewrite = true;
    }
    return true;
  }
  void timestamp(int64_t t) { v.timestamp = t; }
  void status(ClaimStatus s) { v.status = s; }
  void expires_at(int64_t e) { v.expires_at = e; }
};

// Exactly kMaxClaimRecordBytes is accepted. One byte more fails, and the message gives both sizes.
Result<void> within_limit(size_t record_bytes) {
  if (record_bytes <= kMaxClaimRecordBytes) return {};
  return fail("serialize claim", "encoded claim of " + std::to_string(record_bytes) + " bytes exceeds the limit of " +
                                     std::to_string(kMaxClaimRecordBytes) + " bytes");
}

}  // namespace

// ---------------------------------------------------------------- claims

Result<std::string> checked_payload_text(const Claim& claim) {
  // Without a payload the text stays empty, and put_claim never writes it.
  std::string text;
  if (claim.payload) {
    auto stored = stored_payload_text(claim.payload->data);
    if (!stored) return fail(stored.error());
    text = std::move(*stored);
  }
  // The Sizer counts what put_claim would write without building the record, so the limit is
  // checked before any bytes are made. The returned text is meant for encode_checked_record(claim,
  // text).
  io::Sizer sizer;
  put_claim(sizer, claim, text);
  if (auto r = within_limit(sizer.size()); !r) return fail(r.error());
  return text;
}

// Uses json::to_text rather than stored_payload_text and applies no size limit. On reading,
// walk_payload parses any text that is not in the stored form.
std::string encode_claim_record(const Claim& claim) {
  std::string text = claim.payload ? zorlet_core::json::to_text(claim.payload->data) : std::string();
  return io::encode_with([&](auto& o) { put_claim(o, claim, text); });
}

// Tries only the current layout, unlike read_record, and returns the reader's own error.
Decoded<Claim> decode_claim_record(std::string_view bytes) {
  Reader r(bytes);
  ClaimSink sink;
  if (!walk_claim(r, Layout::kCurrent, sink)) return std::unexpected(r.take_error());
  return std::move(sink.c);
}

// Builds the whole record, then measures it. An over-limit record is dropped and only the error is
// returned.
Result<std::string> encode_checked_record(const Claim& claim, std::string_view payload_text) {
  std::string record = io::encode_with([&](auto& o) { put_claim(o, claim, payload_text); });
  if (auto r = within_limit(record.size()); !r) return fail(r.error());
  return record;
}

Result<std::string> encode_checked_record(const Claim& claim) {
  if (!claim.payload) return encode_checked_record(claim, {});
  auto text = stored_payload_text(claim.payload->data);
  if (!text) return fail(text.error());
  return encode_checked_record(claim, *text);
}

// Fails before compressing if the payload cannot be put in the stored form or the record exceeds
// the limit.
Result<std::string> encode_claim_value(const Claim& claim) {
  auto record = encode_checked_record(claim);
  if (!record) return fail(record.error());
  return compress_claim_record(*record);
}

// claim_record_in sets `inflated` when it decompressed the value into the reused claim buffer. The
// "legacy fallback" error is the last layout's, after read_record has tried all three.
Result<Claim> decompress_claim(std::string_view value) {
  bool inflated;
  auto body = claim_record_in(value, inflated);
  if (!body) return fail(body.error());
  auto claim = read_record<ClaimSink>(*body);
  // Released only after reading, because `body` points into that buffer. ClaimSink has by then
  // copied every text into owned strings.
  if (inflated) release_claim_buffer();
  if (!claim) return fail("deserialize claim (legacy fallback)", claim.error());
  return std::move(claim->c);
}

// The buffer is not released here, since the returned views may point into it.
Result<CounterFields> counter_fields(std::string_view value) {
  bool inflated;
  auto body = claim_record_in(value, inflated);
  if (!body) return fail(body.error());
  auto fields = read_record<FieldsSink>(*body);
  if (!fields) return fail("deserialize claim (legacy fallback)", fields.error());
  return fields->f;
}

// as_written needs all of these: a compressed value, a current-layout walk that used every byte,
// all maps ascending, a payload in the stored form, and a single checksummed frame. Trailing
// bytes, which readers ignore, therefore clear it.
Result<CounterFields> counter_fields(std::string_view value, bool& as_written) {
  as_written = false;
  bool inflated;
  auto body = claim_record_in(value, inflated);
  if (!body) return fail(body.error());
  WrittenFieldsSink sink;
  Reader r(*body);
  if (walk_claim(r, Layout::kCurrent, sink)) {
    as_written = inflated && r.pos() == body->data() + body->size() && sink.ascending && sink.stored_form &&
                 single_checksummed_frame(value);
    return sink.f;
  }
  // read_record starts again from the current layout, so a record in an older layout is walked in
  // the current one twice.
  return counter_fields(value);  // an older layout: the readers' order of attempts
}

// The body is copied into the arena first, so the views outlive the claim buffer, which is
// released right after. The mark lets a failed read undo that copy.
Result<backend::ClaimView> view_claim(std::string_view value, backend::ByteArena& arena) {
  bool inflated;
  auto body = claim_record_in(value, inflated);
  if (!body) return fail(body.error());
  const backend::ByteArena::Mark mark = arena.mark();
  std::string_view kept = arena.keep(*body);
  if (inflated) release_claim_buffer();
  auto claim = read_record<ViewSink>(kept);
  if (!claim) {
    arena.rewind(mark);
    return fail("deserialize claim (legacy fallback)", claim.error());
  }
  // Text not in the stored form (an older writer's) is shown as it is shown
  // after parsing: rewritten.
  if (claim->rewrite) claim->v.data_json = arena.keep(zorlet_core::json::to_text(claim->data));
  // Every view in the result points into the arena past `mark`, so it is valid until the arena is
  // rewound to or before that mark.
  return claim->v;
}

}  // namespace zorlet_store::backend::lmdb::codec
