// ZORLET_THREADS: read at open, it caps the helper threads of writes and of
// the counter rebuild; at 1 none is started, and the stored bytes are the
// same whatever the setting.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/lmdb/lmdb_backend.h"
#include "backend/lmdb/threads.h"
#include "table_dump.h"
#include "zorlet_core/json.h"

namespace {
std::atomic<int> g_threads_started{0};
}  // namespace

// Every thread the process starts passes here (std::thread and std::async
// included), so a test can count the threads a call starts.
extern "C" [[gnu::visibility("default")]] int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  g_threads_started.fetch_add(1);
  return real(thread, attr, start, arg);
}

namespace {

namespace fs = std::filesystem;
using namespace zorlet_store::backend::lmdb;
using zorlet_core::types::Claim;

Claim claim(int i) {
  Claim c;
  c.claim_id = "c" + std::to_string(i);
  c.content_id = "k" + std::to_string(i % 7);
  c.subject = {"e" + std::to_string(i % 13), "gene", "", {}};
  c.object = {i % 17 == 0 ? c.subject.id : "o" + std::to_string(i % 501), "gene", "", {}};
  c.predicate = {i % 3 ? "activates" : "binds", "causal"};
  c.provenance.source_type = "paper";
  c.provenance.source_id = "s" + std::to_string(i % 4);
  c.confidence = 0.1 * (i % 10) + 0.013;
  c.timestamp = i;
  if (i % 5 == 0)
    c.payload = {"evidence/v1", zorlet_core::json::parse(R"({"n":)" + std::to_string(i) + R"(,"p":0.25})").value()};
  return c;
}

// Sets ZORLET_THREADS for the life of the guard (nullptr: unset).
class ThreadsSetting {
 public:
  explicit ThreadsSetting(const char* value) {
    if (const char* old = std::getenv("ZORLET_THREADS")) old_ = old;
    if (value) ::setenv("ZORLET_THREADS", value, 1);
    else ::unsetenv("ZORLET_THREADS");
  }
  ~ThreadsSetting() {
    if (old_) ::setenv("ZORLET_THREADS", old_->c_str(), 1);
    else ::unsetenv("ZORLET_THREADS");
  }

 private:
  std::optional<std::string> old_;
};

struct Written {
  std::vector<std::map<std::string, std::string>> tables;  // every database of both stores
  int threads_started = 0;
};

// A batch large enough to be shared with a second thread, written normally
// and in bulk-load mode, then the bulk store's counters rebuilt (past the
// size from which the rebuild reads on helpers).
Written write_and_rebuild(const fs::path& dir, const char* setting) {
  ThreadsSetting guard(setting);
  std::vector<Claim> claims;
  for (int i = 0; i < 20000; ++i) claims.push_back(claim(i));
  auto normal = LmdbBackend::open((dir / "normal").string());
  auto bulk = LmdbBackend::open((dir / "bulk").string());
  EXPECT_TRUE(normal.has_value() && bulk.has_value());
  (*bulk)->set_bulk_load_mode(true);
  Written out;
  const int before = g_threads_started.load();
  EXPECT_EQ((*normal)->insert_claims_batch(std::vector<Claim>(claims)), claims.size());
  EXPECT_EQ((*bulk)->insert_claims_batch(std::vector<Claim>(claims)), claims.size());
  (*bulk)->set_bulk_load_mode(false);
  EXPECT_TRUE((*bulk)->rebuild_counters().has_value());
  out.threads_started = g_threads_started.load() - before;
  for (auto* b : {&*normal, &*bulk})
    for (const DatabaseDef& db : kDatabases) out.tables.push_back(zorlet_test::dump_table(**b, (*b)->dbs().*db.handle));
  return out;
}

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zorlet_threads_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ThreadsTest, OneThreadStartsNoHelperAndStoresTheSameBytes) {
  const Written alone = write_and_rebuild(dir_ / "one", "1");
  const Written shared = write_and_rebuild(dir_ / "default", nullptr);
  EXPECT_EQ(alone.threads_started, 0);
  ASSERT_EQ(alone.tables.size(), shared.tables.size());
  for (size_t i = 0; i < alone.tables.size(); ++i)
    EXPECT_EQ(alone.tables[i], shared.tables[i]) << kDatabases[i % std::size(kDatabases)].name;
  EXPECT_FALSE(alone.tables[db_index("pred_pair_counts") + std::size(kDatabases)].empty());
  // With more than one CPU the same work does use helpers.
  if (ThreadsSetting guard(nullptr); thread_budget() >= 2) EXPECT_GT(shared.threads_started, 0);
}

TEST(ThreadBudget, AcceptsOnlyAPositiveCount) {
  unsigned fallback;
  {
    ThreadsSetting guard(nullptr);
    fallback = thread_budget();
  }
  EXPECT_GE(fallback, 1u);
  struct Case {
    const char* value;
    unsigned budget;
  };
  const Case cases[] = {{"1", 1}, {"3", 3}, {"64", 64}, {"0", fallback}, {"-2", fallback},
                        {"two", fallback}, {"2x", fallback}, {"", fallback}};
  for (const Case& c : cases) {
    ThreadsSetting guard(c.value);
    EXPECT_EQ(thread_budget(), c.budget) << c.value;
  }
}

}  // namespace
