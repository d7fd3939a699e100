// Opening the persistent store: schema version, next_seq recovery, meta
// blobs, tombstones, and the process-wide environment registry.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/lmdb/lmdb_backend.h"
#include "zorlet_core/log.h"

namespace fs = std::filesystem;
using namespace zorlet_store::backend::lmdb;

namespace {

// Each captured log line is kept as "target|message", so a test can check the logging target and
// the message prefix with one string match.
std::vector<std::string> g_lines;
void capture(zorlet_core::log::Level, std::string_view target, std::string_view message) {
  g_lines.push_back(std::string(target) + "|" + std::string(message));
}

// Each test gets its own directory, named by process id and test name, emptied before the test and
// removed after it, so no test sees another's store.
class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zorlet_open_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes raw entries with a backend's own handles, then closes it.
  void poke(const std::function<void(Txn&, const Dbs&)>& write) {
    auto b = LmdbBackend::open(dir_.string());
    ASSERT_TRUE(b.has_value()) << b.error().display();
    Txn txn;
    ASSERT_EQ(Txn::begin((*b)->env(), true, txn), MDB_SUCCESS);
    write(txn, (*b)->dbs());
    ASSERT_EQ(txn.commit(), MDB_SUCCESS);
    // The backend is closed here, so the test's next open is a fresh one that reads the entries
    // just committed.
    ASSERT_TRUE((*b)->close().has_value());
  }

  fs::path dir_;
};

TEST_F(OpenTest, FreshDirectoryGetsVersionFourAndNoNextSeqKey) {
  // Neither "x" nor "y" exists yet; open creates the nested directories and writes no next_seq key
  // until something sets one.
  auto b = LmdbBackend::open((dir_ / "x" / "y").string());
  ASSERT_TRUE(b.has_value()) << b.error().display();
  EXPECT_EQ((*b)->schema_version(), 4u);
  EXPECT_EQ((*b)->next_seq(), 0u);
  Txn txn;
  ASSERT_EQ(Txn::begin((*b)->env(), false, txn), MDB_SUCCESS);
  std::string_view v;
  EXPECT_EQ(txn.get((*b)->dbs().meta_blobs, "next_seq", v), MDB_NOTFOUND);
}

TEST_F(OpenTest, NextSeqIsNeverBehindTheClaimsTable) {
  // A stored next_seq of 3 but claims up to key 9: numbering continues at 10.
  poke([](Txn& txn, const Dbs& d) {
    auto next = codec::encode_u64_le(3);
    ASSERT_EQ(txn.put(d.meta_blobs, "next_seq", {next.data(), 8}), MDB_SUCCESS);
    // The value is only a placeholder; the open still succeeds, and numbering continues from the
    // highest claim key: 9 + 1 = 10.
    auto key = codec::seq_key(9);
    ASSERT_EQ(txn.put(d.claims, codec::view(key), "x"), MDB_SUCCESS);
  });
  auto b = LmdbBackend::open(dir_.string());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((*b)->next_seq(), 10u);
}

// No claims are stored, so the stored 42 is kept: recovery takes the larger of the stored value
// and the highest claim key plus one.
TEST_F(OpenTest, StoredNextSeqAheadOfClaimsWins) {
  poke([](Txn& txn, const Dbs& d) {
    auto next = codec::encode_u64_le(42);
    ASSERT_EQ(txn.put(d.meta_blobs, "next_seq", {next.data(), 8}), MDB_SUCCESS);
  });
  auto b = LmdbBackend::open(dir_.string());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((*b)->next_seq(), 42u);
}

// A stored version 5, above the 4 a fresh store gets, is not lowered by a writable open; once the
// key is deleted, a read-only open reports 2.
TEST_F(OpenTest, NewerSchemaVersionStaysAndMissingOneReadsTwoWhenReadOnly) {
  poke([](Txn& txn, const Dbs& d) {
    auto five = codec::encode_u32_le(5);
    ASSERT_EQ(txn.put(d.meta_blobs, "schema_version", {five.data(), 4}), MDB_SUCCESS);
  });
  {
    auto b = LmdbBackend::open(dir_.string());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ((*b)->schema_version(), 5u);
    ASSERT_TRUE((*b)->close().has_value());
  }
  poke([](Txn& txn, const Dbs& d) { ASSERT_EQ(txn.del(d.meta_blobs, "schema_version"), MDB_SUCCESS); });
  auto ro = LmdbBackend::open_read_only(dir_.string());
  ASSERT_TRUE(ro.has_value()) << ro.error().display();
  EXPECT_EQ((*ro)->schema_version(), 2u);
}

TEST_F(OpenTest, GarbageAliasBlobWarnsAndStartsEmpty) {
  // The bytes do not decode as an alias blob: open still succeeds, starts with empty aliases and
  // logs exactly one line under the backend's target.
  poke([](Txn& txn, const Dbs& d) { ASSERT_EQ(txn.put(d.meta_blobs, "aliases", "\xff\x01garbage"), MDB_SUCCESS); });
  g_lines.clear();
  zorlet_core::log::set_sink(capture);
  auto b = LmdbBackend::open(dir_.string());
  zorlet_core::log::set_sink(nullptr);
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE((*b)->aliases().parent.empty());
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].rfind("zorlet_store::backend::lmdb|Failed to deserialize aliases: ", 0), 0u) << g_lines[0];
}

TEST_F(OpenTest, TombstonesAreLoadedFromStatusBytes) {
  poke([](Txn& txn, const Dbs& d) {
    // Only the status byte 2 counts as a tombstone; the values 0, 1, 3 and an empty value leave
    // their ids out of tombstoned_ids.
    ASSERT_EQ(txn.put(d.status_overrides, "t", std::string_view("\x02", 1)), MDB_SUCCESS);
    ASSERT_EQ(txn.put(d.status_overrides, "a", std::string_view("\x00", 1)), MDB_SUCCESS);
    ASSERT_EQ(txn.put(d.status_overrides, "r", std::string_view("\x01", 1)), MDB_SUCCESS);
    ASSERT_EQ(txn.put(d.status_overrides, "p", std::string_view("\x03", 1)), MDB_SUCCESS);
    ASSERT_EQ(txn.put(d.status_overrides, "e", std::string_view()), MDB_SUCCESS);
  });
  auto b = LmdbBackend::open(dir_.string());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((*b)->view().tombstoned_ids, (std::unordered_set<std::string>{"t"}));
}

TEST_F(OpenTest, SharedEnvironmentOutlivesTheFirstClose) {
  // Both opens of one directory get the same MDB_env; closing a makes a's env() throw, while b
  // keeps reading through the shared environment.
  auto a = LmdbBackend::open(dir_.string());
  auto b = LmdbBackend::open(dir_.string());
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ((*a)->env(), (*b)->env());
  ASSERT_TRUE((*a)->close().has_value());
  EXPECT_THROW((*a)->env(), zorlet_core::errors::InternalFault);
  EXPECT_EQ((*b)->schema_version(), 4u);
  // A second close has nothing to do.
  EXPECT_TRUE((*a)->close().has_value());
}

TEST_F(OpenTest, FlushWritesNextSeqEvenWhenNothingIsDirty) {
  {
    auto b = LmdbBackend::open(dir_.string());
    ASSERT_TRUE(b.has_value());
    (*b)->set_next_seq(7);
    ASSERT_TRUE((*b)->close().has_value());
  }
  auto b = LmdbBackend::open(dir_.string());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((*b)->next_seq(), 7u);
}


// An open that LMDB refuses keeps LMDB's return code beside its text, as a
// write's failure does, so callers decide on the code.
TEST_F(OpenTest, RefusedOpenKeepsTheReturnCode) {
  fs::create_directories(dir_);
  const fs::path file = dir_ / "not_a_store";
  { std::ofstream(file) << "x"; }
  // The path is a regular file, so LMDB refuses with ENOTDIR; the error keeps that code, and its
  // text comes from strerror.
  auto b = LmdbBackend::open_read_only(file.string());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().code(), ENOTDIR) << b.error().display();
  EXPECT_EQ(b.error().display(), "ProvenanceError: open read-only LMDB: " + std::string(std::strerror(ENOTDIR)));
}

}  // namespace
