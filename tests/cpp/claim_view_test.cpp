// Claims read in place must show exactly what the decoded claim shows: every
// stored record is read both ways (view_claim, and decompress_claim then
// view_of) and the two views are compared field by field, maps and lists as
// walked, the payload as its text.
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "backend/lmdb/codec.h"
#include "claim_view.h"
#include "record_bytes.h"

namespace {

namespace codec = zorlet_store::backend::lmdb::codec;
using zorlet_core::types::Claim;
using zorlet_core::types::ClaimStatus;
using zorlet_core::types::Payload;
using zorlet_store::backend::ByteArena;
using zorlet_store::backend::ClaimBatch;
using zorlet_store::backend::ClaimView;
using zorlet_store::backend::OptTextView;
using zorlet_store::backend::TextMapView;

using zorlet_test::Bytes;

// Turns a raw record into a stored value: tag byte 1 followed by one zstd frame of the record.
std::string zstd_value(std::string_view record) { return "\x01" + zorlet_test::zstd_frame(record); }

// A record of the current layout with the given maps written as they are
// (order and repeats included) and the given payload text.
std::string record_with(const std::vector<std::pair<std::string, std::string>>& external_ids,
                        const std::vector<std::pair<std::string, std::string>>& labels, const char* payload_text) {
  Bytes b;
  b.str("c1").str("k");
  b.str("a").str("gene").str("A").u64(external_ids.size());
  for (const auto& [k, v] : external_ids) b.str(k).str(v);
  b.str("p").str("t");
  b.str("b").str("gene").str("").u64(0);
  b.f64(0.5);
  // Provenance in order: source type, source id, method, a chain of two equal entries, model
  // version, absent organization, present but empty project, absent agent id, source version. The
  // empty project checks that present-empty and absent stay distinct in the view.
  b.str("paper").str("s").some("m").u64(2).str("x").str("x").some("mv").none().some("").none().some("sv");
  b.u64(labels.size());
  for (const auto& [k, v] : labels) b.str(k).str(v);
  b.u8(1).u64(1).f64(2.5);  // embedding
  // Without payload text, a single absent tag replaces the tag, schema and text.
  if (payload_text) b.u8(1).str("schema/1").str(payload_text);
  else b.none();
  // Timestamp 9, status 4, namespace "ns" and expiry 123 close the record.
  b.u64(9).u32(4).str("ns").u64(123);
  return b.b;
}

// Writes the six-field provenance that has no project, agent id, source version or labels. The
// namespace and expiry are appended only when with_namespace is set, so false gives the shortest
// layout.
std::string legacy_prov_record(bool with_namespace) {
  Bytes b;
  b.str("c2").str("k");
  b.str("a").str("gene").str("").u64(0);
  b.str("p").str("t");
  b.str("b").str("gene").str("").u64(1).str("z").str("1");
  b.f64(0.25);
  b.str("paper").str("s").some("m").u64(1).str("x").some("mv").some("o");  // six-field provenance
  b.none().u8(1).str("s").str("[1,2.0,\"\\u00e9\"]");
  b.u64(7).u32(1);
  if (with_namespace) b.str("ns9").u64(99);
  return b.b;
}

// Fills every field kind: a non-ASCII id and label key, an empty chain entry, an empty but present
// project. The payload holds 1e300, -0.0 and an escaped character, whose text forms are easy to
// get wrong.
Claim full_claim() {
  Claim c;
  c.claim_id = "claim-\xc3\xa9";
  c.content_id = "content";
  c.subject = {"TP53", "gene", "Tumour protein", {{"hgnc", "11998"}, {"uniprot", "P04637"}}};
  c.predicate = {"inhibits", "causal"};
  c.object = {"MDM2", "protein", "", {{"ncbi", "4193"}}};
  c.confidence = 0.875;
  auto& p = c.provenance;
  p.source_type = "paper";
  p.source_id = "pmid:1";
  p.method = "nlp";
  p.chain = {"step1", "step2", ""};
  p.model_version = "v2";
  p.project = "";
  p.labels = {{"k", "v"}, {"\xe2\x82\xac", "euro"}};
  c.embedding = std::vector<double>{1.5, -2.0};
  c.payload = Payload{"schema/1", zorlet_core::json::parse(R"({"b":1,"a":[true,null,1e300,-0.0,"\u2603\n"]})").value()};
  c.timestamp = -3;
  c.status = ClaimStatus::Disputed;
  c.ns = "ns1";
  c.expires_at = 1700000000;
  return c;
}

// An absent value and a present empty one produce different strings.
std::string opt(const OptTextView& v) { return v ? "some:" + std::string(*v) : "none"; }

// Lists entries in the order for_each visits them, so entry order and repeated keys are compared,
// not only contents.
std::string walk(const TextMapView& m) {
  std::string out = "{";
  m.for_each([&](std::string_view k, std::string_view v) { out.append(k).append("=").append(v).append(";"); });
  return out + "}";
}

// Every field a claim dict shows, in dict order.
std::vector<std::string> shown(const ClaimView& c) {
  // The chain is compared both as its joined text and by size(). Confidence is compared by its bit
  // pattern, so a -0.0 must match exactly.
  std::string chain;
  c.chain.for_each([&](std::string_view s) { chain.append(s).append("|"); });
  return {std::string(c.claim_id), std::string(c.content_id), std::string(c.subject.id),
          std::string(c.subject.entity_type), std::string(c.subject.display_name), walk(c.subject.external_ids),
          std::string(c.predicate_id), std::string(c.predicate_type), std::string(c.object.id),
          std::string(c.object.entity_type), std::string(c.object.display_name), walk(c.object.external_ids),
          std::to_string(std::bit_cast<uint64_t>(c.confidence)), std::string(c.source_type),
          std::string(c.source_id), opt(c.method), chain, std::to_string(c.chain.size()), opt(c.model_version),
          opt(c.organization), opt(c.project), opt(c.agent_id), opt(c.source_version), walk(c.labels),
          c.has_payload ? "payload" : "no payload", std::string(c.schema_ref), std::string(c.data_json),
          std::to_string(c.timestamp), std::to_string(static_cast<int>(c.status)), std::string(c.ns),
          std::to_string(c.expires_at)};
}

TEST(ClaimView, ReadInPlaceShowsWhatTheDecodedClaimShows) {
  struct Case {
    const char* name;
    std::string value;
  };
  // Cases: the writer's own value, an uncompressed tag-0 record, hand-written records whose maps
  // are unsorted or repeat a key, payload texts not in compact sorted form, and both older
  // provenance layouts.
  const Case cases[] = {
      {"full claim, as written", codec::encode_claim_value(full_claim()).value()},
      {"full claim, tag 0", std::string(1, '\0') + codec::encode_claim_record(full_claim())},
      {"maps out of order, with a repeated key",
       zstd_value(record_with({{"b", "1"}, {"a", "2"}, {"b", "3"}}, {{"y", "1"}, {"x", "2"}}, nullptr))},
      {"repeated key in order", zstd_value(record_with({{"a", "1"}, {"a", "2"}}, {}, nullptr))},
      {"payload text not in compact sorted form",
       zstd_value(record_with({}, {}, R"( { "b" : 1.0e2, "a" : {"y":[], "x":{}}, "c": "\u00e9\"\\\/" } )"))},
      {"payload unicode and floats", zstd_value(record_with({}, {}, R"(["\ud83d\ude00", 0.1, 1e-7, 12345678901234567890, -1])"))},
      {"payload empty object", zstd_value(record_with({}, {}, "{}"))},
      {"payload repeated member", zstd_value(record_with({}, {}, R"({"a":1,"a":2})"))},
      {"older provenance", zstd_value(legacy_prov_record(true))},
      {"oldest layout", std::string(1, '\0') + legacy_prov_record(false)},
  };
  for (const auto& c : cases) {
    // The decoded claim, seen through view_of, is the reference. text is passed to view_of for the
    // payload text and lives until the comparison is done.
    auto owned = codec::decompress_claim(c.value);
    ASSERT_TRUE(owned.has_value()) << c.name;
    std::string text;
    const ClaimView expected = zorlet_store::backend::view_of(*owned, &text);

    // Each case reads into its own arena, so views from different cases never share storage.
    ByteArena arena;
    auto view = codec::view_claim(c.value, arena);
    ASSERT_TRUE(view.has_value()) << c.name;
    EXPECT_EQ(shown(*view), shown(expected)) << c.name;
  }
}

// For each damaged value the decoder's failure is the reference. The view reader must fail too,
// with the same error payload.
TEST(ClaimView, RefusesExactlyWhatTheDecoderRefuses) {
  const std::string good = record_with({}, {}, "[1]");
  struct Case {
    const char* name;
    std::string value;
  };
  const Case cases[] = {
      {"empty value", ""},
      {"bad JSON payload", zstd_value(record_with({}, {}, "{\"a\":"))},
      {"truncated", std::string(1, '\0') + good.substr(0, good.size() - 3)},
      {"bad zstd frame", "\x01garbage"},
  };
  for (const auto& c : cases) {
    auto owned = codec::decompress_claim(c.value);
    ASSERT_FALSE(owned.has_value()) << c.name;
    ByteArena arena;
    auto view = codec::view_claim(c.value, arena);
    ASSERT_FALSE(view.has_value()) << c.name;
    EXPECT_EQ(view.error().payload(), owned.error().payload()) << c.name;
  }
}

// A batch is moved out of the lookup that filled it: the views must still
// point at live bytes, whether they came from kept records (after a
// rejected candidate was given back) or from owned claims with short texts.
TEST(ClaimView, BatchViewsSurviveRewindsAndMoves) {
  ClaimBatch batch;
  const std::string value = codec::encode_claim_value(full_claim()).value();
  for (int i = 0; i < 3000; ++i) {  // several arena blocks
    // Every third read (i = 0, 3, ...) is rewound away after being taken, as a rejected candidate
    // would be. The other 2000 are added with depth i.
    auto mark = batch.arena().mark();
    auto view = codec::view_claim(value, batch.arena());
    ASSERT_TRUE(view.has_value());
    if (i % 3 == 0) batch.arena().rewind(mark);
    else batch.add(*view, i);
  }
  // Added as an owned claim, not as a view, with a short id.
  Claim small = full_claim();
  small.claim_id = "x";
  batch.add(small);
  ClaimBatch moved = std::move(batch);
  // 2000 kept views plus the owned claim make 2001. moved[0] came from i = 1 and moved[1999] from
  // i = 2999, which its depth confirms.
  ASSERT_EQ(moved.size(), 2001u);
  std::string text;
  const auto expected = shown(zorlet_store::backend::view_of(full_claim(), &text));
  EXPECT_EQ(shown(moved[0]), expected);
  EXPECT_EQ(shown(moved[1999]), expected);
  EXPECT_EQ(moved.depth(1999), 2999u);
  EXPECT_EQ(moved[2000].claim_id, "x");
  EXPECT_EQ(moved.depth(2000), 0u);
  // expected[26] is the data_json entry of shown(). The owned claim has the full claim's payload,
  // so its text must match.
  EXPECT_EQ(moved[2000].data_json, expected[26]);
}

}  // namespace
