// A whole load into a store without claims is built in key order; it must
// leave every database exactly as the batch insert leaves it for the same
// call: duplicate ids (within a chunk and across chunks), refused claims
// (which take no number, and whose id a later claim may still take), alias
// claims, causal predicates, object ids past the index cut, payloads and
// optional fields, in both counter modes, with everything held in memory
// and with runs spilled at a tiny budget.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "backend/lmdb/key_order_load.h"
#include "backend/lmdb/lmdb_backend.h"
#include "table_dump.h"
#include "zorlet_core/json.h"

namespace fs = std::filesystem;
using namespace zorlet_store::backend::lmdb;
using zorlet_core::types::Claim;
using zorlet_store::WriteReport;

namespace {

// Claims with every case a load meets, in chunks of the given sizes.
std::vector<std::vector<Claim>> mixed_chunks(const std::vector<size_t>& sizes) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const char* predicates[] = {"relates_to", "activates", "inhibits", "same_as", "not_same_as", "binds"};
  std::vector<std::vector<Claim>> chunks;
  std::vector<std::string> ids;
  size_t n = 0;
  for (size_t size : sizes) {
    auto& chunk = chunks.emplace_back();
    for (size_t i = 0; i < size; ++i, ++n) {
      Claim c;
      // One in nine repeats an earlier id: of this chunk or of an earlier one.
      c.claim_id = (n % 9 == 4 && !ids.empty()) ? ids[rng() % ids.size()] : "claim-" + std::to_string(n);
      ids.push_back(c.claim_id);
      c.content_id = "content-" + std::to_string(n % 1000);
      c.subject = {"e" + std::to_string(rng() % 300), "gene", "", {}};
      c.object = {"e" + std::to_string(rng() % 300), "protein", "", {}};
      if (n % 53 == 0) c.object.id = "long-" + std::string(492, 'o');        // past the object cut
      if (n % 401 == 0) c.subject.id = "refused-" + std::string(520, 's');  // no LMDB key: refused
      if (n % 37 == 0) c.object.id = c.subject.id;
      c.predicate = {predicates[rng() % std::size(predicates)], n % 5 ? "relation" : ""};
      c.confidence = unit(rng);
      c.provenance.source_type = n % 7 ? "paper" : "";
      c.provenance.source_id = "src" + std::to_string(rng() % 40);
      if (n % 11 == 0) c.provenance.project = "proj" + std::to_string(n % 3);
      if (n % 13 == 0) c.ns = "ns" + std::to_string(n % 4);
      c.timestamp = 1'700'000'000 + static_cast<int64_t>(rng() % 5000);
      if (n % 17 == 0) c.payload = zorlet_core::types::Payload{"s1", *zorlet_core::json::parse(R"({"k": [1, 2.5, "x"]})")};
      chunk.push_back(std::move(c));
    }
  }
  return chunks;
}

class Chunks final : public zorlet_store::backend::ClaimChunks {
 public:
  explicit Chunks(std::vector<std::vector<Claim>> chunks) : chunks_(std::move(chunks)) {}
  bool next(std::vector<Claim>& chunk) override {
    if (at_ >= chunks_.size()) return false;
    chunk = chunks_[at_++];
    return true;
  }

 private:
  std::vector<std::vector<Claim>> chunks_;
  size_t at_ = 0;
};

struct Loaded {
  uint64_t stored, refused, skipped;
  std::vector<std::vector<std::pair<std::string, std::string>>> tables;
};

Loaded load(const std::string& dir, const std::vector<std::vector<Claim>>& chunks, bool bulk, bool key_order) {
  fs::create_directories(dir);
  auto b = LmdbBackend::open(dir);
  EXPECT_TRUE(b.has_value());
  (*b)->set_bulk_load_mode(bulk);
  ::setenv("ZORLET_KEY_ORDER_LOAD", key_order ? "1" : "0", 1);
  EXPECT_EQ(key_order_fits(**b), key_order);
  WriteReport report("insert_bulk");
  Chunks given(chunks);
  const uint64_t stored =
      key_order ? insert_claims_key_order(**b, given, report) : (*b)->insert_claims_batch(given, report);
  Loaded out{stored, report.refused_count(), report.skipped_count(), {}};
  ::unsetenv("ZORLET_KEY_ORDER_LOAD");
  EXPECT_TRUE((*b)->checkpoint().has_value());  // the alias groups and next_seq reach meta_blobs
  for (const DatabaseDef& db : kDatabases) out.tables.push_back(zorlet_test::dump_pairs(**b, (*b)->dbs().*db.handle));
  EXPECT_TRUE((*b)->close().has_value());
  return out;
}

class KeyOrderLoadTest : public ::testing::TestWithParam<std::tuple<bool, const char*>> {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("zorlet_keyorder_" + std::to_string(::getpid()))).string();
    fs::remove_all(dir_);
    ::setenv("ZORLET_LOAD_MEMORY_MIB", std::get<1>(GetParam()), 1);
  }
  void TearDown() override {
    ::unsetenv("ZORLET_LOAD_MEMORY_MIB");
    fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_P(KeyOrderLoadTest, WritesEveryDatabaseAsTheBatchInsertDoes) {
  const bool bulk = std::get<0>(GetParam());
  // Chunks of an insert_bulk (runs of up to 100000) and of a stream of small
  // batches; the second list has a chunk past 100000 claims.
  for (const auto& sizes : {std::vector<size_t>{3000, 1, 2500, 4000}, std::vector<size_t>{120000, 900}}) {
    SCOPED_TRACE(sizes.size());
    const auto chunks = mixed_chunks(sizes);
    fs::remove_all(dir_);
    const Loaded batch = load(dir_ + "/batch", chunks, bulk, false);
    const Loaded sorted = load(dir_ + "/sorted", chunks, bulk, true);
    EXPECT_GT(batch.stored, 0u);
    EXPECT_GT(batch.refused, 0u);
    EXPECT_GT(batch.skipped, 0u);
    EXPECT_EQ(sorted.stored, batch.stored);
    EXPECT_EQ(sorted.refused, batch.refused);
    EXPECT_EQ(sorted.skipped, batch.skipped);
    for (size_t i = 0; i < std::size(kDatabases); ++i) {
      SCOPED_TRACE(kDatabases[i].name);
      EXPECT_EQ(sorted.tables[i].size(), batch.tables[i].size());
      EXPECT_TRUE(sorted.tables[i] == batch.tables[i]);
    }
    // Nothing of the spill directory is left beside the store.
    for (const auto& entry : fs::directory_iterator(dir_ + "/sorted"))
      EXPECT_EQ(entry.path().filename().string().rfind("load-spill", 0), std::string::npos) << entry.path();
  }
}

// Normal and bulk-load mode; the default budget (everything in memory) and
// 1 MiB (runs spill several times per chunk of 100000).
INSTANTIATE_TEST_SUITE_P(ModesAndBudgets, KeyOrderLoadTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values("256", "1")));

// A store that holds claims keeps the batch path, and a store built in key
// order takes later batches as one built by the batch insert does.
TEST(KeyOrderLoad, LaterLoadsIntoAStoreWithClaimsTakeTheBatchPath) {
  const std::string dir = (fs::temp_directory_path() / ("zorlet_keyorder_later_" + std::to_string(::getpid()))).string();
  fs::remove_all(dir);
  const auto chunks = mixed_chunks({2000, 2000});
  std::vector<std::vector<std::pair<std::string, std::string>>> tables[2];
  for (bool key_order : {false, true}) {
    const std::string at = dir + (key_order ? "/k" : "/b");
    fs::create_directories(at);
    auto b = LmdbBackend::open(at);
    ASSERT_TRUE(b.has_value());
    ::setenv("ZORLET_KEY_ORDER_LOAD", key_order ? "1" : "0", 1);
    for (const auto& chunk : chunks) {
      WriteReport report("insert_bulk");
      Chunks one({chunk});
      if (key_order_fits(**b)) insert_claims_key_order(**b, one, report);
      else (*b)->insert_claims_batch(one, report);
    }
    ::unsetenv("ZORLET_KEY_ORDER_LOAD");
    ASSERT_TRUE((*b)->checkpoint().has_value());
    for (const DatabaseDef& db : kDatabases) tables[key_order].push_back(zorlet_test::dump_pairs(**b, (*b)->dbs().*db.handle));
    ASSERT_TRUE((*b)->close().has_value());
  }
  for (size_t i = 0; i < std::size(kDatabases); ++i) EXPECT_TRUE(tables[0][i] == tables[1][i]) << kDatabases[i].name;
  fs::remove_all(dir);
}

// A load's marker left in meta_blobs (as by a load killed part-way) makes
// the next writable open drop the claims, unless another instance of this
// process holds the store: that one may be the load itself, still running.
TEST(KeyOrderLoad, OnlyTheStoresSoleOpenerDropsAnInterruptedLoad) {
  const std::string dir = (fs::temp_directory_path() / ("zorlet_keyorder_marker_" + std::to_string(::getpid()))).string();
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto count = [](LmdbBackend& b) {
    Txn txn;
    EXPECT_EQ(Txn::begin(b.env(), false, txn), MDB_SUCCESS);
    return txn.entries(b.dbs().claims).value_or(0);
  };
  {
    auto b = LmdbBackend::open(dir);
    ASSERT_TRUE(b.has_value());
    WriteReport report("insert_bulk");
    Chunks one(mixed_chunks({500}));
    ASSERT_GT((*b)->insert_claims_batch(one, report), 0u);
    Txn txn;
    ASSERT_EQ(Txn::begin((*b)->env(), true, txn), MDB_SUCCESS);
    ASSERT_EQ(txn.put((*b)->dbs().meta_blobs, kMetaKeyOrderLoad, "marker"), MDB_SUCCESS);
    ASSERT_EQ(txn.commit(), MDB_SUCCESS);

    auto second = LmdbBackend::open(dir);  // shares the environment
    ASSERT_TRUE(second.has_value());
    EXPECT_GT(count(**second), 0u);
    ASSERT_TRUE((*second)->close().has_value());
    ASSERT_TRUE((*b)->close().has_value());
  }
  auto b = LmdbBackend::open(dir);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(count(**b), 0u);
  for (const EntryDef& entry : kClaimEntries)
    EXPECT_TRUE(zorlet_test::dump_pairs(**b, (*b)->dbs().*kDatabases[entry.db].handle).empty()) << kDatabases[entry.db].name;
  {
    Txn txn;
    ASSERT_EQ(Txn::begin((*b)->env(), false, txn), MDB_SUCCESS);
    EXPECT_FALSE(load_interrupted(txn, (*b)->dbs()));
  }
  ASSERT_TRUE((*b)->close().has_value());
  fs::remove_all(dir);
}

}  // namespace
