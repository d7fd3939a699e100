// Stored bytes across versions of the code. Each dump in tests/data/ is the
// key/value dump of all 24 databases of a store written from the
// deterministic input below:
//   store_v4_dump.txt          by a build from before claim records carried a
//                              zstd content checksum (kept as it was written);
//   store_v4_checksummed_dump.txt  by this build.
// A store written by this build must dump as the second, and the earlier
// store, restored from the first, must answer reads as a fresh one does (a
// frame with or without the checksum is a standard zstd frame, so either
// build reads the other's stores).
//
// Regenerate this build's dump (only when a change of stored bytes is intended):
//   ZORLET_WRITE_COMPAT_DUMP=1 build/test/zorlet_tests --gtest_filter='StoreCompat*'
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backend/lmdb/codec.h"
#include "backend/lmdb/env.h"
#include "store.h"
#include "zorlet_core/json.h"

namespace fs = std::filesystem;
using zorlet_core::types::Claim;
using zorlet_core::types::ClaimStatus;
using zorlet_store::store::NativeStore;
namespace lmdb = zorlet_store::backend::lmdb;

namespace {

const fs::path kDataDir = fs::path(__FILE__).parent_path().parent_path() / "data";
// Stores as earlier versions wrote them: claim frames without a checksum,
// then with one and Huffman-coded literals. Both must answer as a fresh store.
const fs::path kEarlierDumpFiles[] = {kDataDir / "store_v4_dump.txt", kDataDir / "store_v4_checksummed_dump.txt"};
// What the current code writes: checksummed frames with raw literals.
const fs::path kDumpFile = kDataDir / "store_v4_raw_literals_dump.txt";

const char* const kDatabases[] = {
    "claims",          "claim_id_idx",      "entities",          "meta_blobs",      "status_overrides",
    "pred_type_counts", "src_type_counts",  "entity_type_counts", "pred_id_counts", "claim_summaries",
    "entity_pred_counts", "entity_src_counts", "pred_pair_counts", "content_id_idx", "entity_claims_idx",
    "adjacency_idx",   "timestamp_idx",     "source_idx",        "predicate_idx",   "namespace_idx",
    "project_idx",     "entity_type_idx",   "text_idx",          "causal_adj",
};
const std::vector<std::string> kDupDatabases = {
    "content_id_idx", "entity_claims_idx", "adjacency_idx", "timestamp_idx", "source_idx", "predicate_idx",
    "namespace_idx",  "project_idx",       "entity_type_idx", "text_idx",    "causal_adj",
};
bool is_dup(const std::string& name) {
  return std::find(kDupDatabases.begin(), kDupDatabases.end(), name) != kDupDatabases.end();
}

Claim make(int i, std::string subject, std::string predicate, std::string object) {
  Claim c;
  c.claim_id = "c" + std::to_string(i);
  c.content_id = "k" + std::to_string(i % 7);
  c.subject = {std::move(subject), "gene", "Subject " + std::to_string(i), {{"hgnc", std::to_string(i)}}};
  c.predicate = {std::move(predicate), i % 2 ? "causal" : "relation"};
  c.object = {std::move(object), i % 3 ? "protein" : "disease", "", {}};
  c.confidence = 0.05 + 0.9 * (i % 11) / 10.0;
  c.provenance.source_type = i % 4 ? "paper" : "database";
  c.provenance.source_id = "src" + std::to_string(i % 5);
  if (i % 3 == 0) c.provenance.method = "curation";
  if (i % 4 == 1) c.provenance.chain = {"c" + std::to_string(i - 1)};
  if (i % 5 == 2) c.provenance.project = "proj" + std::to_string(i % 2);
  if (i % 6 == 3) c.provenance.labels = {{"lab", "x"}, {"run", std::to_string(i)}};
  if (i % 7 == 4) c.embedding = std::vector<double>{0.25, -1.5, double(i)};
  if (i % 4 == 2) {
    auto data = zorlet_core::json::parse(R"({"n": )" + std::to_string(i) + R"(, "tags": ["a", "é"], "ok": true})");
    c.payload = zorlet_core::types::Payload{"schema.v1", *data};
  }
  c.timestamp = 1700000000 + 37 * i;
  c.ns = i % 3 == 1 ? "ns" + std::to_string(i % 2) : "";
  c.expires_at = i % 9 == 0 ? 1800000000 : 0;
  return c;
}

// The deterministic input: single inserts, a batch, a bulk-load batch with
// its backfills, alias claims, status changes, entities and the registry.
void write_input(NativeStore& s) {
  const std::string long_object(495, 'o');  // past the 490/470 object cuts
  std::vector<Claim> single = {
      make(0, "BRCA1", "causes", "cancer"),
      make(1, "BRCA1", "inhibits", "TP53"),
      make(2, "TP53", "same_as", "p53"),
      make(3, "EGFR", "binds", long_object),
      make(4, std::string(300, 's'), "regulates", std::string(300, 't')),
      make(5, "KRAS", "promotes", "KRAS"),
  };
  for (auto& c : single) ASSERT_TRUE(s.insert_claim(c));
  std::vector<Claim> batch;
  for (int i = 6; i < 40; ++i) {
    static const char* preds[] = {"causes", "binds", "increases", "associated_with", "same_as", "blocks"};
    batch.push_back(make(i, "G" + std::to_string(i % 9), preds[i % 6], "G" + std::to_string((i * 5) % 13)));
  }
  batch.push_back(make(6, "dup", "binds", "dup"));  // repeated id: dropped
  ASSERT_EQ(s.insert_claims_batch(batch), 34u);
  ASSERT_TRUE(s.insert_claim(make(40, "G1", "not_same_as", "G5")));

  s.set_bulk_load_mode(true);
  std::vector<Claim> bulk;
  for (int i = 41; i < 50; ++i) bulk.push_back(make(i, "B" + std::to_string(i % 3), "enables", "G" + std::to_string(i % 4)));
  ASSERT_EQ(s.insert_claims_batch(bulk), 9u);
  s.set_bulk_load_mode(false);
  ASSERT_TRUE(s.backfill_claim_summaries().has_value());
  ASSERT_TRUE(s.backfill_pred_id_counts().has_value());
  ASSERT_TRUE(s.backfill_analytics_counters().has_value());

  ASSERT_TRUE(s.update_claim_status("c1", "verified").has_value());
  ASSERT_TRUE(s.retract_claim("c7").has_value());
  ASSERT_TRUE(s.update_claim_status_batch({{"c8", ClaimStatus::Disputed}, {"c9", ClaimStatus::Archived}}).has_value());

  s.upsert_entity("BRCA1", "gene", "Breast cancer 1", zorlet_core::types::StringMap{{"hgnc", "1100"}}, 1700000001);
  s.upsert_entity("TP53", "gene", "Tumour protein p53", std::nullopt, 1700000002);
  ASSERT_TRUE(s.upsert_entities_batch({{"cancer", "disease", "Cancer", {}},
                                       {"G1", "gene", "Gene one", {{"ens", "E1"}}},
                                       {"G2", "protein", "Gene two protein", {}}},
                                      1700000003)
                  .has_value());
  ASSERT_TRUE(s.update_display_name("G1", "Gene One Renamed"));

  s.register_vocabulary("ns0", {{"gene"}, {"causal"}, {"paper"}});
  s.register_predicate("causes", *zorlet_core::json::parse(R"({"subject_types": ["gene"]})"));
  s.register_payload_schema("schema.v1", *zorlet_core::json::parse(R"({"type": "object"})"));
  ASSERT_TRUE(s.checkpoint().has_value());
}

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : s) {
    out += d[ch >> 4];
    out += d[ch & 15];
  }
  return out;
}
std::string unhex(std::string_view s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  return out;
}

// "db<TAB>key hex<TAB>value hex" per entry, databases in creation order.
std::string dump(const fs::path& dir) {
  MDB_env* env = nullptr;
  EXPECT_EQ(mdb_env_create(&env), MDB_SUCCESS);
  mdb_env_set_maxdbs(env, 32);
  EXPECT_EQ(mdb_env_open(env, dir.c_str(), MDB_RDONLY, 0600), MDB_SUCCESS);
  MDB_txn* txn = nullptr;
  EXPECT_EQ(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), MDB_SUCCESS);
  std::ostringstream out;
  for (const char* name : kDatabases) {
    MDB_dbi dbi;
    EXPECT_EQ(mdb_dbi_open(txn, name, 0, &dbi), MDB_SUCCESS) << name;
    MDB_cursor* cur = nullptr;
    mdb_cursor_open(txn, dbi, &cur);
    MDB_val k, v;
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
      out << name << '\t' << hex(lmdb::from_val(k)) << '\t' << hex(lmdb::from_val(v)) << '\n';
    mdb_cursor_close(cur);
  }
  mdb_txn_abort(txn);
  mdb_env_close(env);
  return out.str();
}

// Writes every entry of a dump into a fresh environment at `dir`.
void restore(const std::string& text, const fs::path& dir) {
  fs::create_directories(dir);
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), MDB_SUCCESS);
  mdb_env_set_maxdbs(env, 32);
  mdb_env_set_mapsize(env, 64ull << 20);
  ASSERT_EQ(mdb_env_open(env, dir.c_str(), 0, 0600), MDB_SUCCESS);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), MDB_SUCCESS);
  std::map<std::string, MDB_dbi> dbis;
  for (const char* name : kDatabases)
    ASSERT_EQ(mdb_dbi_open(txn, name, MDB_CREATE | (is_dup(name) ? MDB_DUPSORT : 0), &dbis[name]), MDB_SUCCESS);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    std::string key = unhex(line.substr(t1 + 1, t2 - t1 - 1)), value = unhex(line.substr(t2 + 1));
    MDB_val k = lmdb::to_val(key), v = lmdb::to_val(value);
    ASSERT_EQ(mdb_put(txn, dbis[line.substr(0, t1)], &k, &v, 0), MDB_SUCCESS);
  }
  ASSERT_EQ(mdb_txn_commit(txn), MDB_SUCCESS);
  mdb_env_close(env);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every answer the fixture input can be asked for, as one comparable text.
std::string answers(NativeStore& s) {
  std::ostringstream out;
  auto claims = [&](std::vector<Claim> cs, bool any_order = false) {
    // An alias group is a set: the order of its members' claims is open.
    if (any_order)
      std::sort(cs.begin(), cs.end(), [](const Claim& a, const Claim& b) { return a.claim_id < b.claim_id; });
    for (const Claim& c : cs)
      out << c.claim_id << '/' << int(c.status) << '/' << c.subject.id.size() << '/' << c.confidence << ';';
    out << '\n';
  };
  out << s.count_claims() << ' ' << s.schema_version() << '\n';
  claims(s.all_claims(0, 1000));
  claims(s.claims_for("G1", std::nullopt, std::nullopt, 0.0, 100));
  claims(s.claims_for("p53", std::nullopt, std::nullopt, 0.0, 100), true);
  claims(s.claims_by_source_id("src2"));
  claims(s.claims_by_content_id("k3"));
  claims(s.claims_in_range(1700000100, 1700000900));
  out << s.corroboration_count("k1") << ' ' << s.resolve_readonly("TP53") << ' ' << s.resolve_readonly("G5") << '\n';
  auto counts = s.predicate_counts();
  std::map<std::string, uint64_t> preds(counts.begin(), counts.end());
  for (auto& [k, v] : preds) out << k << '=' << v << ' ';
  for (auto& p : s.entity_predicate_counts("G1")) out << p.predicate_id << '=' << p.count << ' ';
  for (auto& p : s.entity_source_counts("G1")) out << p.source_id << '=' << p.count << ',' << p.avg_confidence << ' ';
  out << '\n';
  for (auto& e : s.list_entities(std::nullopt, 0, 0, 100)) out << e.id << ':' << e.name << ':' << e.claim_count << ' ';
  for (auto& e : s.search_entities("gene", 10)) out << e.id << ' ';
  out << '\n';
  auto stats = s.stats();
  out << stats.total_claims << ' ' << stats.entity_count << ' ' << stats.predicate_types.size() << '\n';
  for (auto& [k, v] : s.get_predicate_constraints()) out << k << '=' << v << ' ';
  auto full = s.get_claim("c4");
  out << (full ? full->object.id.size() : 0) << ' ' << (full && full->embedding ? 1 : 0) << '\n';
  return out.str();
}

class StoreCompatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zorlet_compat_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(StoreCompatTest, WritingTheFixtureInputLeavesTheRecordedBytes) {
  {
    auto s = NativeStore::open((dir_ / "new").string());
    ASSERT_TRUE(s.has_value()) << s.error().display();
    write_input(*s);
    ASSERT_TRUE(s->close().has_value());
  }
  std::string now = dump(dir_ / "new");
  if (std::getenv("ZORLET_WRITE_COMPAT_DUMP")) {
    std::ofstream(kDumpFile, std::ios::binary) << now;
    GTEST_SKIP() << "dump written to " << kDumpFile;
  }
  std::string recorded = read_file(kDumpFile);
  ASSERT_FALSE(recorded.empty()) << kDumpFile;
  EXPECT_EQ(now, recorded);
}

TEST_F(StoreCompatTest, AnEarlierStoreAnswersAsAFreshOne) {
  std::string fresh_answers;
  {
    auto s = NativeStore::open((dir_ / "new").string());
    ASSERT_TRUE(s.has_value());
    write_input(*s);
    fresh_answers = answers(*s);
    ASSERT_TRUE(s->close().has_value());
  }
  EXPECT_NE(fresh_answers.find("c4"), std::string::npos);
  for (const fs::path& earlier : kEarlierDumpFiles) {
    SCOPED_TRACE(earlier.filename().string());
    const fs::path old = dir_ / earlier.stem();
    restore(read_file(earlier), old);
    auto s = NativeStore::open_read_only(old.string());
    ASSERT_TRUE(s.has_value()) << s.error().display();
    EXPECT_EQ(answers(*s), fresh_answers);
  }
}


// Every stored payload text of `dir` rewritten as another writer might have
// left it: the same data, indented. Answers how many were rewritten.
int loosen_payload_texts(const fs::path& dir) {
  MDB_env* env = nullptr;
  EXPECT_EQ(mdb_env_create(&env), MDB_SUCCESS);
  mdb_env_set_maxdbs(env, 32);
  EXPECT_EQ(mdb_env_open(env, dir.c_str(), 0, 0600), MDB_SUCCESS);
  MDB_txn* txn = nullptr;
  EXPECT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), MDB_SUCCESS);
  MDB_dbi dbi;
  EXPECT_EQ(mdb_dbi_open(txn, "claims", 0, &dbi), MDB_SUCCESS);
  std::vector<std::pair<std::string, std::string>> rewritten;
  MDB_cursor* cur = nullptr;
  mdb_cursor_open(txn, dbi, &cur);
  MDB_val k, v;
  for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == MDB_SUCCESS; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    auto claim = lmdb::codec::decompress_claim(lmdb::from_val(v));
    if (!claim || !claim->payload) continue;
    auto length = [](const std::string& text) {
      std::string out = text;
      for (int i = 7; i >= 0; --i) out.insert(out.begin(), static_cast<char>((text.size() >> (8 * i)) & 0xff));
      return out;
    };
    const std::string stored = zorlet_core::json::to_text(claim->payload->data);
    const std::string loose = claim->payload->data.dump(2);
    std::string record = lmdb::codec::encode_claim_record(*claim);
    const size_t at = record.find(length(stored));
    EXPECT_NE(at, std::string::npos);
    record.replace(at, 8 + stored.size(), length(loose));
    rewritten.emplace_back(std::string(lmdb::from_val(k)), lmdb::codec::compress_claim_record(record).value());
  }
  mdb_cursor_close(cur);
  for (auto& [key, value] : rewritten) {
    MDB_val kv = lmdb::to_val(key), vv = lmdb::to_val(value);
    EXPECT_EQ(mdb_put(txn, dbi, &kv, &vv, 0), MDB_SUCCESS);
  }
  EXPECT_EQ(mdb_txn_commit(txn), MDB_SUCCESS);
  mdb_env_close(env);
  return static_cast<int>(rewritten.size());
}

// The payload of every claim as a read shows it: the view's text and the
// decoded claim's data.
std::string payloads(NativeStore& s) {
  std::ostringstream out;
  for (const Claim& c : s.all_claims(0, 1000)) {
    auto views = s.get_claim_views(c.claim_id);
    out << c.claim_id << ' ' << (views.size() == 1 && views[0].has_payload ? views[0].data_json : "-") << ' '
        << (c.payload ? zorlet_core::json::to_text(c.payload->data) : "-") << '\n';
  }
  return out.str();
}

// Payload text is shown as stored when it is in the stored form; an earlier
// store whose texts are not (another writer's) is parsed and rewritten on
// read, and answers exactly as a fresh store does.
TEST_F(StoreCompatTest, PayloadTextOutOfStoredFormReadsAsAFreshStore) {
  restore(read_file(kDumpFile), dir_ / "old");
  restore(read_file(kDumpFile), dir_ / "loose");
  ASSERT_GT(loosen_payload_texts(dir_ / "loose"), 0);
  std::string fresh_answers, fresh_payloads;
  {
    auto s = NativeStore::open((dir_ / "new").string());
    ASSERT_TRUE(s.has_value());
    write_input(*s);
    fresh_answers = answers(*s);
    fresh_payloads = payloads(*s);
    ASSERT_TRUE(s->close().has_value());
  }
  EXPECT_NE(fresh_payloads.find(R"({"n":2,"ok":true,"tags":["a","é"]})"), std::string::npos) << fresh_payloads;
  for (const char* earlier : {"old", "loose"}) {
    auto s = NativeStore::open_read_only((dir_ / earlier).string());
    ASSERT_TRUE(s.has_value()) << s.error().display();
    EXPECT_EQ(answers(*s), fresh_answers) << earlier;
    EXPECT_EQ(payloads(*s), fresh_payloads) << earlier;
  }
}

}  // namespace
