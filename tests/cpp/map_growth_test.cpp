// Map growth of the persistent store, with maps far smaller than the rule
// gives so a few megabytes reach their end: a writer whose map fills grows it
// and carries on; a reader whose map another process outgrew adopts the new
// size; neither may change the map while another transaction of the process
// is open on the environment.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "backend/lmdb/lmdb_backend.h"
#include "zorlet_core/log.h"

namespace fs = std::filesystem;
using namespace zorlet_store::backend::lmdb;
using zorlet_core::types::Claim;

namespace {

constexpr uint64_t kMiB = 1 << 20;

std::vector<std::string> g_lines;
void capture(zorlet_core::log::Level, std::string_view, std::string_view message) {
  g_lines.emplace_back(message);
}
bool logged(std::string_view part) {
  for (const auto& line : g_lines)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

// Claims of about 2 KiB each once compressed: the embedding is random.
std::vector<Claim> claims(std::string_view prefix, size_t n) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Claim> out(n);
  for (size_t i = 0; i < n; ++i) {
    Claim& c = out[i];
    c.claim_id = std::string(prefix) + std::to_string(i);
    c.content_id = "cnt-" + c.claim_id;
    c.subject = {"e" + std::to_string(i % 50), "gene", "", {}};
    c.predicate = {"relates_to", "relation"};
    c.object = {"e" + std::to_string(i % 7), "gene", "", {}};
    c.confidence = 0.5;
    c.provenance.source_type = "paper";
    c.provenance.source_id = "src" + std::to_string(i % 10);
    c.timestamp = 7;
    c.embedding.emplace(256);
    for (double& x : *c.embedding) x = unit(rng);
  }
  return out;
}

// A read transaction held open on another thread (LMDB allows one read
// transaction per thread) until `release`: another lookup still running.
class HeldReader {
 public:
  explicit HeldReader(MDB_env* env) {
    std::promise<int> begun;
    auto started = begun.get_future();
    thread_ = std::thread([this, env, begun = std::move(begun)]() mutable {
      Txn txn;
      begun.set_value(Txn::begin(env, false, txn));
      done_.get_future().wait();
    });
    rc_ = started.get();
  }
  ~HeldReader() { release(); }
  int rc() const { return rc_; }
  void release() {
    if (!thread_.joinable()) return;
    done_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> done_;
  std::thread thread_;
  int rc_ = -1;
};

class MapGrowthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("zorlet_map_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    fs::remove_all(dir_);
    g_lines.clear();
    zorlet_core::log::set_sink(capture);
  }
  void TearDown() override {
    zorlet_core::log::set_sink(nullptr);
    fs::remove_all(dir_);
  }

  std::string dir_;
};

// 4000 claims are checked and compressed on the writing thread; 6000 are
// compressed on a helper thread while the indexes are written, so a full map
// there abandons a transaction whose records are still being compressed.
TEST_F(MapGrowthTest, WriterGrowsAFullMapAndStoresTheWholeBatch) {
  for (size_t n : {4000u, 6000u}) {
    SCOPED_TRACE(n);
    const std::string dir = dir_ + "/" + std::to_string(n);
    fs::create_directories(dir);
    g_lines.clear();
    auto b = LmdbBackend::open(dir, kMiB);
    ASSERT_TRUE(b.has_value()) << b.error().display();
    const uint64_t before = (*b)->environment().map_size();
    auto batch = claims("w", n);  // 8 MiB or more: several doublings of a 1 MiB map
    EXPECT_EQ((*b)->insert_claims_batch(batch), n);
    EXPECT_GE((*b)->environment().map_size(), 8 * before);
    EXPECT_TRUE(logged("the map is full"));
    ASSERT_TRUE((*b)->close().has_value());

    auto again = LmdbBackend::open(dir);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ((*again)->count_claims(), n);
    for (size_t i = 0; i < batch.size(); i += 397) EXPECT_EQ((*again)->get_claim(batch[i].claim_id), batch[i]);
    ASSERT_TRUE((*again)->close().has_value());
  }
}

// A chunk written again after the map grew reports its claims again, so the
// report goes back to where the chunk began: each claim stored without its
// object-side entries is counted once.
TEST_F(MapGrowthTest, ARewrittenChunkReportsItsClaimsOnce) {
  auto b = LmdbBackend::open(dir_, kMiB);
  ASSERT_TRUE(b.has_value()) << b.error().display();
  auto batch = claims("w", 4000);
  for (Claim& c : batch) c.object.id = std::string(495, 'o');
  zorlet_store::backend::OneChunk chunk(batch);
  zorlet_store::WriteReport report("insert_claims_batch");
  EXPECT_EQ((*b)->insert_claims_batch(chunk, report), batch.size());
  EXPECT_TRUE(logged("the map is full"));
  EXPECT_EQ(report.partly_indexed_count(), batch.size());
  ASSERT_TRUE((*b)->close().has_value());
}

// A bulk load writes no counters, so it can end with the map all but full;
// the rebuild after it then writes every summary and counter table. Reopened
// with a 1 MiB map, which LMDB widens to just the pages in use, the store has
// no room left: the rebuild grows the map and completes.
TEST_F(MapGrowthTest, RebuildAfterABulkLoadGrowsAFullMap) {
  constexpr size_t n = 3000;
  {
    auto b = LmdbBackend::open(dir_);
    ASSERT_TRUE(b.has_value()) << b.error().display();
    (*b)->set_bulk_load_mode(true);
    ASSERT_EQ((*b)->insert_claims_batch(claims("r", n)), n);
    ASSERT_TRUE((*b)->close().has_value());
  }
  auto b = LmdbBackend::open(dir_, kMiB);
  ASSERT_TRUE(b.has_value()) << b.error().display();
  const uint64_t before = (*b)->environment().map_size();
  auto rebuilt = (*b)->rebuild_counters();
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().display();
  EXPECT_GT((*b)->environment().map_size(), before);
  EXPECT_TRUE(logged("the map is full"));
  Txn txn;
  ASSERT_EQ(Txn::begin((*b)->env(), false, txn), MDB_SUCCESS);
  EXPECT_EQ(txn.entries((*b)->dbs().claim_summaries).value_or(0), n);
  EXPECT_EQ(txn.entries((*b)->dbs().entity_pred_counts).value_or(0), 50u);
}

TEST_F(MapGrowthTest, SingleInsertLargerThanTheMapGrowsIt) {
  auto b = LmdbBackend::open(dir_, kMiB);
  ASSERT_TRUE(b.has_value()) << b.error().display();
  Claim big = claims("big", 1)[0];
  big.embedding->resize(400000, 0.25);  // about 3 MiB stored
  for (size_t i = 0; i < big.embedding->size(); i += 3) (*big.embedding)[i] = static_cast<double>(i) / 7.0;
  EXPECT_TRUE((*b)->insert_claim(big));
  EXPECT_EQ((*b)->get_claim("big0"), big);
  EXPECT_EQ((*b)->count_claims(), 1u);
  ASSERT_TRUE((*b)->close().has_value());
}

TEST_F(MapGrowthTest, WriterDoesNotGrowWhileAnotherTransactionIsOpen) {
  auto b = LmdbBackend::open(dir_, kMiB);
  ASSERT_TRUE(b.has_value()) << b.error().display();
  {
    HeldReader reading((*b)->env());
    ASSERT_EQ(reading.rc(), MDB_SUCCESS);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ((*b)->insert_claims_batch(claims("w", 4000)), 0u);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(" (map_full? check map_size)"), std::string::npos);
    EXPECT_TRUE(logged("transaction(s) of this process are open"));
  }
  // Nothing of the refused chunk reached the file; once alone it grows.
  EXPECT_EQ((*b)->count_claims(), 0u);
  EXPECT_EQ((*b)->insert_claims_batch(claims("w", 4000)), 4000u);
  EXPECT_EQ((*b)->count_claims(), 4000u);
  ASSERT_TRUE((*b)->close().has_value());
}

TEST_F(MapGrowthTest, ReaderAdoptsTheMapAnotherProcessGrew) {
  ASSERT_TRUE(LmdbBackend::open(dir_).value()->close().has_value());
  auto reader = LmdbBackend::open_read_only(dir_, kMiB);
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  EXPECT_EQ((*reader)->count_claims(), 0u);
  HeldReader old_snapshot((*reader)->env());
  ASSERT_EQ(old_snapshot.rc(), MDB_SUCCESS);

  // The writer is another process: its own environment, the default map.
  auto batch = claims("g", 4000);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto w = LmdbBackend::open(dir_);
    bool ok = w.has_value() && (*w)->insert_claims_batch(batch) == batch.size() && (*w)->close().has_value();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(fs::file_size(fs::path(dir_) / "data.mdb"), 4 * kMiB);

  // While a transaction of this process is open the map cannot change: the
  // lookup fails as before, and says why.
  EXPECT_EQ((*reader)->count_claims(), 0u);
  EXPECT_TRUE(logged("transaction(s) of this process are open"));
  old_snapshot.release();

  EXPECT_EQ((*reader)->count_claims(), batch.size());
  EXPECT_TRUE(logged("the data file was grown by another process"));
  for (size_t i = 0; i < batch.size(); i += 97) {
    auto found = (*reader)->get_claim(batch[i].claim_id);
    ASSERT_TRUE(found.has_value()) << batch[i].claim_id;
    EXPECT_EQ(*found, batch[i]);
  }
  EXPECT_EQ((*reader)->all_claims(0, 0).size(), batch.size());
  ASSERT_TRUE((*reader)->close().has_value());
}

// A write call's failure names the map size only when the map is full, and
// the store when the disk is.
TEST(WriteFailureNote, NamesTheMapOnlyWhenItIsFullAndTheStoreWhenTheDiskIs) {
  const std::pair<int, std::string> cases[] = {
      {MDB_MAP_FULL, " (map_full? check map_size)"},
      {ENOSPC, " (no space left on device for the store at /data/s)"},
      {EIO, ""},
      {MDB_BAD_TXN, ""},
  };
  for (const auto& [code, note] : cases) EXPECT_EQ(write_failure_note(code, "/data/s"), note) << code;
  // The one mapping every write path reports through: the note once, the code kept.
  const auto full = zorlet_core::errors::ZorletError::storage("commit", lmdb_text(ENOSPC), ENOSPC);
  const auto told = write_failure(write_failure(full, "/data/s"), "/data/s");
  EXPECT_EQ(told.display(), "ProvenanceError: commit: " + lmdb_text(ENOSPC) +
                                " (no space left on device for the store at /data/s)");
  EXPECT_EQ(told.code(), ENOSPC);
  // EIO is a full disk only on a filesystem without room; one that cannot be
  // asked (no such path) is not taken for full.
  EXPECT_FALSE(is_disk_full(EIO, "/data/s"));
  EXPECT_FALSE(is_disk_full(EIO, "/"));
  EXPECT_TRUE(is_map_full(zorlet_core::errors::ZorletError::storage("put claims", lmdb_text(MDB_MAP_FULL), MDB_MAP_FULL)));
  // The text alone no longer counts.
  EXPECT_FALSE(is_map_full(zorlet_core::errors::ZorletError::provenance("put claims", lmdb_text(MDB_MAP_FULL))));
}

}  // namespace
