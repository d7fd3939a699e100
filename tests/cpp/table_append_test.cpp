// The table appender: entries handed over in key order land exactly as
// given, across its own commits and growths of a full map; an entry out of
// order fails naming the database.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backend/lmdb/lmdb_backend.h"
#include "backend/lmdb/table_append.h"

namespace fs = std::filesystem;
using namespace zorlet_store::backend::lmdb;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every pair of `dbi`, duplicates included, in stored order.
Pairs dump_pairs(LmdbBackend& b, MDB_dbi dbi) {
  Pairs out;
  Txn txn;
  EXPECT_EQ(Txn::begin(b.env(), false, txn), MDB_SUCCESS);
  EXPECT_EQ(for_each_record(txn, dbi, [&](std::string_view k, std::string_view v) { out.emplace_back(k, v); }),
            MDB_SUCCESS);
  return out;
}

std::string key_of(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key-%08zu", i);
  return std::string(buf) + std::string(24, 'k');
}

class TableAppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("zorlet_append_" + std::to_string(::getpid()))).string();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto b = LmdbBackend::open(dir_, 1 << 20);  // a 1 MiB map: the appends below grow it several times
    ASSERT_TRUE(b.has_value()) << b.error().display();
    b_ = std::move(*b);
  }
  void TearDown() override {
    if (b_) (void)b_->close();
    fs::remove_all(dir_);
  }
  static const DatabaseDef& database(std::string_view name) {
    for (const DatabaseDef& db : kDatabases)
      if (db.name == name) return db;
    throw std::invalid_argument(std::string(name));
  }
  MDB_dbi dbi(const DatabaseDef& db) { return b_->dbs().*db.handle; }

  std::string dir_;
  std::unique_ptr<LmdbBackend> b_;
};

// Plain and duplicate-sorted databases, with commits every 1000 entries and
// a map that fills: what was appended is what is stored. In the duplicate
// database keys repeat with ascending values, a pair given twice is kept
// once, and a key spans a commit.
TEST_F(TableAppendTest, StoresWhatItIsGivenAcrossCommitsAndGrowth) {
  const uint64_t map_before = b_->environment().map_size();
  const AppendBatch small{1000, 1 << 20};
  Pairs plain, dups;
  {
    const DatabaseDef& db = database("claim_id_idx");
    TableAppender a(b_->environment(), dbi(db), db, small);
    for (size_t i = 0; i < 60000; ++i) {
      plain.emplace_back(key_of(i), std::string(8, static_cast<char>(i)));
      ASSERT_TRUE(a.append(plain.back().first, plain.back().second).has_value());
    }
    ASSERT_TRUE(a.commit().has_value());
    EXPECT_EQ(a.appended(), plain.size());
  }
  {
    const DatabaseDef& db = database("content_id_idx");
    TableAppender a(b_->environment(), dbi(db), db, small);
    for (size_t i = 0; i < 20000; ++i) {
      for (size_t j = 0; j < (i % 5 == 0 ? 1500 : 2); ++j) {
        std::string v = "v" + std::to_string(100000 + j);
        ASSERT_TRUE(a.append(key_of(i), v).has_value());
        if (j == 1) {
          ASSERT_TRUE(a.append(key_of(i), v).has_value());  // dropped
        }
        dups.emplace_back(key_of(i), std::move(v));
      }
      if (i == 40) break;  // keys of 1500 values span several commits
    }
    ASSERT_TRUE(a.commit().has_value());
  }
  EXPECT_GT(b_->environment().map_size(), map_before);
  EXPECT_EQ(dump_pairs(*b_, dbi(database("claim_id_idx"))), plain);
  EXPECT_EQ(dump_pairs(*b_, dbi(database("content_id_idx"))), dups);

  // Appending after what is stored, into a database that holds entries: a
  // further value of the stored last key, then a new key.
  {
    const DatabaseDef& db = database("content_id_idx");
    TableAppender a(b_->environment(), dbi(db), db);
    ASSERT_TRUE(a.append(dups.back().first, "w").has_value());
    ASSERT_TRUE(a.append("zz", "1").has_value());
    ASSERT_TRUE(a.commit().has_value());
  }
  dups.emplace_back(dups.back().first, "w");
  dups.emplace_back("zz", "1");
  EXPECT_EQ(dump_pairs(*b_, dbi(database("content_id_idx"))), dups);
}

TEST_F(TableAppendTest, EntryOutOfOrderFailsNamingTheDatabase) {
  for (const char* name : {"claim_id_idx", "source_idx"}) {
    SCOPED_TRACE(name);
    const DatabaseDef& db = database(name);
    TableAppender a(b_->environment(), dbi(db), db);
    ASSERT_TRUE(a.append("b", "2").has_value());
    auto r = a.append("a", "1");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find(std::string("append ") + name), std::string::npos) << r.error().display();
  }
  // Nothing of the failed transaction was committed.
  EXPECT_TRUE(dump_pairs(*b_, dbi(database("claim_id_idx"))).empty());
}

}  // namespace
