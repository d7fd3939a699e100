// Counter rebuild and backfills.
//
// The derived tables and their keys (values: plain counter count:u64be,
// confidence counter count:u64le sum:f64le):
//
//   pred_type_counts    predicate_type                         plain
//   pred_id_counts      predicate_id                           plain
//   src_type_counts     source_type                            plain
//   entity_type_counts  entity_type                            plain
//   entity_pred_counts  subject 0x1F predicate_id              plain
//                       cut490(object) 0x1F predicate_id       plain       (object != subject)
//   entity_src_counts   subject 0x1F source_id                 confidence
//                       cut470(object) 0x1F source_id          confidence  (object != subject)
//   pred_pair_counts    cut500(predicate_id 0x1F subject 0x1F object)  confidence
//   claim_summaries     seq:u64be -> summary
//   causal_adj          subject 0x1F predicate_id -> object    (dup; causal predicates only)
//
// The rebuild and the backfills build every key exactly as the claim write
// path does and count in sequence order, so a rebuilt table is byte-for-byte
// what a normal load would have written (confidence sums included: the same
// additions happen in the same order).
//
// LMDB refuses empty keys and keys over 511 bytes. The write path never
// counts such a key: it skips an empty predicate type, predicate id or source
// type, an entity registration with an empty type gets no count, and a claim
// whose composite counter key is too long is refused outright. The rebuild
// and the backfills leave exactly those keys out instead of failing at the
// put, which would otherwise keep the counters stale for good.
//
// The rebuild inflates every claim, which is most of its cost, so helper
// threads read claims while the calling thread counts them in sequence order
// and a writer thread commits their summaries (summary_writer.h); the
// composite-key tables are counted by text ids (analytics_tally.h) and every
// table is written once, in key order, into emptied tables.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend/lmdb/analytics_tally.h"
#include "backend/lmdb/claim_runs.h"
#include "backend/lmdb/counter_tables.h"
#include "backend/lmdb/flat_counts.h"
#include "backend/lmdb/lmdb_backend.h"
#include "backend/lmdb/summary_writer.h"
#include "zorlet_core/log.h"

namespace zorlet_store::backend::lmdb {

using codec::ClaimSummary;
using codec::ConfCounter;
using zorlet_core::errors::fail;
using zorlet_core::errors::InternalFault;

namespace {

constexpr size_t kClaimBatch = 100000;
constexpr size_t kEdgeBatch = 100000;

// Counter maps keyed by owned text and looked up by view: a key already
// counted costs a hash and a compare, never an allocation.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using CountMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using PlainCounts = CountMap<uint64_t>;
using ConfCounts = CountMap<ConfCounter>;

// In-memory counts of a rebuild: the single-text tables by text, the
// composite-key ones by the claims' text ids.
struct Tally {
  TextArena texts;
  FlatCounts<uint64_t> pred_type{texts}, pred_id{texts}, src_type{texts}, entity_type{texts};
  AnalyticsTally analytics;
};

void count_plain(FlatCounts<uint64_t>& m, std::string_view key) {
  if (key_fits(key)) ++m[key];
}

// Counts one claim under the conditions of the write path. Claims must come
// in sequence order: confidence sums are then added in the order the write
// path adds them, which makes them equal to the last bit.
void tally_claim(Tally& t, const ClaimTexts& c, double confidence) {
  if (!c[kPredicateType].empty()) count_plain(t.pred_type, c[kPredicateType]);
  if (!c[kPredicateId].empty()) count_plain(t.pred_id, c[kPredicateId]);
  if (!c[kSourceType].empty()) count_plain(t.src_type, c[kSourceType]);
  t.analytics.add(c[kSubject], c[kPredicateId], c[kObject], c[kSource], confidence);
}

// One batch of a scan in key order.
struct ScanStep {
  uint64_t read = 0;                  // entries seen, decodable or not
  std::optional<uint64_t> last_seq;  // key of the last entry seen
};

// Reads up to `limit` entries of a seq-keyed table from `start` on in `txn`,
// calling `visit(seq, value)` for each.
template <class Visit>
Result<ScanStep> scan_seq_table(const Txn& txn, MDB_dbi dbi, uint64_t start, size_t limit, const char* range_ctx,
                                const char* read_ctx, Visit&& visit) {
  Cursor cur;
  if (int rc = Cursor::open(txn, dbi, cur); rc != MDB_SUCCESS) return fail_lmdb(range_ctx, rc);
  auto first = codec::seq_key(start);
  std::string_view k = codec::view(first), v;
  int rc = cur.get(MDB_SET_RANGE, k, v);
  if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return fail_lmdb(range_ctx, rc);
  ScanStep step;
  while (rc == MDB_SUCCESS && step.read < limit) {
    ++step.read;
    if (auto seq = codec::read_seq(k)) {
      step.last_seq = *seq;
      visit(*seq, v);
    }
    rc = cur.get(MDB_NEXT, k, v);
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return fail_lmdb(read_ctx, rc);
  }
  return step;
}

// The same in a read transaction of its own.
template <class Visit>
Result<ScanStep> scan_seq_table(MDB_env* env, MDB_dbi dbi, uint64_t start, size_t limit, const char* range_ctx,
                                const char* read_ctx, Visit&& visit) {
  Txn txn;
  if (int rc = Txn::begin(env, false, txn); rc != MDB_SUCCESS) return fail_lmdb("begin_read", rc);
  return scan_seq_table(txn, dbi, start, limit, range_ctx, read_ctx, visit);
}

// The start of the next batch, or nothing when the scan is over.
std::optional<uint64_t> next_start(const ScanStep& step, size_t limit) {
  if (step.read < limit || !step.last_seq || *step.last_seq == UINT64_MAX) return std::nullopt;
  return *step.last_seq + 1;
}

// Puts a whole table in key order. The table was emptied in the same
// transaction and the entries are sorted by unsigned bytes, LMDB's default
// comparison, so every key can be appended.
template <class Encode>
Result<void> put_sorted(Txn& txn, MDB_dbi dbi, const FlatCounts<uint64_t>& counts, const char* context,
                        Encode&& encode) {
  Cursor cur;
  if (int rc = Cursor::open(txn, dbi, cur); rc != MDB_SUCCESS) return fail_lmdb(context, rc);
  for (const auto& e : counts.entries()) {
    auto bytes = encode(e.value);
    if (int rc = cur.put(e.key, codec::view(bytes), MDB_APPEND); rc != MDB_SUCCESS) return fail_lmdb(context, rc);
  }
  return {};
}

// The same for a composite-key table of the tally.
Result<void> put_sorted(Txn& txn, MDB_dbi dbi, const AnalyticsTally& tally, CounterTable table, const char* context) {
  Cursor cur;
  if (int rc = Cursor::open(txn, dbi, cur); rc != MDB_SUCCESS) return fail_lmdb(context, rc);
  Result<void> status;
  tally.for_each(table, [&](std::string_view key, uint64_t count, double sum) {
    int rc = table == CounterTable::EntityPred
                 ? cur.put(key, codec::view(codec::encode_count(count)), MDB_APPEND)
                 : cur.put(key, codec::view(codec::encode_conf({count, sum})), MDB_APPEND);
    if (rc != MDB_SUCCESS) status = fail_lmdb(context, rc);
    return rc == MDB_SUCCESS;
  });
  return status;
}

// Writes the tally's counts of the counter table `db` into its emptied
// table. Every database of the counter role needs a case here: the tally is
// where its counts come from.
Result<void> put_counter_table(Txn& txn, MDB_dbi dbi, const DatabaseDef& db, Tally& tally) {
  const std::string context = "put " + std::string(db.name);
  auto plain = [&](FlatCounts<uint64_t>& table) {
    table.sort_by_key();
    return put_sorted(txn, dbi, table, context.c_str(), [](uint64_t c) { return codec::encode_count(c); });
  };
  switch (static_cast<size_t>(&db - kDatabases)) {
    case db_index("pred_type_counts"): return plain(tally.pred_type);
    case db_index("pred_id_counts"): return plain(tally.pred_id);
    case db_index("src_type_counts"): return plain(tally.src_type);
    case db_index("entity_type_counts"): return plain(tally.entity_type);
    case db_index("entity_pred_counts"):
      return put_sorted(txn, dbi, tally.analytics, CounterTable::EntityPred, context.c_str());
    case db_index("entity_src_counts"):
      return put_sorted(txn, dbi, tally.analytics, CounterTable::EntitySrc, context.c_str());
    case db_index("pred_pair_counts"):
      return put_sorted(txn, dbi, tally.analytics, CounterTable::PredPair, context.c_str());
  }
  throw InternalFault("rebuild_counters: nothing counts the table " + context.substr(4));
}

Result<void> clear_table(Txn& txn, MDB_dbi dbi, const char* context) {
  if (int rc = mdb_drop(txn.get(), dbi, 0); rc != MDB_SUCCESS) return fail_lmdb(context, rc);
  return {};
}

// Read-modify-write counters of one write transaction: each key is read once,
// added to in memory in order, and written back once at the end.
class CounterCache {
 public:
  CounterCache(Txn& txn, const Dbs& dbs) : txn_(txn), dbs_(dbs) {}

  Result<void> add(const ClaimSummary& s) {
    Result<void> status;
    for_each_analytics_key(
        s.subject_id, s.predicate_id, s.object_id, s.source_id,
        [&](CounterTable, const std::string& key) {
          if (status && key_fits(key)) {
            auto slot = plain_slot(key);
            if (slot) ++**slot;
            else status = fail(slot.error());
          }
        },
        [&](CounterTable table, const std::string& key) {
          if (status && key_fits(key)) {
            auto slot = conf_slot(table == CounterTable::EntitySrc ? dbs_.entity_src_counts : dbs_.pred_pair_counts,
                                  table == CounterTable::EntitySrc ? entity_src_ : pred_pair_, key);
            if (slot) {
              (*slot)->count += 1;
              (*slot)->sum += s.confidence;
            } else {
              status = fail(slot.error());
            }
          }
        });
    return status;
  }

  Result<void> flush() {
    for (const auto& [key, count] : entity_pred_) {
      auto bytes = codec::encode_count(count);
      if (int rc = txn_.put(dbs_.entity_pred_counts, key, codec::view(bytes)); rc != MDB_SUCCESS)
        return fail_lmdb("put counter", rc);
    }
    for (auto [dbi, map] : {std::pair{dbs_.entity_src_counts, &entity_src_}, std::pair{dbs_.pred_pair_counts, &pred_pair_}}) {
      for (const auto& [key, c] : *map) {
        auto bytes = codec::encode_conf(c);
        if (int rc = txn_.put(dbi, key, codec::view(bytes)); rc != MDB_SUCCESS)
          return fail_lmdb("put conf counter", rc);
      }
    }
    return {};
  }

 private:
  Result<uint64_t*> plain_slot(const std::string& key) {
    if (auto it = entity_pred_.find(key); it != entity_pred_.end()) return &it->second;
    std::string_view stored;
    uint64_t start = 0;
    int rc = txn_.get(dbs_.entity_pred_counts, key, stored);
    if (rc == MDB_SUCCESS) start = codec::decode_count(stored).value_or(0);
    else if (rc != MDB_NOTFOUND) return fail_lmdb("get counter", rc);
    return &entity_pred_.emplace(key, start).first->second;
  }

  Result<ConfCounter*> conf_slot(MDB_dbi dbi, ConfCounts& map, const std::string& key) {
    if (auto it = map.find(key); it != map.end()) return &it->second;
    std::string_view stored;
    ConfCounter start;
    int rc = txn_.get(dbi, key, stored);
    if (rc == MDB_SUCCESS) start = codec::decode_conf(stored).value_or(ConfCounter{});
    else if (rc != MDB_NOTFOUND) return fail_lmdb("get conf counter", rc);
    return &map.emplace(key, start).first->second;
  }

  Txn& txn_;
  const Dbs& dbs_;
  PlainCounts entity_pred_;
  ConfCounts entity_src_, pred_pair_;
};

}  // namespace

// A bulk load writes no counters, so it can leave the map all but full, and
// the rebuild then writes the summary table and the seven counter tables
// afresh. When one of its writes meets a full map, every transaction of the
// pass has ended by the time it returns, so the map can grow (unless another
// call of the process has one open) and the rebuild runs again from the
// start: the summaries the first pass committed are written again with the
// same bytes, and the seven tables are replaced in one transaction either way.
Result<void> LmdbBackend::rebuild_counters(progress::Progress* progress) {
  for (;;) {
    auto rebuilt = rebuild_counters_once(progress);
    if (!rebuilt && is_map_full(rebuilt.error()) && environment().grow_map()) continue;
    return rebuilt;
  }
}

Result<void> LmdbBackend::rebuild_counters_once(progress::Progress* progress) {
  if (!env_) throw InternalFault(kClosedShort);
  MDB_env* e = env();
  Tally tally;
  uint64_t claims_counted = 0;
  unsigned helpers = 0;
  // Progress in stored claims read, after each batch went to the writer.
  uint64_t claims_total = progress::kUnknownTotal, claims_read = 0;

  // 1. Count every decodable claim, one bounded batch per read transaction.
  //    A batch's summaries go to the writer once it is counted, and are
  //    committed while the next batch is read.
  {
    Txn read;
    if (Txn::begin(e, false, read) == MDB_SUCCESS) {
      const uint64_t claims = read.entries(dbs_.claims).value_or(0);
      claims_total = claims;
      tally.analytics.reserve(static_cast<size_t>(std::min<uint64_t>(claims, uint64_t{1} << 24)));
    }
  }
  SummaryWriter writer(e, dbs_.claim_summaries, threads_ >= 2);
  SummaryBatch summaries;
  std::vector<StoredClaim> stored;
  std::optional<uint64_t> start = 0;
  while (start) {
    Txn read;
    if (int rc = Txn::begin(e, false, read); rc != MDB_SUCCESS) return fail_lmdb("begin_read", rc);
    stored.clear();
    auto step = scan_seq_table(read, dbs_.claims, *start, kClaimBatch, "range claims", "read claim",
                               [&](uint64_t seq, std::string_view value) { stored.push_back({seq, value}); });
    if (!step) return fail(step.error());
    start = next_start(*step, kClaimBatch);
    if (stored.empty()) continue;
    helpers = std::max(helpers, helper_threads(stored.size(), threads_));
    auto counted = read_in_order(stored, helpers,
                                 [&](const ReadRun::Claim& c, const ClaimTexts& texts) -> Result<void> {
                                   if (!c.decoded) return {};  // left out, as the full decode leaves it out
                                   tally_claim(tally, texts, c.confidence);
                                   ++claims_counted;
                                   summaries.add(c.seq, texts[kSummary]);
                                   return {};
                                 });
    if (!counted) return counted;
    read.abort();
    if (auto r = writer.submit(summaries); !r) return r;
    claims_read += stored.size();
    if (!progress::report(progress, claims_read, std::max(claims_read, claims_total)))
      return fail(progress::stopped("rebuild_counters"));
  }

  // 2. Entities per type.
  {
    Txn read;
    if (int rc = Txn::begin(e, false, read); rc != MDB_SUCCESS) return fail_lmdb("begin_read", rc);
    Cursor cur;
    if (int rc = Cursor::open(read, dbs_.entities, cur); rc != MDB_SUCCESS) return fail_lmdb("iter entities", rc);
    std::string_view k, v;
    int rc = cur.get(MDB_FIRST, k, v);
    for (; rc == MDB_SUCCESS; rc = cur.get(MDB_NEXT, k, v)) {
      auto entity = codec::decode_entity(v);
      if (entity && !entity->entity_type.empty()) count_plain(tally.entity_type, entity->entity_type);
    }
    if (rc != MDB_NOTFOUND) return fail_lmdb("read entity", rc);
  }

  // 3. Replace the counter tables (schema.h's counter role) in one transaction: readers see the old set
  //    or the new one, never a mixture. The keys are ordered while the last
  //    summaries are committed.
  tally.analytics.finish(helpers);
  if (auto r = writer.finish(); !r) return r;
  Txn txn;
  if (int rc = Txn::begin(e, true, txn); rc != MDB_SUCCESS) return fail_lmdb("begin_write", rc);
  for (const DatabaseDef& db : kDatabases) {
    if (db.role != DbRole::Counter) continue;
    const std::string_view name = db.name;
    const std::string context = "clear " + std::string(name.substr(0, name.rfind("_counts")));
    if (auto r = clear_table(txn, dbs_.*db.handle, context.c_str()); !r) return r;
  }
  for (const DatabaseDef& db : kDatabases)
    if (db.role == DbRole::Counter)
      if (auto r = put_counter_table(txn, dbs_.*db.handle, db, tally); !r) return r;
  if (int rc = txn.commit(); rc != MDB_SUCCESS) return fail_lmdb("commit counters", rc);

  zorlet_core::log::info(kLogTarget, "rebuild_counters: processed " + std::to_string(claims_counted) + " claims, " +
                                         std::to_string(tally.entity_type.size()) + " entity types, " +
                                         std::to_string(tally.pred_id.size()) + " predicate IDs");
  return {};
}

Result<uint64_t> LmdbBackend::backfill_pred_id_counts() {
  if (!env_) throw InternalFault(kClosedShort);
  MDB_env* e = env();
  PlainCounts counts;
  {
    Txn txn;
    if (int rc = Txn::begin(e, false, txn); rc != MDB_SUCCESS) return fail_lmdb("begin_read", rc);
    if (uint64_t present = txn.entries(dbs_.pred_id_counts).value_or(0); present > 0) return present;
    Cursor cur;
    if (int rc = Cursor::open(txn, dbs_.predicate_idx, cur); rc != MDB_SUCCESS)
      return fail_lmdb("iter predicate_idx", rc);
    std::string_view k, v;
    int rc = cur.get(MDB_FIRST, k, v);
    for (; rc == MDB_SUCCESS; rc = cur.get(MDB_NEXT_NODUP, k, v)) {
      size_t n = 0;
      if (int crc = cur.count(n); crc != MDB_SUCCESS) return fail_lmdb("iter predicate_idx", crc);
      counts[std::string(k)] = n;
    }
    if (rc != MDB_NOTFOUND) return fail_lmdb("iter predicate_idx", rc);
  }
  Txn txn;
  if (int rc = Txn::begin(e, true, txn); rc != MDB_SUCCESS) return fail_lmdb("begin_write", rc);
  for (const auto& [key, n] : counts) {
    auto bytes = codec::encode_count(n);
    if (int rc = txn.put(dbs_.pred_id_counts, key, codec::view(bytes)); rc != MDB_SUCCESS)
      return fail_lmdb("put pred_id_counts", rc);
  }
  if (int rc = txn.commit(); rc != MDB_SUCCESS) return fail_lmdb("commit", rc);
  return counts.size();
}

Result<uint64_t> LmdbBackend::backfill_claim_summaries() {
  if (!env_) throw InternalFault(kClosedShort);
  MDB_env* e = env();
  {
    Txn txn;
    if (int rc = Txn::begin(e, false, txn); rc != MDB_SUCCESS) return fail_lmdb("begin_read", rc);
    Cursor cur;
    if (int rc = Cursor::open(txn, dbs_.claims, cur); rc != MDB_SUCCESS) return fail_lmdb("first claim", rc);
    std::string_view first, last, v;
    int rc = cur.get(MDB_FIRST, first, v);
    if (rc == MDB_NOTFOUND) return 0;
    if (rc != MDB_SUCCESS) return fail_lmdb("first claim", rc);
    if (rc = cur.get(MDB_LAST, last, v); rc != MDB_SUCCESS) return fail_lmdb("last claim", rc);
    // Summaries under both ends count as a complete table.
    std::string_view summary;
    int frc = txn.get(dbs_.claim_summaries, first, summary);
    if (frc != MDB_SUCCESS && frc != MDB_NOTFOUND) return fail_lmdb("get first summary", frc);
    int lrc = txn.get(dbs_.claim_summaries, last, summary);
    if (lrc != MDB_SUCCESS && lrc != MDB_NOTFOUND) return fail_lmdb("get last summary", lrc);
    if (frc == MDB_SUCCESS && lrc == MDB_SUCCESS) return 0;
  }
  uint64_t written = 0;
  std::optional<uint64_t> start = 0;
  while (start) {
    SummaryBatch batch;
    auto step = scan_seq_table(e, dbs_.claims, *start, kClaimBatch, "range claims", "read claim",
                               [&](uint64_t seq, std::string_view value) {
                                 if (auto claim = codec::decompress_claim(value))
                                   batch.add(seq, codec::encode_summary(codec::summary_of(*claim)));
                               });
    if (!step) return fail(step.error());
    if (!batch.empty()) {
      if (auto r = write_summary_batch(e, dbs_.claim_summaries, batch, "commit"); !r) return fail(r.error());
      written += batch.size();
    }
    start = next_start(*step, kClaimBatch);
  }
  return written;
}

Result<uint64_t> LmdbBackend::backfill_analytics_counters() {
  if (!env_) throw InternalFault(kClosedShort);
  MDB_env* e = env();
  {
    Txn txn;
    if (int rc = Txn::begin(e, false, txn); rc != MDB_SUCCESS) return fail_lmdb("begin_read", rc);
    Cursor cur;
    std::string_view k, v;
    if (Cursor::open(txn, dbs_.entity_pred_counts, cur) == MDB_SUCCESS && cur.get(MDB_FIRST, k, v) == MDB_SUCCESS)
      return 0;  // already populated
  }
  uint64_t processed = 0;
  std::optional<uint64_t> start = 0;
  while (start) {
    std::vector<ClaimSummary> batch;
    auto step = scan_seq_table(e, dbs_.claim_summaries, *start, kClaimBatch, "range summaries", "read summary",
                               [&](uint64_t, std::string_view value) {
                                 if (auto s = codec::decode_summary(value)) batch.push_back(std::move(*s));
                               });
    if (!step) return fail(step.error());
    if (!batch.empty()) {
      Txn txn;
      if (int rc = Txn::begin(e, true, txn); rc != MDB_SUCCESS) return fail_lmdb("begin_write", rc);
      CounterCache cache(txn, dbs_);
      for (const ClaimSummary& s : batch)
        if (auto r = cache.add(s); !r) return fail(r.error());
      if (auto r = cache.flush(); !r) return fail(r.error());
      if (int rc = txn.commit(); rc != MDB_SUCCESS) return fail_lmdb("commit", rc);
      processed += batch.size();
    }
    start = next_start(*step, kClaimBatch);
  }
  return processed;
}

Result<uint64_t> LmdbBackend::rebuild_causal_adj() {
  MDB_env* e = env();
  // Defence only: NativeStore decides the read-only rule for every caller.
  if (read_only_) return fail(zorlet_core::errors::ZorletError::read_only());
  struct Edge {
    std::string key, object;
  };
  std::vector<Edge> edges;
  {
    Txn txn;
    if (int rc = Txn::begin(e, false, txn); rc != MDB_SUCCESS) return fail_lmdb("rebuild read", rc);
    for (std::string_view predicate : kCausalPredicates) {
      for (uint64_t seq : dup_seqs(txn, dbs_.predicate_idx, predicate)) {
        auto key = codec::seq_key(seq);
        std::string_view value;
        if (txn.get(dbs_.claims, codec::view(key), value) != MDB_SUCCESS) continue;
        auto claim = codec::decompress_claim(value);
        if (!claim) continue;
        // The edge the write path puts, when the claim has one.
        for_each_entry(*claim, codec::view(key), {}, false, [&](ClaimEntry entry, EntryBytes from, EntryBytes to) {
          if (entry == ClaimEntry::CausalEdge)
            edges.push_back({std::string(bytes_of(from)), std::string(bytes_of(to))});
        });
      }
    }
  }
  uint64_t count = 0;
  for (size_t begin = 0; begin < edges.size(); begin += kEdgeBatch) {
    Txn txn;
    if (int rc = Txn::begin(e, true, txn); rc != MDB_SUCCESS) return fail_lmdb("rebuild write", rc);
    size_t end = std::min(edges.size(), begin + kEdgeBatch);
    for (size_t i = begin; i < end; ++i) {
      txn.put(dbs_.causal_adj, edges[i].key, edges[i].object);  // a failing put only loses this edge
      ++count;
    }
    if (int rc = txn.commit(); rc != MDB_SUCCESS) return fail_lmdb("rebuild commit", rc);
  }
  return count;
}

}  // namespace zorlet_store::backend::lmdb
