// Byte-level contract of the stored record encodings. Expected bytes are built
// by hand, field by field, from the layout grammar in codec.h, so a change in
// width, byte order or field order shows up here.
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "backend/lmdb/codec.h"
#include "backend/lmdb/payload_text.h"
#include "record_bytes.h"

namespace {

namespace codec = zorlet_store::backend::lmdb::codec;
using zorlet_core::types::Claim;
using zorlet_core::types::ClaimStatus;
using zorlet_core::types::EntityData;
using zorlet_core::types::Payload;

using zorlet_test::Bytes;
using zorlet_test::zstd_frame;

// Inflates one frame using the content size the frame itself announces. The checks fail the test
// when that size is missing or unreadable, instead of guessing a buffer size.
std::string unzstd(std::string_view frame) {
  unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
  EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN);
  std::string out(size, '\0');
  size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Claim c1: a and b are genes, every optional absent, all collections empty.
Claim minimal_claim() {
  Claim c;
  c.claim_id = "c1";
  c.content_id = "k";
  c.subject = {"a", "gene", "", {}};
  c.predicate = {"p", "t"};
  c.object = {"b", "gene", "", {}};
  c.confidence = 0.5;
  c.provenance.source_type = "paper";
  c.provenance.source_id = "s";
  c.timestamp = 7;
  return c;
}

// Fields 1-6 of minimal_claim, shared by every layout.
Bytes minimal_head() {
  Bytes b;
  b.str("c1").str("k");
  b.str("a").str("gene").str("").u64(0);
  b.str("p").str("t");
  b.str("b").str("gene").str("").u64(0);
  b.f64(0.5);
  return b;
}

std::string minimal_record() {
  Bytes b = minimal_head();
  b.str("paper").str("s").none().u64(0).none().none().none().none().none().u64(0);  // provenance
  b.none().none();                                                                  // embedding, payload
  // Timestamp 7, status 0, an empty namespace (its 8-byte zero length) and expiry 0 close the
  // record. Status 0 is what the encoder writes for a claim whose status was never set.
  b.u64(7).u32(0).str("").u64(0);
  return b.b;
}

Claim full_claim() {
  Claim c;
  c.claim_id = "claim-é";
  c.content_id = "content";
  c.subject = {"TP53", "gene", "Tumour protein", {{"hgnc", "11998"}, {"uniprot", "P04637"}}};
  c.predicate = {"inhibits", "causal"};
  c.object = {"MDM2", "protein", "", {{"ncbi", "4193"}}};
  c.confidence = 0.875;
  auto& p = c.provenance;
  p.source_type = "paper";
  p.source_id = "pmid:1";
  p.method = "nlp";
  p.chain = {"step1", "step2"};
  p.model_version = "v2";
  p.organization = "org";
  p.project = "proj";
  p.agent_id = "agent";
  p.source_version = "sv";
  p.labels = {{"k", "v"}};
  c.embedding = std::vector<double>{1.5, -2.0};
  c.payload = Payload{"schema/1", zorlet_core::json::parse(R"({"b":1,"a":[true,null]})").value()};
  c.timestamp = -3;
  c.status = ClaimStatus::Disputed;
  c.ns = "ns1";
  c.expires_at = 1700000000;
  return c;
}

std::string full_record() {
  Bytes b;
  // The id is non-ASCII, so its length counts UTF-8 bytes, not characters.
  b.str("claim-é").str("content");
  b.str("TP53").str("gene").str("Tumour protein").u64(2).str("hgnc").str("11998").str("uniprot").str("P04637");
  b.str("inhibits").str("causal");
  b.str("MDM2").str("protein").str("").u64(1).str("ncbi").str("4193");
  b.f64(0.875);
  b.str("paper").str("pmid:1").some("nlp").u64(2).str("step1").str("step2");
  b.some("v2").some("org").some("proj").some("agent").some("sv").u64(1).str("k").str("v");
  b.u8(1).u64(2).f64(1.5).f64(-2.0);
  // The payload text is compact with members sorted, so "a" comes before "b" even though
  // full_claim lists "b" first.
  b.u8(1).str("schema/1").str(R"({"a":[true,null],"b":1})");
  // -3 is stored as its two's-complement 64-bit pattern, and Disputed is written as status 6.
  b.u64(static_cast<uint64_t>(int64_t{-3})).u32(6).str("ns1").u64(1700000000);
  return b.b;
}

// ---------------------------------------------------------------- claim layout

TEST(ClaimRecord, MinimalClaimHasExactBytes) {
  // Encoding must match the hand-built bytes exactly, and decoding those bytes must give the same
  // claim back.
  EXPECT_EQ(codec::encode_claim_record(minimal_claim()), minimal_record());
  auto decoded = codec::decode_claim_record(minimal_record());
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, minimal_claim());
}

TEST(ClaimRecord, FullyPopulatedClaimHasExactBytes) {
  EXPECT_EQ(codec::encode_claim_record(full_claim()), full_record());
  auto decoded = codec::decode_claim_record(full_record());
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, full_claim());
}

// The reader stops after the last field, so bytes after it are not an error.
TEST(ClaimRecord, TrailingBytesAreIgnored) {
  auto decoded = codec::decode_claim_record(minimal_record() + "extra");
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, minimal_claim());
}

// ---------------------------------------------------------------- claim value envelope

TEST(ClaimValue, WriterProducesTagOneAndOneZstdFrameOfTheRecord) {
  // For both claims the value is tag 1 then exactly one frame. The compressed size of the frame
  // found at offset 1 equals everything after the tag, and the frame inflates to the plain record.
  for (const Claim& c : {minimal_claim(), full_claim()}) {
    auto value = codec::encode_claim_value(c);
    ASSERT_TRUE(value.has_value());
    ASSERT_GT(value->size(), 1u);
    EXPECT_EQ((*value)[0], '\x01');
    std::string_view frame = std::string_view(*value).substr(1);
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
    EXPECT_EQ(unzstd(frame), codec::encode_claim_record(c));
    auto back = codec::decompress_claim(*value);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, c);
  }
}

TEST(ClaimValue, ReaderAcceptsEveryEnvelope) {
  const std::string record = full_record();
  // The record is split in two so the "two frames" case has two frames whose contents join into
  // one record.
  const std::string half1 = record.substr(0, record.size() / 2), half2 = record.substr(record.size() / 2);
  struct Case {
    const char* name;
    std::string value;
  };
  // Two frames are read as their joined contents, and a trailing empty frame adds nothing. The
  // untagged case works because the record's first byte is neither 0 nor 1. That byte is the low
  // byte of the claim_id length.
  const Case cases[] = {
      {"tag 1, one frame", "\x01" + zstd_frame(record)},
      {"tag 1, two concatenated frames", "\x01" + zstd_frame(half1) + zstd_frame(half2)},
      {"tag 1, a frame then an empty frame", "\x01" + zstd_frame(record) + zstd_frame("")},
      {"tag 0, raw record", std::string(1, '\0') + record},
      {"untagged record (claim_id length 7)", record},
  };
  for (const auto& c : cases) {
    auto claim = codec::decompress_claim(c.value);
    ASSERT_TRUE(claim.has_value()) << c.name << ": " << claim.error().display();
    EXPECT_EQ(*claim, full_claim()) << c.name;
  }
}

TEST(ClaimValue, UntaggedRecordDecodesWhenClaimIdLengthIsNotZeroOrOneModulo256) {
  // A record's first byte is the low byte of its little-endian claim_id length. Lengths 2, 255,
  // 258 and 511 give first bytes 2, 255, 2 and 255, none of them a tag, so each record is read
  // untagged.
  for (size_t len : {2u, 255u, 258u, 511u}) {
    Claim c = minimal_claim();
    c.claim_id = std::string(len, 'x');
    std::string record = codec::encode_claim_record(c);
    ASSERT_EQ(static_cast<uint8_t>(record[0]), len % 256);
    auto back = codec::decompress_claim(record);
    ASSERT_TRUE(back.has_value()) << len << ": " << back.error().display();
    EXPECT_EQ(*back, c);
  }
}

TEST(ClaimValue, UntaggedRecordWhoseFirstByteIsATagIsReadAsTagged) {
  // claim_id length 257: first byte 0x01, so the rest is taken for a zstd frame.
  Claim c = minimal_claim();
  c.claim_id = std::string(257, 'x');
  // The value fails with the zstd error; no untagged retry rescues it.
  auto back = codec::decompress_claim(codec::encode_claim_record(c));
  ASSERT_FALSE(back.has_value());
  EXPECT_TRUE(back.error().payload().starts_with("zstd decompress: ")) << back.error().payload();
}

// ---------------------------------------------------------------- older layouts

TEST(ClaimValue, LegacyLayoutsDecodeWithDefaultsForMissingFields) {
  // LegacyProvClaim carries a namespace and expiry after the status, while LegacyClaim ends at the
  // status. legacy is copied before "ns9" and 99 are appended, so it is the shorter one.
  Bytes legacy_prov = minimal_head();
  legacy_prov.str("paper").str("s").some("m").u64(1).str("x").some("mv").some("o");  // 6-field provenance
  legacy_prov.none().none().u64(7).u32(1);
  Bytes legacy = legacy_prov;
  legacy_prov.str("ns9").u64(99);

  // Status 1 decodes as Archived, and the four provenance fields the older layouts hold are filled
  // in from their bytes.
  Claim expected = minimal_claim();
  expected.status = ClaimStatus::Archived;
  expected.provenance.method = "m";
  expected.provenance.chain = {"x"};
  expected.provenance.model_version = "mv";
  expected.provenance.organization = "o";
  Claim expected_prov = expected;
  expected_prov.ns = "ns9";
  expected_prov.expires_at = 99;

  struct Case {
    const char* name;
    std::string value;
    const Claim& want;
  };
  const Case cases[] = {
      {"LegacyProvClaim, tag 0", std::string(1, '\0') + legacy_prov.b, expected_prov},
      {"LegacyProvClaim, zstd", "\x01" + zstd_frame(legacy_prov.b), expected_prov},
      {"LegacyProvClaim, untagged", legacy_prov.b, expected_prov},
      {"LegacyClaim, tag 0", std::string(1, '\0') + legacy.b, expected},
      {"LegacyClaim, zstd", "\x01" + zstd_frame(legacy.b), expected},
      {"LegacyClaim, untagged", legacy.b, expected},
  };
  for (const auto& c : cases) {
    auto claim = codec::decompress_claim(c.value);
    ASSERT_TRUE(claim.has_value()) << c.name << ": " << claim.error().display();
    EXPECT_EQ(*claim, c.want) << c.name;
    // The older layouts have no project, agent id, source version or labels, so those come back
    // absent or empty.
    EXPECT_FALSE(claim->provenance.project || claim->provenance.agent_id || claim->provenance.source_version);
    EXPECT_TRUE(claim->provenance.labels.empty());
  }
  // The current-layout reader alone refuses both.
  EXPECT_FALSE(codec::decode_claim_record(legacy_prov.b).has_value());
  EXPECT_FALSE(codec::decode_claim_record(legacy.b).has_value());
}

// ---------------------------------------------------------------- decode failures

// Replaces the byte range [at, at + n) of `s` with `with`.
std::string splice(std::string s, size_t at, size_t n, std::string_view with) {
  // s is taken by value, so the caller's string is left unchanged.
  return s.replace(at, n, with);
}

// Offsets into minimal_record().
constexpr size_t kClaimIdBytes = 8;                                    // after claim_id's length
// minimal_head is 119 bytes. "paper" (8-byte length plus 5) and "s" (8 plus 1) follow it, putting
// the method tag at 119 + 13 + 9 = 141.
constexpr size_t kMethodTag = 141;
// From the method tag at 141: one tag byte, chain count 8, five tag bytes, label count 8, two tag
// bytes and the 8-byte timestamp. 142 + 8 + 5 + 8 + 2 + 8 = 173, where the status starts.
constexpr size_t kStatusOffset = 173;

// Checks the offsets against the real record, so a layout change fails here rather than quietly
// making the damage cases hit the wrong field.
TEST(ClaimValue, OffsetsUsedByTheFailureCasesPointAtTheirFields) {
  const std::string r = minimal_record();
  EXPECT_EQ(r.substr(kClaimIdBytes, 2), "c1");
  // Provenance starts with "paper" then "s"; the method tag follows.
  EXPECT_EQ(r.substr(kMethodTag - 14, 5), "paper");
  EXPECT_EQ(r[kMethodTag], '\0');
  // After the status come its 4 bytes, the empty namespace's 8-byte length and the 8-byte expiry:
  // 173 + 20 = 193, the whole record.
  EXPECT_EQ(r.size(), kStatusOffset + 4 + 8 + 8);
  EXPECT_EQ(r.substr(kStatusOffset - 8, 8), Bytes().u64(7).b);  // timestamp precedes the status
}

// Damaged bodies: the current-layout reader names the damage; the value
// reader, after both older layouts also failed, reports the fallback context
// with the error of the LegacyClaim attempt.
TEST(ClaimValue, EachDamagedBodyFailsInEveryLayout) {
  const std::string r = minimal_record();
  // Same fields as the minimal record, except that the payload text stops in the middle of an
  // object.
  Bytes bad_json = minimal_head();
  bad_json.str("paper").str("s").none().u64(0).none().none().none().none().none().u64(0);
  bad_json.none().u8(1).str("schema").str("{\"a\":").u64(7).u32(0).str("").u64(0);
  Bytes huge_list = minimal_head();
  // The chain count 2^61 is followed by no bytes at all.
  huge_list.str("paper").str("s").none().u64(uint64_t{1} << 61);
  Bytes huge_embedding = minimal_head();
  huge_embedding.str("paper").str("s").none().u64(0).none().none().none().none().none().u64(0);
  // The embedding count is all ones.
  huge_embedding.u8(1).u64(~uint64_t{0});
  struct Case {
    const char* name;
    std::string body;
    std::string detail;  // substring of the current-layout error
  };
  // In "huge string length" the body is only the 8-byte length, so nothing remains for the string
  // itself.
  const Case cases[] = {
      {"empty body", "", "unexpected end of input"},
      {"truncated record", r.substr(0, r.size() - 3), "unexpected end of input"},
      {"bad UTF-8", splice(r, kClaimIdBytes, 2, "\xc3\x28"), "invalid UTF-8"},
      {"option tag 2", splice(r, kMethodTag, 1, "\x02"), "invalid option tag 2"},
      {"status 7", splice(r, kStatusOffset, 4, Bytes().u32(7).b), "invalid ClaimStatus value 7, expected 0 to 6"},
      {"bad JSON text", bad_json.b, "not valid JSON"},
      {"huge string length", Bytes().u64(~uint64_t{0}).b, "exceeds the 0 remaining bytes"},
      {"huge list count", huge_list.b, "cannot fit"},
      {"huge embedding count", huge_embedding.b, "cannot fit"},
  };
  for (const auto& c : cases) {
    auto current = codec::decode_claim_record(c.body);
    ASSERT_FALSE(current.has_value()) << c.name;
    // The expected detail may appear anywhere in the current-layout error.
    EXPECT_NE(current.error().find(c.detail), std::string::npos) << c.name << ": " << current.error();

    // Prefixing tag 0 sends each body through the value reader as an uncompressed record.
    auto claim = codec::decompress_claim(std::string(1, '\0') + c.body);
    ASSERT_FALSE(claim.has_value()) << c.name;
    EXPECT_EQ(claim.error().kind(), zorlet_core::errors::ErrorKind::Provenance) << c.name;
    EXPECT_TRUE(claim.error().payload().starts_with("deserialize claim (legacy fallback): "))
        << c.name << ": " << claim.error().payload();
  }
}

TEST(ClaimValue, EnvelopeFailuresHaveTheirOwnContexts) {
  struct Case {
    const char* name;
    std::string value;
    std::string message;  // whole display text, or its prefix when ending in ": "
  };
  const Case cases[] = {
      {"empty value", "", "ProvenanceError: decompress: empty claim data"},
      // A lone tag 0 is an empty body: the LegacyClaim attempt runs out of input.
      {"lone 0x00", std::string(1, '\0'), "ProvenanceError: deserialize claim (legacy fallback): unexpected end of input"},
      {"not a zstd frame", "\x01garbage", "ProvenanceError: zstd decompress: "},
      {"truncated zstd frame", "\x01" + zstd_frame(minimal_record()).substr(0, 10), "ProvenanceError: zstd decompress: "},
      {"bytes after the frame", "\x01" + zstd_frame(minimal_record()) + "xy", "ProvenanceError: zstd decompress: "},
      {"garbage after the frame", "\x01" + zstd_frame(minimal_record()) + "garbage", "ProvenanceError: zstd decompress: "},
  };
  for (const auto& c : cases) {
    auto claim = codec::decompress_claim(c.value);
    ASSERT_FALSE(claim.has_value()) << c.name;
    std::string text = claim.error().display();
    EXPECT_TRUE(text.starts_with(c.message)) << c.name << ": " << text;
    // A prefix ending in ": " promises a detail after it, so the displayed text must be longer
    // than the prefix.
    if (c.message.ends_with(": ")) {
      EXPECT_GT(text.size(), c.message.size()) << c.name << ": detail missing";
    }
  }
}

TEST(ClaimValue, EveryStrictPrefixOfARecordFailsToDecode) {
  const std::string r = full_record();
  // Any cut from 0 bytes up to one byte short must fail, so the current layout has no field that
  // may be left off its end.
  for (size_t n = 0; n < r.size(); ++n) ASSERT_FALSE(codec::decode_claim_record(r.substr(0, n)).has_value()) << n;
}

TEST(ClaimValue, FrameAnnouncingAHugeSizeFailsWithoutTrustingIt) {
  // A frame header claiming 2^40 bytes of content followed by one 3-byte raw
  // block: the reader must report damage, not try to allocate a terabyte.
  Bytes frame;
  frame.u32(0xFD2FB528);  // magic
  frame.u8(0xE0);         // FCS field 8 bytes, single segment
  frame.u64(uint64_t{1} << 40);
  frame.u8(0x19).u8(0x00).u8(0x00).raw("abc");  // last raw block of 3 bytes
  auto claim = codec::decompress_claim("\x01" + frame.b);
  ASSERT_FALSE(claim.has_value());
  EXPECT_TRUE(claim.error().payload().starts_with("zstd decompress: ")) << claim.error().payload();
}

// ---------------------------------------------------------------- payload JSON

TEST(PayloadJson, TextIsCompactSortedAndKeepsNumberKinds) {
  struct Case {
    std::string in, out;
  };
  // Integer kinds survive: 2^64-1 stays unsigned, -2^63 stays signed, and only past 2^64 does the
  // value turn into a float. White space is dropped and nested keys are sorted.
  const Case cases[] = {
      {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1})"},
      {"18446744073709551615", "18446744073709551615"},  // 2^64-1 stays an integer
      {"18446744073709551616", "1.8446744073709552e+19"},  // 2^64 becomes a float
      {"-9223372036854775808", "-9223372036854775808"},
      {" { \"z\" : { \"y\":2, \"x\":\"é\" } } ", R"({"z":{"x":"é","y":2}})"},
  };
  for (const auto& c : cases) {
    Claim claim = minimal_claim();
    claim.payload = Payload{"s", zorlet_core::json::parse(c.in).value()};
    std::string record = codec::encode_claim_record(claim);
    // The expected text must appear in the record with its 8-byte length in front. This shows the
    // stored bytes, not just the reader's output, are in compact sorted form.
    EXPECT_NE(record.find(Bytes().str(c.out).b), std::string::npos) << c.in;
    auto back = codec::decompress_claim(codec::encode_claim_value(claim).value());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(zorlet_core::json::to_text(back->payload->data), c.out) << c.in;
  }
  // Checks the parsed kinds directly: unsigned up to 2^64-1, float beyond it, and negatives signed
  // only.
  auto big = zorlet_core::json::parse("18446744073709551615").value();
  EXPECT_TRUE(big.is_number_unsigned());
  EXPECT_TRUE(zorlet_core::json::parse("18446744073709551616").value().is_number_float());
  EXPECT_TRUE(zorlet_core::json::parse("-1").value().is_number_integer());
  EXPECT_FALSE(zorlet_core::json::parse("-1").value().is_number_unsigned());
}

// A read shows payload text without parsing it only when the stored-form test
// vouches for it; that must never be wrong (the text parses and is written
// back unchanged), and it should hold for what the writer itself stores.
TEST(PayloadJson, StoredFormIsExactlyTextTheWriterWouldWriteBack) {
  struct Case {
    std::string text;
    bool stored_form;
  };
  const Case cases[] = {
      {R"({"a":[true,null],"b":1})", true},
      {"{}", true},
      {"[[],[{}]]", true},
      {R"({"":1,"a":{"b":"c"}})", true},
      {"18446744073709551615", true},
      {"-9223372036854775808", true},
      {"0", true},
      {"1.8446744073709552e+19", true},
      {"-0.0", true},
      {"1.0", true},
      {"0.1", true},
      {"1e+300", true},
      {"5e-324", true},
      {"\"\\u001f\\n\\\"\\\\é\x7f/\"", true},  // DEL and '/' raw
      {R"("\u007f")", false},
      {R"({"b":1,"a":2})", false},            // members out of order
      {R"({"a":1,"a":2})", false},            // a repeated member
      {R"({ "a":1})", false},                 // white space
      {"[1, 2]", false},
      {"18446744073709551616", false},        // reads as a double
      {"-9223372036854775809", false},
      {"-0", false},                          // reads as the integer 0
      {"1e300", false},                       // written as 1e+300
      {"1.0e0", false},
      {"1E+300", false},
      {"0.10", false},
      {"01", false},
      {R"("\u0041")", false},                 // written raw
      {R"("\/")", false},
      {R"("\u001F")", false},                 // written in lower case
      {R"("\u000a")", false},                 // written as \n
      {R"({"\n":1})", false},                 // escaped keys are left to the full path
      {"333e66666666", false},                // beyond double's range: a parse error
      {"1e-400", false},
      {"", false}, {"tru", false}, {"[1,]", false}, {"1 ", false}, {"[", false}, {"\"abc", false}, {"{\"a\"}", false},
  };
  // A true verdict needs the text to parse and print back byte for byte. A false verdict on
  // parseable text needs it to print differently. The one exception is {"\n":1}, which prints back
  // unchanged yet is still refused.
  for (const auto& c : cases) {
    EXPECT_EQ(codec::in_stored_form(c.text), c.stored_form) << c.text;
    auto parsed = zorlet_core::json::parse(c.text);
    if (c.stored_form) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(zorlet_core::json::to_text(*parsed), c.text);
    } else if (parsed && c.text != R"({"\n":1})") {
      EXPECT_NE(zorlet_core::json::to_text(*parsed), c.text);
    }
  }
}

TEST(PayloadJson, ParseErrorNamesLineAndColumn) {
  auto r = zorlet_core::json::parse("{\n\"a\": }");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("line 2"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("column"), std::string::npos) << r.error();
}

// A number beyond double's range makes the JSON library throw out_of_range,
// not parse_error; it must be an error value all the same, and a stored claim
// holding one must fail to decode rather than end the process. The stored
// record below is also the fuzz corpus entry tests/fuzz/corpus/fuzz_claim_value/out_of_range_number.
TEST(PayloadJson, NumberOutOfRangeIsAnErrorNotATerminate) {
  for (const char* text : {"333e66666666", "[1e999]", "-1e400", "{\"a\": 1e309}"}) {
    auto r = zorlet_core::json::parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().find("out_of_range"), std::string::npos) << r.error();
  }
  Claim claim;
  claim.claim_id = "c";
  claim.payload = Payload{"s", zorlet_core::json::parse("123456789012").value()};
  std::string record = codec::encode_claim_record(claim);
  // The digits, behind their 8-byte length 12, locate the payload text. Replacing them with
  // another 12-character text keeps that length valid, so only the number is damaged.
  std::string before = std::string("\x0c\0\0\0\0\0\0\0", 8) + "123456789012";
  size_t at = record.find(before);
  ASSERT_NE(at, std::string::npos);
  record.replace(at + 8, 12, "333e66666666");
  auto decoded = codec::decompress_claim(std::string(1, '\0') + record);
  EXPECT_FALSE(decoded.has_value());  // the layout fallbacks fail too; the process lives on
}

// The JSON reader and writer recurse per level: nesting is bounded on both
// sides so that a damaged store cannot exhaust the stack and every written
// claim reads back.
TEST(PayloadJson, NestingIsBoundedOnReadAndWrite) {
  // nested(d) is d opening brackets followed by d closing ones.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto with_text = [](const std::string& text) {
    Bytes b = minimal_head();
    b.str("paper").str("s").none().u64(0).none().none().none().none().none().u64(0);
    b.none().u8(1).str("schema").str(text).u64(7).u32(0).str("").u64(0);
    return b.b;
  };
  struct Case {
    std::string text;
    bool decodes;
  };
  // 2048 levels decode and 2049 are refused. The escaped-quote case has one outer array around
  // 2048 levels, 2049 in all. It is refused only if the scanner keeps \" inside the string; ending
  // the string there would let the next quote open a string that swallows the brackets.
  const Case cases[] = {
      {nested(2048), true},
      {nested(2049), false},
      {nested(200000), false},  // would overflow the stack if parsed
      {"\"" + std::string(5000, '[') + "\"", true},  // brackets inside a string do not nest
      {"[\"\\\"\", " + nested(2048) + "]", false},  // an escaped quote does not end the string early
  };
  for (const auto& c : cases) {
    auto decoded = codec::decode_claim_record(with_text(c.text));
    EXPECT_EQ(decoded.has_value(), c.decodes) << c.text.substr(0, 20) << " (" << c.text.size() << " bytes)";
    if (!c.decodes) {
      EXPECT_NE(decoded.error().find("nests deeper than 2048"), std::string::npos) << decoded.error();
    }
  }

  // A payload 2048 levels deep writes and reads back. Wrapping it in one more array makes 2049
  // levels, which the writer refuses with the message below.
  Claim claim = minimal_claim();
  claim.payload = Payload{"s", zorlet_core::json::parse(nested(2048)).value()};
  auto ok = codec::encode_claim_value(claim);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(codec::decompress_claim(*ok).value(), claim);
  claim.payload->data = zorlet_core::json::Json::array({claim.payload->data});
  auto refused = codec::encode_claim_value(claim);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "ProvenanceError: serialize claim: payload data nests deeper than 2048 levels");
}

// ---------------------------------------------------------------- summaries

TEST(Summary, ExampleEncodesToExactly86Bytes) {
  Claim c = minimal_claim();
  c.provenance.source_id = "s";
  codec::ClaimSummary s = codec::summary_of(c);
  EXPECT_EQ(s, (codec::ClaimSummary{"c1", "", "a", "gene", "b", "gene", "p", "s", 0.5}));
  // Each string is an 8-byte little-endian length followed by its bytes, and the second field is
  // empty. The nine fields add up to 10+8+9+12+9+12+9+9+8 = 86 bytes, ending with the 8-byte
  // confidence.
  const std::string expected =
      std::string("\x02\0\0\0\0\0\0\0c1", 10) + std::string(8, '\0') + std::string("\x01\0\0\0\0\0\0\0a", 9) +
      std::string("\x04\0\0\0\0\0\0\0gene", 12) + std::string("\x01\0\0\0\0\0\0\0b", 9) +
      std::string("\x04\0\0\0\0\0\0\0gene", 12) + std::string("\x01\0\0\0\0\0\0\0p", 9) +
      std::string("\x01\0\0\0\0\0\0\0s", 9) + std::string("\0\0\0\0\0\0\xe0\x3f", 8);
  ASSERT_EQ(expected.size(), 86u);
  EXPECT_EQ(codec::encode_summary(s), expected);
  auto back = codec::decode_summary(expected);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(Summary, DamagedBytesFail) {
  // Each damage makes the decode fail: cutting the last byte, writing invalid UTF-8 over the first
  // string's two bytes at offset 8, or announcing a 2^62-byte string.
  const std::string good = codec::encode_summary({"c1", "", "a", "gene", "b", "gene", "p", "s", 0.5});
  EXPECT_FALSE(codec::decode_summary(good.substr(0, 85)).has_value());
  EXPECT_FALSE(codec::decode_summary(splice(good, 8, 2, "\xff\xfe")).has_value());
  EXPECT_FALSE(codec::decode_summary(Bytes().u64(uint64_t{1} << 62).b).has_value());
}

// ---------------------------------------------------------------- entities

TEST(EntityRecord, HasExactBytesAndRoundTrips) {
  EntityData e{"TP53", "gene", "p53", {{"hgnc", "11998"}, {"a", ""}}, -42};
  // The external ids are written sorted by key, "a" before "hgnc", though given the other way
  // round. -42 is stored as its two's-complement pattern.
  const std::string expected =
      Bytes().str("TP53").str("gene").str("p53").u64(2).str("a").str("").str("hgnc").str("11998").u64(
          static_cast<uint64_t>(int64_t{-42})).b;
  EXPECT_EQ(codec::encode_entity(e), expected);
  auto back = codec::decode_entity(expected);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, e);
  // Every strict prefix fails, and so does an entity whose map count is all ones with no entries
  // after it.
  for (size_t n = 0; n < expected.size(); ++n) EXPECT_FALSE(codec::decode_entity(expected.substr(0, n))) << n;
  EXPECT_FALSE(codec::decode_entity(Bytes().str("a").str("b").str("c").u64(~uint64_t{0}).b));
}

// ---------------------------------------------------------------- meta blobs

TEST(AliasBlob, DecodesHandBuiltBytesAndRoundTrips) {
  // parent {a->b}, rank {b->1}, groups {b->{a,b}}
  const std::string blob = Bytes().u64(1).str("a").str("b").u64(1).str("b").u64(1).u64(1).str("b").u64(2).str("a").str("b").b;
  // The blob has three counted sections: parent pairs, rank entries each with a u64 rank, and
  // groups each with a counted member list.
  auto uf = codec::decode_aliases(blob);
  ASSERT_TRUE(uf.has_value()) << uf.error();
  EXPECT_EQ(uf->parent, (std::unordered_map<std::string, std::string>{{"a", "b"}}));
  EXPECT_EQ(uf->rank, (std::unordered_map<std::string, uint64_t>{{"b", 1}}));
  EXPECT_EQ(uf->groups, (std::unordered_map<std::string, zorlet_store::union_find::StringSet>{{"b", {"a", "b"}}}));
  // The maps are unordered, so re-encoding may list entries differently. Only the size is compared
  // byte-wise, and the contents are compared after a second decode.
  std::string again = codec::encode_aliases(*uf);
  EXPECT_EQ(again.size(), blob.size());
  auto back = codec::decode_aliases(again);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->parent, uf->parent);
  EXPECT_EQ(back->rank, uf->rank);
  EXPECT_EQ(back->groups, uf->groups);

  // Empty aliases encode as three zero counts, 24 bytes. Every strict prefix of the blob fails.
  EXPECT_EQ(codec::encode_aliases({}), std::string(24, '\0'));
  for (size_t n = 0; n < blob.size(); ++n) EXPECT_FALSE(codec::decode_aliases(blob.substr(0, n))) << n;
}

TEST(AliasBlob, RefusesDamage) {
  struct Case {
    const char* name;
    std::string blob;
  };
  const Case cases[] = {
      {"huge parent count", Bytes().u64(~uint64_t{0}).b},
      {"huge rank count", Bytes().u64(0).u64(uint64_t{1} << 60).b},
      {"huge member count", Bytes().u64(0).u64(0).u64(1).str("r").u64(uint64_t{1} << 59).b},
      {"bad UTF-8 key", Bytes().u64(1).str("\xff").str("b").u64(0).u64(0).b},
      // A parent cycle would make every later lookup loop forever.
      {"parent cycle", Bytes().u64(3).str("a").str("b").str("b").str("c").str("c").str("a").u64(0).u64(0).b},
  };
  for (const auto& c : cases) EXPECT_FALSE(codec::decode_aliases(c.blob).has_value()) << c.name;
  // A self-parent ends a chain and is accepted.
  EXPECT_TRUE(codec::decode_aliases(Bytes().u64(2).str("a").str("b").str("b").str("b").u64(0).u64(0).b));
}

TEST(MetadataBlob, HasExactBytesAndRoundTrips) {
  zorlet_store::metadata::MetadataStore m;
  // The vocabulary's three lists are each written with their count, in order. The predicate
  // constraint and payload schema are stored as compact sorted JSON text, so {"z": 1, "a": "x"}
  // becomes {"a":"x","z":1}.
  m.register_vocabulary("ns", {{"gene", "gene"}, {}, {"paper"}});
  m.register_predicate("inhibits", zorlet_core::json::parse(R"({"z": 1, "a": "x"})").value());
  m.register_payload_schema("s1", zorlet_core::json::parse("[1, 2]").value());
  const std::string expected = Bytes()
                                   .u64(1)
                                   .str("ns")
                                   .u64(2)
                                   .str("gene")
                                   .str("gene")
                                   .u64(0)
                                   .u64(1)
                                   .str("paper")
                                   .u64(1)
                                   .str("inhibits")
                                   .str(R"({"a":"x","z":1})")
                                   .u64(1)
                                   .str("s1")
                                   .str("[1,2]")
                                   .b;
  EXPECT_EQ(codec::encode_metadata(m), expected);
  auto back = codec::decode_metadata(expected);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->vocabularies, m.vocabularies);
  EXPECT_EQ(back->predicate_constraints, m.predicate_constraints);
  EXPECT_EQ(back->payload_schemas, m.payload_schemas);

  // Empty metadata is three zero counts. Every strict prefix fails, as does a vocabulary count of
  // 2^58 with nothing after it.
  EXPECT_EQ(codec::encode_metadata({}), std::string(24, '\0'));
  for (size_t n = 0; n < expected.size(); ++n) EXPECT_FALSE(codec::decode_metadata(expected.substr(0, n))) << n;
  EXPECT_FALSE(codec::decode_metadata(Bytes().u64(uint64_t{1} << 58).b));
  EXPECT_FALSE(codec::decode_metadata(Bytes().u64(0).u64(1).str("p").str("\xed\xa0\x80").u64(0).b));  // surrogate
}

// ---------------------------------------------------------------- plain values

TEST(PlainValues, ByteOrders) {
  // seq_key is big-endian, so byte order sorts like the number (255 before 256). read_seq reads
  // the first 8 bytes, ignoring any extra and refusing fewer.
  EXPECT_EQ(codec::view(codec::seq_key(0x0102030405060708)), "\x01\x02\x03\x04\x05\x06\x07\x08");
  EXPECT_EQ(codec::read_seq("\x01\x02\x03\x04\x05\x06\x07\x08\x09"), 0x0102030405060708u);
  EXPECT_FALSE(codec::read_seq("\x01\x02\x03"));
  EXPECT_TRUE(codec::seq_key(255) < codec::seq_key(256));  // byte order is numeric order
  // timestamp_key(-1) is eight 0xff bytes. encode_count and decode_count are big-endian, while the
  // _le helpers put the low byte first.
  EXPECT_EQ(codec::view(codec::timestamp_key(-1)), std::string(8, '\xff'));
  EXPECT_EQ(codec::view(codec::encode_count(1)), std::string("\0\0\0\0\0\0\0\x01", 8));
  EXPECT_EQ(codec::decode_count(std::string("\0\0\0\0\0\0\x01\x00", 8)), 256u);
  auto u64 = codec::encode_u64_le(1);
  EXPECT_EQ(std::string_view(u64.data(), 8), std::string_view("\x01\0\0\0\0\0\0\0", 8));
  auto u32 = codec::encode_u32_le(4);
  EXPECT_EQ(std::string_view(u32.data(), 4), std::string_view("\x04\0\0\0", 4));

  // encode_conf writes the count as a u64 and then the sum as an f64, 16 bytes in all, so 15 bytes
  // are refused.
  EXPECT_EQ(codec::view(codec::encode_conf({3, 0.5})), Bytes().u64(3).f64(0.5).b);
  auto conf = codec::decode_conf(Bytes().u64(3).f64(1.25).b);
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->count, 3u);
  EXPECT_EQ(conf->sum, 1.25);
  EXPECT_FALSE(codec::decode_conf(std::string(15, '\0')));
}

TEST(PlainValues, CutAndComposite) {
  // cut_utf8 keeps at most the given number of bytes and backs off to a character boundary. With
  // limit 4, "a" plus a 4-byte character is 5 bytes, so only "a" is kept.
  EXPECT_EQ(codec::cut_utf8("abc", 5), "abc");
  EXPECT_EQ(codec::cut_utf8("abé", 3), "ab");  // é is 2 bytes: never split it
  EXPECT_EQ(codec::cut_utf8("abé", 4), "abé");
  EXPECT_EQ(codec::cut_utf8("a\xf0\x9f\x98\x80", 4), "a");
  // composite joins its parts with 0x1f, so an empty middle part leaves two separators side by
  // side.
  EXPECT_EQ(codec::composite("a", "b"), "a\x1f"
                                        "b");
  EXPECT_EQ(codec::composite("p", "", "o"), "p\x1f\x1fo");
}

}  // namespace
