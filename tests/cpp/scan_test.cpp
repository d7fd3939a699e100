// Claim and entity scans of the persistent backend: what all_claims() and
// list_entities() answer, over entries Python cannot write (undecodable
// claims), read a batch at a time from one transaction that another thread
// may read and that close() ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "backend/lmdb/lmdb_backend.h"

namespace fs = std::filesystem;
using namespace zorlet_store::backend::lmdb;
using zorlet_core::errors::InternalFault;
using zorlet_core::types::Claim;
using zorlet_core::types::ClaimStatus;
using zorlet_core::types::EntitySummary;

namespace {

Claim make(std::string id, std::string ns, std::string subject) {
  Claim c;
  c.claim_id = std::move(id);
  c.content_id = "cnt";
  c.subject = {std::move(subject), "gene", "", {}};
  c.predicate = {"binds", "relation"};
  c.object = {"b", "gene", "", {}};
  c.confidence = 0.5;
  c.provenance.source_type = "paper";
  c.provenance.source_id = "src";
  c.timestamp = 3;
  c.ns = std::move(ns);
  return c;
}

template <class Row>
std::vector<Row> drain(zorlet_store::backend::RowScan<Row>& scan, size_t batch) {
  std::vector<Row> all, part;
  while (size_t n = scan.next(part, batch)) {
    EXPECT_LE(n, batch);
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

std::vector<std::string> ids(const std::vector<Claim>& claims) {
  std::vector<std::string> out;
  for (const Claim& c : claims) out.push_back(c.claim_id + "/" + std::string(zorlet_core::types::status_name(c.status)));
  return out;
}

// Claim streams (claim_stream.cpp): a lookup's rows, a batch at a time.
class Collect final : public zorlet_store::backend::ClaimSink {
 public:
  void add(const zorlet_store::backend::ClaimView& c) override {
    ids.emplace_back(c.claim_id);
    with_status.push_back(std::string(c.claim_id) + "/" + std::string(zorlet_core::types::status_name(c.status)));
  }
  std::vector<std::string> ids, with_status;
};

// Reads `stream` to its end in batches of `batch` into `out`.
void drain(zorlet_store::backend::ClaimStream& stream, size_t batch, Collect& out) {
  for (size_t n = batch; n == batch;) {
    size_t before = out.ids.size();
    n = stream.next(out, batch);
    EXPECT_LE(n, batch);
    EXPECT_EQ(out.ids.size() - before, n);
  }
}

std::vector<std::string> stream_ids(LmdbBackend& b, const zorlet_store::backend::ClaimSelection& sel, size_t batch) {
  auto stream = b.stream_claims(sel);
  Collect out;
  drain(*stream, batch, out);
  return out.ids;
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zorlet_scan_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    auto b = LmdbBackend::open(dir_.string());
    ASSERT_TRUE(b.has_value()) << b.error().display();
    b_ = std::move(*b);
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(b_->insert_claim(make("c" + std::to_string(i), i % 3 ? "x" : "y", "e" + std::to_string(i % 4))));
  }
  void TearDown() override {
    b_.reset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::unique_ptr<LmdbBackend> b_;
};

TEST_F(ScanTest, AllClaimsStreamYieldsAllClaimsUnderEveryViewAndBatchSize) {
  ASSERT_EQ(b_->update_claim_status("c4", ClaimStatus::Tombstoned), true);
  {  // an entry that does not decode is passed over, as all_claims() passes it
    Txn txn;
    ASSERT_EQ(Txn::begin(b_->env(), true, txn), MDB_SUCCESS);
    ASSERT_EQ(txn.put(b_->dbs().claims, codec::view(codec::seq_key(5000)), "not a claim"), MDB_SUCCESS);
    ASSERT_EQ(txn.commit(), MDB_SUCCESS);
  }
  for (auto [filter, retracted] : {std::pair{std::vector<std::string>{}, false}, {{"x"}, false}, {{"y"}, true}}) {
    b_->set_namespace_filter(filter);
    b_->set_include_retracted(retracted);
    const auto expected = ids(b_->all_claims(0, 0));
    for (size_t batch : {1, 3, 100}) {
      auto stream = b_->stream_claims({});
      Collect got;
      drain(*stream, batch, got);
      EXPECT_EQ(got.with_status, expected) << "batch " << batch;
    }
  }
}

TEST_F(ScanTest, EntityScanYieldsListEntitiesWithSnapshotCounts) {
  auto scan = b_->scan_entities();
  const auto expected = b_->list_entities(std::nullopt, 0, 0, 0);
  ASSERT_TRUE(b_->insert_claim(make("late", "x", "e0")));  // not in the snapshot: e0's count stays
  ASSERT_TRUE(b_->insert_claim(make("later", "x", "new")));
  auto got = drain(*scan, 2);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, expected[i].id);
    EXPECT_EQ(got[i].claim_count, expected[i].claim_count) << got[i].id;
  }
}

TEST_F(ScanTest, AHeldStreamLeavesOtherReadsOfItsThreadWorking) {
  auto stream = b_->stream_claims({});
  Collect part;
  ASSERT_EQ(stream->next(part, 2), 2u);
  EXPECT_EQ(b_->all_claims(0, 0).size(), 10u);  // a second transaction on this thread
  EXPECT_EQ(b_->count_claims(), 10u);
  // ...and the rest of the stream is read from another thread.
  Collect rest;
  std::thread([&] { drain(*stream, 4, rest); }).join();
  EXPECT_EQ(rest.ids.size(), 8u);
}

TEST_F(ScanTest, CloseEndsLiveScansAndReadingThemIsTheFault) {
  auto half = b_->stream_claims({});
  auto unread = b_->scan_entities();
  Collect part;
  ASSERT_EQ(half->next(part, 3), 3u);
  ASSERT_TRUE(b_->close().has_value());
  EXPECT_THROW(half->next(part, 3), InternalFault);
  std::vector<EntitySummary> entities;
  EXPECT_THROW(unread->next(entities, 3), InternalFault);
  EXPECT_THROW(b_->stream_claims({}), InternalFault);
  b_.reset();  // the scans outlive their backend and are destroyed after it
  half.reset();
  unread.reset();
}

std::vector<std::string> plain_ids(const std::vector<Claim>& claims) {
  std::vector<std::string> out;
  for (const Claim& c : claims) out.push_back(c.claim_id);
  return out;
}

TEST_F(ScanTest, ClaimStreamsAnswerTheirLookupsPastDamagedEntries) {
  using zorlet_store::backend::ClaimSelection;
  auto seq_of = [&](const std::string& id) {
    Txn txn;
    EXPECT_EQ(Txn::begin(b_->env(), false, txn), MDB_SUCCESS);
    std::string_view v;
    EXPECT_EQ(txn.get(b_->dbs().claim_id_idx, id, v), MDB_SUCCESS);
    return *codec::read_seq(v);
  };
  const uint64_t damaged_claim = seq_of("c5"), damaged_summary = seq_of("c9");
  {  // c5's record and c9's summary no longer decode
    Txn txn;
    ASSERT_EQ(Txn::begin(b_->env(), true, txn), MDB_SUCCESS);
    ASSERT_EQ(txn.put(b_->dbs().claims, codec::view(codec::seq_key(damaged_claim)), "not a claim"), MDB_SUCCESS);
    ASSERT_EQ(txn.put(b_->dbs().claim_summaries, codec::view(codec::seq_key(damaged_summary)), "x"), MDB_SUCCESS);
    ASSERT_EQ(txn.commit(), MDB_SUCCESS);
  }
  ClaimSelection entity;
  entity.by = ClaimSelection::By::Entity;
  entity.key = "e1";  // c1, c5 (damaged), c9
  entity.filters.min_confidence = 0.0;
  const auto expected = plain_ids(b_->claims_for("e1", std::nullopt, std::nullopt, 0.0, 0));
  ASSERT_EQ(expected, (std::vector<std::string>{"c1", "c9"}));
  for (size_t batch : {1, 2, 100}) EXPECT_EQ(stream_ids(*b_, entity, batch), expected) << "batch " << batch;
  // A summary that does not decode is read from its claim instead; c5's summary is whole, so the
  // summary stream still lists it (the one place a stream answers past what the lookup reads).
  entity.summary_only = true;
  EXPECT_EQ(stream_ids(*b_, entity, 2), (std::vector<std::string>{"c1", "c5", "c9"}));
  ClaimSelection all;
  all.summary_only = false;
  EXPECT_EQ(stream_ids(*b_, all, 3), plain_ids(b_->all_claims(0, 0)));
}

}  // namespace
