// Assembling a store from stores must leave, database by database, what
// merging the same stores in the same order into an empty store through the
// write path leaves (entities' created_at aside), and merge_from into an
// empty store, which takes the same route, what the write path leaves.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/lmdb/assemble.h"
#include "backend/lmdb/assemble_writer.h"
#include "backend/lmdb/lmdb_backend.h"

namespace fs = std::filesystem;
using namespace zorlet_store::backend::lmdb;
using zorlet_core::types::Claim;
using zorlet_core::types::ClaimStatus;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Every entry of a database, duplicates included, in order; entity records
// with their created_at zeroed.
Entries dump(LmdbBackend& b, const DatabaseDef& db) {
  // Walks the cursor from MDB_FIRST through MDB_NEXT, which in LMDB visits every key and every
  // duplicate of a sorted-duplicate key in order, so two stores compare equal only if their
  // duplicates match in order too.
  Entries out;
  Txn txn;
  EXPECT_EQ(Txn::begin(b.env(), false, txn), MDB_SUCCESS);
  Cursor cur;
  EXPECT_EQ(Cursor::open(txn, b.dbs().*db.handle, cur), MDB_SUCCESS);
  std::string_view k, v;
  for (int rc = cur.get(MDB_FIRST, k, v); rc == MDB_SUCCESS; rc = cur.get(MDB_NEXT, k, v)) {
    std::string value(v);
    // Entity values are decoded, given created_at 0 and re-encoded, so stores whose entities were
    // created at different times still compare equal. If decoding fails, the raw bytes stay and
    // the EXPECT above reports it.
    if (db.handle == &Dbs::entities) {
      auto e = codec::decode_entity(v);
      EXPECT_TRUE(e.has_value());
      if (e) {
        e->created_at = 0;
        value = codec::encode_entity(*e);
      }
    }
    out.emplace_back(std::string(k), std::move(value));
  }
  return out;
}

// Compares every database listed in kDatabases; the name in the message tells which one differed.
void expect_same_databases(LmdbBackend& want, LmdbBackend& got) {
  for (const DatabaseDef& db : kDatabases) EXPECT_EQ(dump(want, db), dump(got, db)) << "database " << db.name;
}

// Builds one claim whose content_id joins subject, predicate and object with "|", so claims with
// equal triples share a content id. The predicate type is "alias" only for same_as and
// not_same_as, otherwise "causal". Odd timestamps get namespace "lab", and timestamps divisible by
// 3 get a project, e.g. timestamp 9 gives ns "lab" and project "p1".
Claim claim(std::string id, std::string subject, std::string predicate, std::string object, std::string source,
            double confidence, int64_t timestamp) {
  Claim c;
  c.claim_id = std::move(id);
  c.content_id = subject + "|" + predicate + "|" + object;
  c.subject.id = std::move(subject);
  c.subject.entity_type = "gene";
  c.predicate.id = std::move(predicate);
  c.predicate.predicate_type = c.predicate.id == "same_as" || c.predicate.id == "not_same_as" ? "alias" : "causal";
  c.object.id = std::move(object);
  c.object.entity_type = "gene";
  c.provenance.source_type = "paper";
  c.provenance.source_id = std::move(source);
  c.confidence = confidence;
  c.timestamp = timestamp;
  c.ns = timestamp % 2 ? "lab" : "";
  if (timestamp % 3 == 0) c.provenance.project = "p" + std::to_string(timestamp % 4);
  return c;
}

// A spread of claims over a few entities, ids "<prefix><i>".
std::vector<Claim> spread(const std::string& prefix, int n, int salt) {
  // Worked example: prefix "a", i = 2, salt 1 gives subject g15 ((14+1)%23), object g7 ((6+1)%19),
  // "activates", src2, confidence 0.1+0.037*3 = 0.211 and timestamp 1011, which is odd and
  // divisible by 3, so ns "lab" and project "p3".
  static const char* kPredicates[] = {"inhibits", "binds", "activates", "regulates", "expressed_in"};
  std::vector<Claim> out;
  for (int i = 0; i < n; ++i)
    out.push_back(claim(prefix + std::to_string(i), "g" + std::to_string((i * 7 + salt) % 23), kPredicates[i % 5],
                        "g" + std::to_string((i * 3 + salt) % 19), "src" + std::to_string(i % 6),
                        0.1 + 0.037 * ((i + salt) % 23), 1000 + i * 5 + salt));
  return out;
}

class AssembleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id and the test name, so parallel runs and different
    // tests never share files. It is wiped first so leftovers from an earlier run cannot leak in.
    base_ = fs::temp_directory_path() / ("zorlet_assemble_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string at(const std::string& name) const { return (base_ / name).string(); }

  std::unique_ptr<LmdbBackend> open(const std::string& name) {
    auto b = LmdbBackend::open(at(name));
    EXPECT_TRUE(b.has_value());
    return std::move(*b);
  }

  static void insert(LmdbBackend& b, std::vector<Claim> claims) {
    // The size is taken before the move, so the check asserts that the batch accepted every claim.
    const size_t n = claims.size();
    EXPECT_EQ(b.insert_claims_batch(std::move(claims)), n);
  }

  // Three stores that share claim ids, entities and alias groups; "b" has
  // purged and retracted claims and a renamed entity, "c" is loaded in
  // bulk-load mode (no summaries, no counters) and holds a claim whose
  // counter key the write checks of a counting store refuse.
  void make_sources() {
    {
      auto a = open("a");
      auto claims = spread("a", 300, 1);
      claims.push_back(claim("alias1", "x1", "same_as", "x2", "src0", 1.0, 7));
      claims.push_back(claim("shared1", "g1", "inhibits", "g2", "src1", 0.5, 8));
      insert(*a, std::move(claims));
      a->upsert_entity("g1", "gene", "Gene one", zorlet_core::types::StringMap{{"hgnc", "1"}, {"ncbi", "7"}}, 100);
      a->upsert_entity("g2", "gene", "", std::nullopt, 100);
      // Tombstones one of a's own claims, so a status change must carry through assembly.
      ASSERT_TRUE(a->update_claim_status("a5", ClaimStatus::Tombstoned).has_value());
      ASSERT_TRUE(a->close().has_value());
    }
    {
      auto b = open("b");
      auto claims = spread("b", 250, 5);
      claims.push_back(claim("shared1", "g9", "activates", "g8", "src9", 0.25, 9));  // a's id: dropped
      claims.push_back(claim("a7", "g4", "binds", "g5", "src2", 0.75, 10));          // a's id: dropped
      claims.push_back(claim("alias2", "x2", "same_as", "x3", "src0", 1.0, 11));
      claims.push_back(claim("alias3", "y1", "same_as", "y2", "src0", 1.0, 12));
      claims.push_back(claim("purged1", "g3", "inhibits", "g17", "gone", 0.9, 13));
      claims.push_back(claim("purged2", "g30", "causes", "g31", "gone", 0.9, 14));
      insert(*b, std::move(claims));
      b->upsert_entity("g1", "protein", "Other name", zorlet_core::types::StringMap{{"hgnc", "2"}, {"uniprot", "P1"}}, 200);
      b->upsert_entity("g3", "gene", "Gene three", std::nullopt, 200);
      ASSERT_TRUE(b->update_display_name("g3", "Renamed three"));
      // Removes purged1 and purged2, the only claims from source "gone".
      ASSERT_TRUE(b->purge_source("gone").has_value());
      ASSERT_TRUE(b->update_claim_status("b3", ClaimStatus::Archived).has_value());
      ASSERT_TRUE(b->update_claim_status("a7", ClaimStatus::Disputed).has_value());    // a's claim: applies
      ASSERT_TRUE(b->update_claim_status("shared1", ClaimStatus::Tombstoned).has_value());
      ASSERT_TRUE(b->close().has_value());
    }
    {
      auto c = open("c");
      // Bulk-load mode writes no summaries or counters, so assembly has to build them for c's
      // claims.
      c->set_bulk_load_mode(true);
      auto claims = spread("c", 200, 11);
      claims.push_back(claim("alias4", "x3", "not_same_as", "x9", "src0", 1.0, 15));
      claims.push_back(claim("b9", "g6", "binds", "g7", "src3", 0.6, 16));  // b's id: dropped
      // The 400-byte subject and 150-byte predicate make the counter key that the write checks
      // refuse. Its content_id is replaced because the joined one would be 554 bytes.
      claims.push_back(claim("long1", std::string(400, 'l'), std::string(150, 'p'), "g1", "src1", 0.5, 17));
      claims.back().content_id = "long";
      insert(*c, std::move(claims));
      c->upsert_entity("g1", "gene", "Third", zorlet_core::types::StringMap{{"ncbi", "8"}}, 300);
      c->upsert_entity("z1", "cell", "Zeta cell", std::nullopt, 300);
      ASSERT_TRUE(c->update_claim_status("c4", ClaimStatus::Verified).has_value());
      ASSERT_TRUE(c->update_claim_status("a9", ClaimStatus::Archived).has_value());  // not c's: never stored
      ASSERT_TRUE(c->close().has_value());
    }
  }

  fs::path base_;
};

TEST_F(AssembleTest, EqualsMergingTheSourcesInOrderThroughTheWritePath) {
  make_sources();
  auto reference = open("reference");
  // Sums the per-source counts from the write-path merges, so the reference total can be compared
  // with assemble_store's count.
  uint64_t merged = 0;
  zorlet_store::WriteReport report("t");
  for (const char* s : {"a", "b", "c"}) {
    auto n = reference->merge_through_write_path(at(s), report, nullptr);
    ASSERT_TRUE(n.has_value()) << n.error().display();
    merged += *n;
  }
  // The reference is closed before assembly and reopened after it, so both stores are read from
  // what is on disk.
  ASSERT_TRUE(reference->close().has_value());

  auto made = assemble_store(at("made"), {at("a"), at("b"), at("c")}, nullptr);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_EQ(*made, merged);
  reference = open("reference");
  auto assembled = open("made");
  expect_same_databases(*reference, *assembled);
  // Guards against a vacuous pass: every database must hold entries in the reference, or equal
  // dumps would prove nothing.
  for (const DatabaseDef& db : kDatabases) EXPECT_FALSE(dump(*reference, db).empty()) << "nothing compared in " << db.name;
  // Any working file named with ".made" must be gone from the base directory once assembly
  // succeeds.
  for (const auto& entry : fs::directory_iterator(base_))
    EXPECT_EQ(entry.path().filename().string().find(".made"), std::string::npos) << "left behind: " << entry.path();
}

TEST_F(AssembleTest, MergeIntoAnEmptyStoreEqualsTheWritePath) {
  make_sources();
  for (const char* s : {"a", "b", "c"}) {
    // Each source gets two fresh stores, one filled through the write path and one through
    // merge_from. Both must report the same count.
    auto by_write = open(std::string("write_") + s);
    zorlet_store::WriteReport r1("t"), r2("t");
    auto want = by_write->merge_through_write_path(at(s), r1, nullptr);
    ASSERT_TRUE(want.has_value());
    auto by_copy = open(std::string("copy_") + s);
    auto got = by_copy->merge_from(at(s), r2, nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, *want) << s;
    // Both stores are closed and reopened before the comparison, so it checks what each one
    // persisted.
    ASSERT_TRUE(by_write->close().has_value());
    ASSERT_TRUE(by_copy->close().has_value());
    by_write = open(std::string("write_") + s);
    by_copy = open(std::string("copy_") + s);
    expect_same_databases(*by_write, *by_copy);
  }
}

// Two streams filled on two threads, many blocks each: every entry lands, in
// each database's order, whatever the interleaving; a failed put stops the
// writer, whose later calls answer that failure, and what the failed
// transaction held is not kept.
TEST_F(AssembleTest, TheWriterKeepsEachStreamInOrderAndStopsAtTheFirstFailure) {
  auto b = open("w");
  const Dbs& d = b->dbs();
  // Each stream spans three full blocks plus 17 entries, so several block hand-offs happen on both
  // threads.
  constexpr int kEntries = 3 * AppendWriter::kBlockEntries + 17;
  // The eight-digit zero padding makes byte order equal numeric order, which MDB_APPEND needs
  // because it only accepts keys in increasing order.
  auto id = [](int i) {
    char key[16];
    std::snprintf(key, sizeof key, "id%08d", i);
    return std::string(key);
  };
  {
    AppendWriter w(b->env(), d);
    AppendWriter::Stream claims(w), ids(w);
    // The second thread fills claim_id_idx while the main thread fills claims, through the same
    // writer. An ASSERT failing inside the lambda only leaves the lambda.
    std::thread other([&] {
      for (int i = 0; i < kEntries; ++i)
        ASSERT_TRUE(ids.put(d.claim_id_idx, id(i), codec::view(codec::seq_key(i)), MDB_APPEND).has_value());
      ASSERT_TRUE(ids.commit().has_value());
    });
    for (int i = 0; i < kEntries; ++i)
      ASSERT_TRUE(claims.put(d.claims, codec::view(codec::seq_key(i)), "v" + std::to_string(i), MDB_APPEND));
    ASSERT_TRUE(claims.commit().has_value());
    other.join();
    ASSERT_TRUE(w.finish().has_value());
  }
  // Expected entries are built in insertion order, which must equal each database's order.
  Entries want_claims, want_ids;
  for (int i = 0; i < kEntries; ++i) {
    want_claims.emplace_back(std::string(codec::view(codec::seq_key(i))), "v" + std::to_string(i));
    want_ids.emplace_back(id(i), std::string(codec::view(codec::seq_key(i))));
  }
  EXPECT_EQ(dump(*b, kDatabases[db_index("claims")]), want_claims);
  EXPECT_EQ(dump(*b, kDatabases[db_index("claim_id_idx")]), want_ids);

  {
    // The second writer gets a valid put followed by one with an empty key in the same stream.
    // Whether the failure surfaces at commit or later, finish must fail, and so must any later put
    // or finish.
    AppendWriter w(b->env(), d);
    AppendWriter::Stream out(w);
    ASSERT_TRUE(out.put(d.source_idx, "kept-out", codec::view(codec::seq_key(1)), MDB_APPENDDUP).has_value());
    ASSERT_TRUE(out.put(d.source_idx, "", "x", MDB_APPENDDUP).has_value());  // LMDB refuses an empty key
    (void)out.commit();  // handed over; the failure comes now or with the next call
    auto done = w.finish();
    ASSERT_FALSE(done.has_value());
    EXPECT_FALSE(out.put(d.source_idx, "later", codec::view(codec::seq_key(2)), MDB_APPENDDUP).has_value());
    EXPECT_FALSE(w.finish().has_value());
  }
  // source_idx is empty, so even the valid "kept-out" entry from the failed transaction was
  // discarded.
  EXPECT_TRUE(dump(*b, kDatabases[db_index("source_idx")]).empty());
}

}  // namespace
