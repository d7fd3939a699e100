// What a lossy read reports: stored entries a lookup cannot decode are
// skipped, and each call says once, through the log, how many it skipped and
// from which database.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backend/lmdb/lmdb_backend.h"
#include "zorlet_core/log.h"

namespace fs = std::filesystem;
using namespace zorlet_store::backend::lmdb;
using zorlet_core::types::Claim;

namespace {

// Warn-level messages captured by the sink. It is cleared before each checked call, so its size
// counts that call's warnings.
std::vector<std::string> g_warnings;

// Log sink that keeps only warnings and ignores the middle argument.
void capture(zorlet_core::log::Level level, std::string_view, std::string_view message) {
  if (level == zorlet_core::log::Level::Warn) g_warnings.emplace_back(message);
}

// Every claim shares subject "a" and source "src", so each lookup in the test matches all five
// claims when nothing is damaged.
Claim make(int i) {
  Claim c;
  c.claim_id = "c" + std::to_string(i);
  c.content_id = "cnt";
  c.subject = {"a", "gene", "", {}};
  c.predicate = {"binds", "relation"};
  c.object = {"b", "gene", "", {}};
  c.confidence = 0.5;
  c.provenance.source_type = "paper";
  c.provenance.source_id = "src";
  c.timestamp = i;
  return c;
}

class ReadDiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs apart; the directory is cleared first in case an
    // earlier run left it behind.
    dir_ = fs::temp_directory_path() / ("zorlet_readdiag_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    auto b = LmdbBackend::open(dir_.string());
    ASSERT_TRUE(b.has_value()) << b.error().display();
    b_ = std::move(*b);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(b_->insert_claim(make(i)));
    // Two claim records overwritten with bytes that do not decode.
    Txn txn;
    ASSERT_EQ(Txn::begin(b_->env(), true, txn), MDB_SUCCESS);
    // Overwrites the records at sequence keys 1 and 3, two of the five. The value is a short byte
    // string that does not decode as a claim.
    for (uint64_t seq : {1, 3})
      ASSERT_EQ(txn.put(b_->dbs().claims, codec::view(codec::seq_key(seq)), std::string("\x01not zstd")),
                MDB_SUCCESS);
    ASSERT_EQ(txn.commit(), MDB_SUCCESS);
    g_warnings.clear();
    // The sink is installed only after the store is populated, so warnings from setup are not
    // captured.
    zorlet_core::log::set_sink(capture);
  }
  void TearDown() override {
    // The sink is detached before the backend is destroyed, so any logging during teardown is not
    // captured.
    zorlet_core::log::set_sink(nullptr);
    b_.reset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::unique_ptr<LmdbBackend> b_;
};

TEST_F(ReadDiagnosticsTest, EachLookupWarnsOnceWithTheSkippedCountAndDatabase) {
  struct Case {
    const char* operation;
    std::function<size_t()> call;
  };
  const Case cases[] = {
      {"all_claims", [&] { return b_->all_claims(0, 0).size(); }},
      {"most_recent_claims", [&] { return b_->most_recent_claims(10).size(); }},
      {"claims_for", [&] { return b_->claims_for("a", std::nullopt, std::nullopt, 0.0, 0).size(); }},
      {"claims_by_source_id", [&] { return b_->claims_by_source_id("src").size(); }},
  };
  for (const Case& c : cases) {
    g_warnings.clear();
    // Three claims survive, since five were inserted and two were overwritten.
    EXPECT_EQ(c.call(), 3u) << c.operation;
    ASSERT_EQ(g_warnings.size(), 1u) << c.operation;
    EXPECT_EQ(g_warnings[0],
              std::string(c.operation) + ": skipped 2 stored entries of claims that could not be decoded");
  }
}

TEST_F(ReadDiagnosticsTest, ALookupThatSkipsNothingSaysNothing) {
  // get_claim("c0") and count_claims() both run against the damaged store; count_claims() still
  // reports all 5 claims, and neither call produces a warning.
  EXPECT_TRUE(b_->get_claim("c0").has_value());
  EXPECT_EQ(b_->count_claims(), 5u);
  EXPECT_TRUE(g_warnings.empty());
}

}  // namespace
