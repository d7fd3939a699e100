// The damage check over hand-damaged stores, which Python cannot produce:
// an undecodable claim, an index entry pointing past every written claim,
// wrong value sizes; and the meta-page reading that guards every open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "backend/lmdb/lmdb_backend.h"
#include "backend/lmdb/verify.h"

namespace fs = std::filesystem;
using namespace zorlet_store::backend::lmdb;
using zorlet_core::types::Claim;

namespace {

// Every claim shares content id, subject, predicate, object and timestamp, and only the id and
// source may differ. SetUp's three claims therefore share keys such as "src" in source_idx and
// "cnt" in content_id_idx.
Claim make(std::string id, std::string source = "src") {
  Claim c;
  c.claim_id = std::move(id);
  c.content_id = "cnt";
  c.subject = {"a", "gene", "", {}};
  c.predicate = {"binds", "relation"};
  c.object = {"b", "gene", "", {}};
  c.confidence = 0.5;
  c.provenance.source_type = "paper";
  c.provenance.source_id = std::move(source);
  c.timestamp = 3;
  return c;
}

// Gives the key bytes codec::seq_key makes for a sequence number as a string. The test then uses
// them either as a claims key or as an index value that points at a claim.
std::string seq(uint64_t s) { return std::string(codec::view(codec::seq_key(s))); }

// A problem counts only if it starts with "<db>: " and contains the text somewhere after that. For
// example, "claims: seq 1: record does not decode" matches ("claims", "seq 1: record does not
// decode").
bool mentions(const VerifyReport& r, std::string_view db, std::string_view text) {
  return std::any_of(r.problems.begin(), r.problems.end(), [&](const std::string& p) {
    return p.starts_with(std::string(db) + ": ") && p.find(text) != std::string::npos;
  });
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep each test's store apart. SetUp writes c0 to c2 and closes the
    // store, so every test starts from a closed store holding three claims.
    dir_ = fs::temp_directory_path() / ("zorlet_verify_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    auto b = LmdbBackend::open(dir_.string());
    ASSERT_TRUE(b.has_value()) << b.error().display();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*b)->insert_claim(make("c" + std::to_string(i))));
    ASSERT_TRUE((*b)->close().has_value());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes raw entries with a backend's own handles, then closes it.
  void poke(const std::function<void(Txn&, const Dbs&)>& write) {
    // Opens a write transaction (true), lets the callback put raw bytes past the backend's own
    // encoding, and commits. An ASSERT inside the callback returns only from the callback.
    auto b = LmdbBackend::open(dir_.string());
    ASSERT_TRUE(b.has_value()) << b.error().display();
    Txn txn;
    ASSERT_EQ(Txn::begin((*b)->env(), true, txn), MDB_SUCCESS);
    write(txn, (*b)->dbs());
    ASSERT_EQ(txn.commit(), MDB_SUCCESS);
    ASSERT_TRUE((*b)->close().has_value());
  }

  fs::path dir_;
};

TEST_F(VerifyTest, HealthyStoreIsOkAndEveryDatabaseIsCounted) {
  VerifyReport r = verify_in_child(dir_.string());
  EXPECT_TRUE(r.ok()) << (r.problems.empty() ? "" : r.problems[0]);
  // The report lists one entry per database: 24 in all.
  ASSERT_EQ(r.checked.size(), 24u);
  // Walk order: claims, then meta_blobs (for next_seq), then by layout.
  const std::vector<std::string> order = {
      "claims",          "meta_blobs",         "claim_id_idx",      "claim_summaries",  "entities",
      "status_overrides", "pred_type_counts",  "src_type_counts",   "entity_type_counts", "pred_id_counts",
      "entity_pred_counts", "entity_src_counts", "pred_pair_counts", "content_id_idx",   "entity_claims_idx",
      "timestamp_idx",   "source_idx",         "predicate_idx",     "namespace_idx",    "project_idx",
      "adjacency_idx",   "entity_type_idx",    "text_idx",          "causal_adj",
  };
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(r.checked[i].first, order[i]) << i;
  auto claims = std::find_if(r.checked.begin(), r.checked.end(), [](auto& e) { return e.first == "claims"; });
  ASSERT_NE(claims, r.checked.end());
  // The count for claims is the three claims SetUp wrote.
  EXPECT_EQ(claims->second, 3u);
}

TEST_F(VerifyTest, DamageIsReportedEntryByEntry) {
  poke([](Txn& txn, const Dbs& d) {
    // Writes eight bytes at seq 1 that the claim decoder rejects.
    ASSERT_EQ(txn.put(d.claims, seq(1), std::string("\x01garbage", 8)), MDB_SUCCESS);
    // 999999 lies past every sequence written, so this index entry has no claim.
    ASSERT_EQ(txn.put(d.source_idx, "src", seq(999999)), MDB_SUCCESS);  // never written
    // Counter values are checked by size: a 3-byte text where 8 bytes are expected.
    ASSERT_EQ(txn.put(d.pred_type_counts, "relation", "123"), MDB_SUCCESS);
    // The key joins entity and source with \x1f. The value is 8 zero bytes, but this table expects
    // 16.
    ASSERT_EQ(txn.put(d.entity_src_counts, "a\x1fsrc", std::string(8, '\0')), MDB_SUCCESS);
    // The problem for claim_id_idx quotes the key, "ghost", before naming the missing seq.
    ASSERT_EQ(txn.put(d.claim_id_idx, "ghost", seq(2000000)), MDB_SUCCESS);
  });
  VerifyReport r = verify_in_child(dir_.string());
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(mentions(r, "claims", "seq 1: record does not decode")) << ::testing::PrintToString(r.problems);
  EXPECT_TRUE(mentions(r, "source_idx", "points at seq 999999")) << ::testing::PrintToString(r.problems);
  EXPECT_TRUE(mentions(r, "pred_type_counts", "3 bytes, expected 8")) << ::testing::PrintToString(r.problems);
  EXPECT_TRUE(mentions(r, "entity_src_counts", "8 bytes, expected 16")) << ::testing::PrintToString(r.problems);
  EXPECT_TRUE(mentions(r, "claim_id_idx", "\"ghost\": points at seq 2000000")) << ::testing::PrintToString(r.problems);
}

TEST_F(VerifyTest, ProblemsAreCappedWithACountOfTheRest) {
  poke([](Txn& txn, const Dbs& d) {
    // The 150 one-byte counter values each give one problem. The report keeps kMaxVerifyProblems
    // of them plus one summary line, so "50 more" means the cap is 100.
    for (int i = 0; i < 150; ++i)
      ASSERT_EQ(txn.put(d.src_type_counts, "t" + std::to_string(i), "x"), MDB_SUCCESS);
  });
  VerifyReport r = verify_in_child(dir_.string());
  ASSERT_EQ(r.problems.size(), kMaxVerifyProblems + 1);
  EXPECT_EQ(r.problems.back(), "... and 50 more problems");
}

TEST_F(VerifyTest, TruncatedFileIsAFindingNotACrash) {
  // Cuts data.mdb down to 12288 bytes. The check must report the file as truncated, not fail while
  // reading it.
  fs::resize_file(dir_ / "data.mdb", 12288);
  VerifyReport r = verify_in_child(dir_.string());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.problems[0].find("is truncated"), std::string::npos) << r.problems[0];
}

TEST_F(VerifyTest, ReportSurvivesItsJsonForm) {
  VerifyReport r;
  // The second text holds a 0xff byte that is not valid UTF-8 alone. Only the first problem's text
  // is compared after the round trip.
  r.problems = {"claims: seq 1: x", "\xff odd"};
  r.checked = {{"claims", 3}, {"entities", 0}};
  r.purged_leftovers = 7;
  r.partly_indexed_claims = 3;
  auto back = verify_report_from_json(verify_report_to_json(r));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back->problems[0], r.problems[0]);
  EXPECT_EQ(back->checked, r.checked);
  EXPECT_EQ(back->purged_leftovers, 7u);
  EXPECT_EQ(back->partly_indexed_claims, 3u);
}

// The meta page offsets against files this library wrote, small and grown:
// the pages in use never exceed the file, and end within its last page.
TEST_F(VerifyTest, MetaPagesGiveThePagesInUse) {
  // Round 0 inserts nothing, while rounds 1 and 2 add 2000 and 4000 claims. The meta pages are
  // thus read from a small file and from grown ones.
  for (int round = 0; round < 3; ++round) {
    auto b = LmdbBackend::open(dir_.string());
    ASSERT_TRUE(b.has_value()) << b.error().display();
    std::vector<Claim> batch;
    for (int i = 0; i < 2000 * round; ++i) batch.push_back(make("r" + std::to_string(round) + "_" + std::to_string(i)));
    (*b)->insert_claims_batch(std::move(batch));
    ASSERT_TRUE((*b)->close().has_value());
    // Closing and then releasing the backend frees the environment before the file is read
    // directly.
    b->reset();
    auto extent = read_data_file_extent((dir_ / "data.mdb").string());
    ASSERT_TRUE(extent.has_value()) << extent.error().display();
    EXPECT_EQ(extent->page_size, static_cast<uint32_t>(::sysconf(_SC_PAGESIZE)));
    EXPECT_LE(extent->bytes_in_use, extent->file_size);
    // Together with the line above, this bounds bytes_in_use: above file_size minus one page, and
    // at most file_size.
    EXPECT_GT(extent->bytes_in_use + extent->page_size, extent->file_size) << "round " << round;
  }
}

}  // namespace
