// The rebuild's tally of the composite-key counter tables against the keys the
// write path builds, counted claim by claim in a sorted map; and a rebuild of a
// store large enough to read on helper threads against a normal load.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backend/lmdb/analytics_tally.h"
#include "backend/lmdb/lmdb_backend.h"
#include "table_dump.h"

namespace fs = std::filesystem;
using namespace zorlet_store::backend::lmdb;

namespace {

struct Sides {
  std::string subject, predicate, object, source;
  double confidence;
};

// (count, sum bits) per key, in byte order of the keys.
using Counts = std::map<std::string, std::pair<uint64_t, uint64_t>>;

std::array<Counts, 3> expected(const std::vector<Sides>& claims) {
  std::array<Counts, 3> out;
  std::array<std::map<std::string, codec::ConfCounter>, 3> sums;
  for (const Sides& c : claims)
    for_each_analytics_key(
        c.subject, c.predicate, c.object, c.source,
        [&](CounterTable t, std::string key) {
          if (key_fits(key)) sums[static_cast<size_t>(t)][key].count += 1;
        },
        [&](CounterTable t, std::string key) {
          if (!key_fits(key)) return;
          auto& counter = sums[static_cast<size_t>(t)][key];
          counter.count += 1;
          counter.sum += c.confidence;
        });
  for (size_t t = 0; t < 3; ++t)
    for (const auto& [key, c] : sums[t]) out[t][key] = {c.count, std::bit_cast<uint64_t>(c.sum)};
  return out;
}

std::array<Counts, 3> tallied(const std::vector<Sides>& claims, unsigned helpers, bool& by_ranks) {
  AnalyticsTally tally;
  for (const Sides& c : claims) tally.add(c.subject, c.predicate, c.object, c.source, c.confidence);
  tally.finish(helpers);
  by_ranks = tally.counted_by_ranks();
  std::array<Counts, 3> out;
  for (auto t : {CounterTable::EntityPred, CounterTable::EntitySrc, CounterTable::PredPair}) {
    std::string previous;
    bool first = true;
    tally.for_each(t, [&](std::string_view key, uint64_t count, double sum) {
      EXPECT_TRUE(first || previous < key) << "keys out of order at " << key;
      previous = key;
      first = false;
      out[static_cast<size_t>(t)][std::string(key)] = {count, std::bit_cast<uint64_t>(sum)};
      return true;
    });
  }
  return out;
}

// Claims over a few entities whose ids are prefixes of one another, share
// bytes above 0x7F, and double as source ids; sums that depend on their order.
std::vector<Sides> plain_claims(size_t n) {
  const std::vector<std::string> ids = {"e", "e1", "e1x", "e10", "e1:", "e\xc3\xa9", "\xc3\xa9", "s1", "z"};
  const std::vector<std::string> predicates = {"binds", "", "activates", "b"};
  std::vector<Sides> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back({ids[i % ids.size()], predicates[i % predicates.size()], ids[(i * 7 + i / 5) % ids.size()],
                   i % 3 ? "s1" : "e1", 0.1 * static_cast<double>(i % 10) + 1e-3 * static_cast<double>(i % 7)});
  return out;
}

TEST(AnalyticsTallyTest, CountsWhatTheWritePathCountsOnEitherPath) {
  struct Case {
    const char* name;
    std::vector<Sides> extra;  // added to a plain set
    bool by_ranks;
  };
  const std::string at470(470, 'o'), at471(471, 'o');
  std::string wide;  // 2-byte characters: the 470 and 490 cuts fall inside one
  while (wide.size() < 495) wide += "\xc3\xa9";
  const std::vector<Case> cases = {
      {"plain texts", {}, true},
      {"object at the smaller cut", {{"e1", "binds", at470, "s1", 0.5}}, true},
      {"object past the smaller cut", {{"e1", "binds", at471, "s1", 0.5}}, false},
      {"cuts inside a character", {{"e1", "binds", wide, "s1", 0.5}, {wide, "binds", "e1", "s1", 0.25}}, false},
      {"pair key past its cut", {{std::string(300, 's'), "binds", std::string(199, 'o'), "s1", 0.5}}, false},
      {"keys too long for LMDB", {{std::string(600, 's'), "binds", "e1", "s1", 0.5}}, false},
      {"separator inside texts",  // two claims whose composite keys collide
       {{"e1\x1f" "binds", "x", "e", "s1", 0.5}, {"e1", "binds\x1fx", "e", "s1", 0.75}},
       false},
      {"control byte below the separator", {{"e1\x01", "binds", "e1", "s1", 0.5}}, false},
  };
  for (const Case& c : cases) {
    for (unsigned helpers : {0u, 2u}) {
      auto claims = plain_claims(200);
      claims.insert(claims.end(), c.extra.begin(), c.extra.end());
      auto more = plain_claims(50);
      claims.insert(claims.end(), more.begin(), more.end());
      bool by_ranks = false;
      EXPECT_EQ(tallied(claims, helpers, by_ranks), expected(claims)) << c.name;
      EXPECT_EQ(by_ranks, c.by_ranks) << c.name;
    }
  }
}

TEST(AnalyticsTallyTest, EmptyTallyHasNoCounters) {
  bool by_ranks = false;
  EXPECT_EQ(tallied({}, 1, by_ranks), (std::array<Counts, 3>{}));
}

// A rebuild of more claims than one thread reads writes what normal writes do.
TEST(AnalyticsTallyTest, RebuildOnHelperThreadsWritesWhatTheWritePathWrites) {
  const fs::path base = fs::temp_directory_path() / ("zorlet_tally_" + std::to_string(::getpid()));
  fs::remove_all(base);
  auto load = [&](const char* name, bool bulk) {
    auto b = LmdbBackend::open((base / name).string());
    EXPECT_TRUE(b.has_value());
    (*b)->set_bulk_load_mode(bulk);
    std::vector<zorlet_core::types::Claim> claims;
    int i = 0;
    for (const Sides& s : plain_claims(9000)) {
      zorlet_core::types::Claim c;
      c.claim_id = "c" + std::to_string(i);
      c.content_id = "k" + std::to_string(i % 11);
      c.subject.id = s.subject;
      c.object.id = s.object;
      c.predicate.id = s.predicate.empty() ? "p" : s.predicate;  // the write path refuses an empty one
      c.predicate.predicate_type = i % 4 ? "causal" : "";
      c.provenance.source_type = i % 5 ? "paper" : "";
      c.provenance.source_id = s.source;
      c.confidence = s.confidence;
      c.timestamp = i++;
      claims.push_back(std::move(c));
    }
    EXPECT_EQ((*b)->insert_claims_batch(std::move(claims)), 9000u);
    (*b)->set_bulk_load_mode(false);
    return std::move(*b);
  };
  auto normal = load("normal", false);
  auto bulk = load("bulk", true);
  ASSERT_TRUE(bulk->rebuild_counters().has_value());
  const auto dump = zorlet_test::dump_table;
  for (MDB_dbi Dbs::*table : {&Dbs::pred_type_counts, &Dbs::pred_id_counts, &Dbs::src_type_counts,
                              &Dbs::entity_pred_counts, &Dbs::entity_src_counts, &Dbs::pred_pair_counts,
                              &Dbs::claim_summaries}) {
    auto rebuilt = dump(*bulk, bulk->dbs().*table);
    EXPECT_FALSE(rebuilt.empty());
    EXPECT_EQ(rebuilt, dump(*normal, normal->dbs().*table)) << database_name(bulk->dbs(), bulk->dbs().*table);
  }
  normal.reset();
  bulk.reset();
  fs::remove_all(base);
}


// The tally's fast path takes every key as its parts joined whole; the rule
// it asks (analytics_keys_uncut) must agree with the keys the write path
// builds, at each cut's edge.
TEST(AnalyticsTallyTest, UncutRuleAgreesWithTheKeysTheWritePathBuilds) {
  struct Case {
    size_t subject, predicate, object;
  };
  const Case cases[] = {
      {5, 5, 470}, {5, 5, 471}, {5, 5, 490}, {5, 5, 491},  // the object cuts of entity_src and entity_pred
      {200, 98, 200}, {200, 99, 200},                      // the whole pred_pair key at 500 and 501 bytes
      {1, 1, 1}, {480, 5, 5},
  };
  for (const Case& c : cases) {
    const std::string subject(c.subject, 's'), predicate(c.predicate, 'p'), object(c.object, 'o'), source = "src";
    const std::string sep(1, '\x1f');
    std::vector<std::string> built, joined = {subject + sep + predicate, object + sep + predicate,
                                              subject + sep + source,    object + sep + source,
                                              predicate + sep + subject + sep + object};
    std::string scratch;
    for_each_analytics_key_view(
        subject, predicate, object, source, scratch, [&](CounterTable, std::string_view k) { built.emplace_back(k); },
        [&](CounterTable, std::string_view k) { built.emplace_back(k); });
    std::sort(built.begin(), built.end());
    std::sort(joined.begin(), joined.end());
    EXPECT_EQ(built == joined, analytics_keys_uncut(c.subject, c.predicate, c.object))
        << c.subject << " " << c.predicate << " " << c.object;
  }
}
}  // namespace
