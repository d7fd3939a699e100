// Assembling a store from stores: the order of the passes, and those that
// follow the claims themselves (presence, ids, claims with their summaries,
// the id index, the sequence-valued indexes, the counter tables).
#include <cstring>

#include "backend/lmdb/assemble_passes.h"
#include "backend/lmdb/claim_runs.h"
#include "backend/lmdb/lmdb_backend.h"
#include "zorlet_core/log.h"

namespace zorlet_store::backend::lmdb {

using zorlet_core::errors::fail;

namespace {

// Bytes put per write transaction: LMDB keeps every page a transaction
// writes in memory until the commit, and appending writes only new pages.
constexpr uint64_t kCommitBytes = uint64_t{96} << 20;
// Claims per batch handed to the readers, and between progress reports.
constexpr size_t kClaimBatch = 100000;

// The seven indexes whose values are sequence numbers, beside claim_id_idx.
constexpr std::pair<MDB_dbi Dbs::*, std::string_view> kSeqIndexes[] = {
    {&Dbs::content_id_idx, "content_id_idx"}, {&Dbs::entity_claims_idx, "entity_claims_idx"},
    {&Dbs::timestamp_idx, "timestamp_idx"},   {&Dbs::source_idx, "source_idx"},
    {&Dbs::predicate_idx, "predicate_idx"},   {&Dbs::namespace_idx, "namespace_idx"},
    {&Dbs::project_idx, "project_idx"},
};

// Whether the write checks of a target that counts take a claim with these
// fields: each counter key it adds fits LMDB's key limit. (Every other entry
// was checked when the source wrote the claim, with the same rules; a source
// loaded in bulk-load mode never checked its counter keys.)
bool counter_keys_fit(const ClaimTexts& t) {
  for (ClaimText text : {kPredicateType, kPredicateId, kSourceType})
    if (t[text].size() > kMaxKeySize) return false;
  if (analytics_keys_uncut(t[kSubject].size(), t[kPredicateId].size(), t[kObject].size()) &&
      t[kSubject].size() + t[kPredicateId].size() + t[kObject].size() + t[kSource].size() + 2 <= kMaxKeySize)
    return true;  // the usual claim: every composite key is shorter than the longest possible sum
  bool fit = true;
  thread_local std::string scratch;
  auto check = [&](CounterTable, std::string_view key) { fit = fit && key_fits(key); };
  for_each_analytics_key_view(t[kSubject], t[kPredicateId], t[kObject], t[kSource], scratch, check, check);
  return fit;
}

uint32_t schema_of(const AssembleSource& s) {
  constexpr uint32_t kUnrecordedVersion = 2;
  std::string_view v;
  if (s.txn.get(s.store.dbs.meta_blobs, kMetaSchema, v) != MDB_SUCCESS || v.size() < 4) return kUnrecordedVersion;
  uint32_t version;
  std::memcpy(&version, v.data(), 4);
  return version;
}

}  // namespace

// ---- Appender ----

Result<void> Appender::put(size_t table, std::string_view key, std::string_view value, unsigned flags) {
  if (!txn_) {
    if (int rc = Txn::begin(env_, true, txn_); rc != MDB_SUCCESS) return fail_lmdb(context_, rc);
    cursors_.clear();
    cursors_.resize(dbis_.size());
    for (size_t i = 0; i < dbis_.size(); ++i)
      if (int rc = Cursor::open(txn_, dbis_[i], cursors_[i]); rc != MDB_SUCCESS) return fail_lmdb(context_, rc);
  }
  int rc = cursors_[table].put(key, value, flags);
  if (rc == MDB_KEYEXIST && flags != 0) rc = cursors_[table].put(key, value, 0);
  if (rc != MDB_SUCCESS) return fail_lmdb(context_, rc);
  bytes_ += key.size() + value.size() + 16;
  if (bytes_ >= kCommitBytes) return commit();
  return {};
}

Result<void> Appender::commit() {
  bytes_ = 0;
  if (!txn_) return {};
  cursors_.clear();
  if (int rc = txn_.commit(); rc != MDB_SUCCESS) return fail_lmdb(context_, rc);
  return {};
}

// ---- The passes in order ----

Assembler::Assembler(LmdbBackend& target, WriteReport& report, progress::Progress* progress, bool merge_log)
    : b_(target), report_(report), progress_(progress), merge_log_(merge_log), counters_(!target.bulk_load_mode()) {}

std::vector<const Txn*> Assembler::txns() const {
  std::vector<const Txn*> out;
  for (const auto& s : sources_) out.push_back(&s->txn);
  return out;
}

std::vector<MDB_dbi> Assembler::handles(MDB_dbi Dbs::*table) const {
  std::vector<MDB_dbi> out;
  for (const auto& s : sources_) out.push_back(s->store.dbs.*table);
  return out;
}

Result<bool> Assembler::open(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    auto opened = open_source_store(path);
    if (!opened) return fail(opened.error());
    auto s = std::make_unique<AssembleSource>();
    s->path = path;
    s->store = std::move(*opened);
    if (int rc = Txn::begin(s->store.env->get(), false, s->txn); rc != MDB_SUCCESS)
      return fail_lmdb("begin_read source", rc);
    // An older layout may lack index entries this build writes: the write
    // path makes them.
    if (schema_of(*s) < kSchemaVersion) return false;
    if (auto r = find_present(*s); !r) return fail(r.error());
    total_present_ += s->present.count();
    sources_.push_back(std::move(s));
  }
  return true;
}

Result<std::optional<uint64_t>> Assembler::run() {
  // Marking the kept claims, then copying them, until no kept claim is
  // dropped on the way (one more round per source claim that does not decode
  // or that the write checks refuse; a well-kept store needs one).
  for (;;) {
    auto trusted = mark_kept();
    if (!trusted) return fail(trusted.error());
    if (!*trusted) return std::optional<uint64_t>();
    auto copied = copy_claims();
    if (!copied) return fail(copied.error());
    if (*copied) break;
    if (auto r = reset_claims(); !r) return fail(r.error());
  }
  // The last report: what follows is bounded by the claims' indexes, and a
  // stop after it would leave nothing for the caller to keep anyway.
  if (!progress::report(progress_, total_present_, total_present_)) return fail(progress::stopped(call_name()));
  if (auto r = report_refused(); !r) return fail(r.error());
  if (auto r = copy_claim_ids(); !r) return fail(r.error());
  for (const auto& [table, name] : kSeqIndexes)
    if (auto r = copy_seq_index(table, name); !r) return fail(r.error());
  for (const auto& s : sources_) s->dirty = s->dirty || s->kept.count() != s->next_seq;
  if (auto r = copy_entity_index(&Dbs::adjacency_idx, "adjacency_idx", false); !r) return fail(r.error());
  if (auto r = copy_entity_index(&Dbs::causal_adj, "causal_adj", true); !r) return fail(r.error());
  if (auto r = copy_entities(); !r) return fail(r.error());
  if (counters_)
    if (auto r = write_counters(); !r) return fail(r.error());
  if (auto r = copy_overrides(); !r) return fail(r.error());
  if (auto r = replay_aliases(); !r) return fail(r.error());
  uint64_t end = b_.next_seq();
  for (const auto& s : sources_) end = s->base + s->kept.count();
  b_.set_next_seq(end);
  return std::optional<uint64_t>(written_);
}

// ---- Presence ----

Result<void> Assembler::find_present(AssembleSource& s) {
  Cursor cur;
  if (int rc = Cursor::open(s.txn, s.store.dbs.claims, cur); rc != MDB_SUCCESS) return fail_lmdb("range source claims", rc);
  std::string_view k, v;
  uint64_t end = 0;
  int rc = cur.get(MDB_LAST, k, v);
  if (rc == MDB_SUCCESS) {
    if (auto seq = codec::read_seq(k)) end = *seq + 1;
  } else if (rc != MDB_NOTFOUND) {
    return fail_lmdb("range source claims", rc);
  }
  if (end == 0 && rc == MDB_SUCCESS) return fail("range source claims", "a claim key is not a sequence number");
  s.present = SeqBitmap(end);
  for (rc = cur.get(MDB_FIRST, k, v); rc == MDB_SUCCESS; rc = cur.get(MDB_NEXT, k, v))
    if (auto seq = codec::read_seq(k); seq && k.size() == 8 && *seq < end) s.present.set(*seq);
  if (rc != MDB_NOTFOUND) return fail_lmdb("read source claim", rc);
  s.present.index();
  uint64_t stored_next = 0;
  if (s.txn.get(s.store.dbs.meta_blobs, kMetaNextSeq, v) == MDB_SUCCESS && v.size() >= 8)
    std::memcpy(&stored_next, v.data(), 8);
  s.next_seq = std::max(stored_next, end);
  s.dropped = SeqBitmap(end);
  return {};
}

// ---- Ids ----

// Of each claim id, the first source's claim that is present and not dropped
// is kept. False when an id index does not name every stored claim exactly
// once: then the claims' own ids decide, which only the write path reads.
Result<bool> Assembler::mark_kept() {
  for (const auto& s : sources_) {
    s->kept = SeqBitmap(s->present.size());
    s->referenced = SeqBitmap(s->present.size());
  }
  auto merge = merge_of(&Dbs::claim_id_idx, "claim_id_idx", false);
  if (!merge) return fail(merge.error());
  std::string_view last;
  bool decided = false, trusted = true;
  for (;;) {
    auto more = merge->next();
    if (!more) return fail(more.error());
    if (!*more) break;
    if (merge->key() != last) decided = false;
    last = merge->key();
    AssembleSource& s = *sources_[merge->store()];
    auto r = merge->values([&](std::string_view v) {
      auto seq = codec::read_seq(v);
      if (!seq || v.size() != 8 || !s.present.test(*seq)) return;  // names no stored claim: nothing to keep
      if (s.referenced.set(*seq)) trusted = false;
      if (decided || s.dropped.test(*seq)) return;
      s.kept.set(*seq);
      decided = true;
    });
    if (!r) return fail(r.error());
  }
  uint64_t base = b_.next_seq();
  for (const auto& s : sources_) {
    s->referenced.index();
    trusted = trusted && s->referenced.count() == s->present.count();
    s->kept.index();
    s->base = base;
    base += s->kept.count();
  }
  return trusted;
}

// ---- Claims and their summaries ----

namespace {

// A kept claim whose ids are long enough for the key rule to leave entries
// out (schema.h) is named as the write path names it. The texts may be cut,
// so a text at the limit is read in full from the claim itself.
void note_left_out(const ReadRun::Claim& c, const ClaimTexts& t, WriteReport& report) {
  if (t[kObject].size() < kObjectIndexLimit && t[kSubject].size() + 1 + t[kPredicateId].size() < kObjectIndexLimit)
    return;
  auto claim = codec::decompress_claim(c.value);
  if (claim && leaves_out_entries(*claim)) report.partly_indexed(*claim, [&] { return left_out_entries(*claim); });
}

}  // namespace

// Copies every kept claim and its summary under its new number and counts
// it, the claims read on helper threads (claim_runs.h) in batches of one
// source. False when some kept claim does not decode or is refused: those
// are marked dropped (the whole pass looks for them) and the caller starts
// over.
Result<bool> Assembler::copy_claims() {
  counts_ = std::make_unique<AssembleCounts>();
  counts_->analytics.reserve(static_cast<size_t>(std::min<uint64_t>(total_present_, uint64_t{1} << 24)));
  Appender out(b_.env(), {b_.dbs().claims, b_.dbs().claim_summaries}, "put claims");
  bool complete = true;
  uint64_t read = 0;
  std::vector<StoredClaim> batch;
  const WriteReport::Mark before = report_.mark();  // a pass started over reports its claims again
  auto take = [&](AssembleSource& s, const ReadRun::Claim& c, const ClaimTexts& t) -> Result<void> {
    if (!c.decoded || (counters_ && !counter_keys_fit(t))) {
      s.dropped.set(c.seq);
      complete = false;
      return {};
    }
    if (!complete) return {};  // only looking for more claims to drop
    const auto key = codec::seq_key(s.new_seq(c.seq));
    if (c.as_written) {
      if (auto r = out.put(0, codec::view(key), c.value, MDB_APPEND); !r) return r;
    } else {
      // Not in this build's form: written as the write path writes it.
      auto claim = codec::decompress_claim(c.value);
      auto value = claim ? codec::encode_claim_value(*claim) : fail(claim.error());
      if (!value) return fail(value.error());
      if (auto r = out.put(0, codec::view(key), *value, MDB_APPEND); !r) return r;
    }
    if (counters_) {
      if (!t[kPredicateType].empty()) ++counts_->pred_type[t[kPredicateType]];
      if (!t[kPredicateId].empty()) ++counts_->pred_id[t[kPredicateId]];
      if (!t[kSourceType].empty()) ++counts_->src_type[t[kSourceType]];
      counts_->analytics.add(t[kSubject], t[kPredicateId], t[kObject], t[kSource], c.confidence);
      if (auto r = out.put(1, codec::view(key), t[kSummary], MDB_APPEND); !r) return r;
    }
    note_left_out(c, t, report_);
    ++written_;
    return {};
  };
  auto flush = [&](AssembleSource& s) -> Result<void> {
    if (batch.empty()) return {};
    const unsigned helpers = helper_threads(batch.size(), b_.threads());
    auto r = read_in_order(batch, helpers, [&](const ReadRun::Claim& c, const ClaimTexts& t) { return take(s, c, t); });
    if (!r) return r;
    read += batch.size();
    batch.clear();
    if (complete && !progress::report(progress_, read, std::max(read, total_present_)))
      return fail(progress::stopped(call_name()));
    return {};
  };
  for (const auto& sp : sources_) {
    AssembleSource& s = *sp;
    Cursor cur;
    if (int rc = Cursor::open(s.txn, s.store.dbs.claims, cur); rc != MDB_SUCCESS)
      return fail_lmdb("range source claims", rc);
    std::string_view k, v;
    int rc = cur.get(MDB_FIRST, k, v);
    for (; rc == MDB_SUCCESS; rc = cur.get(MDB_NEXT, k, v)) {
      auto seq = codec::read_seq(k);
      if (!seq || k.size() != 8 || !s.kept.test(*seq)) continue;
      batch.push_back({*seq, v});
      if (batch.size() == kClaimBatch)
        if (auto r = flush(s); !r) return fail(r.error());
    }
    if (rc != MDB_NOTFOUND) return fail_lmdb("read source claim", rc);
    if (auto r = flush(s); !r) return fail(r.error());
  }
  codec::release_claim_buffer();
  if (auto r = out.commit(); !r) return fail(r.error());
  if (!complete) report_.rewind(before);
  return complete;
}


Result<void> Assembler::reset_claims() {
  written_ = 0;
  counts_.reset();
  Txn txn;
  if (int rc = Txn::begin(b_.env(), true, txn); rc != MDB_SUCCESS) return fail_lmdb("begin_write target", rc);
  for (MDB_dbi dbi : {b_.dbs().claims, b_.dbs().claim_summaries})
    if (int rc = mdb_drop(txn.get(), dbi, 0); rc != MDB_SUCCESS) return fail_lmdb("clear claims", rc);
  if (int rc = txn.commit(); rc != MDB_SUCCESS) return fail_lmdb("commit", rc);
  return {};
}

// The kept claims that the write checks refuse are reported as the write
// path reports them; a claim that does not decode is skipped silently.
Result<void> Assembler::report_refused() {
  uint64_t duplicates = 0;
  for (const auto& s : sources_) {
    uint64_t dropped = 0;
    Cursor cur;
    if (int rc = Cursor::open(s->txn, s->store.dbs.claims, cur); rc != MDB_SUCCESS)
      return fail_lmdb("range source claims", rc);
    std::string_view k, v;
    for (uint64_t seq = 0; seq < s->dropped.size(); ++seq) {
      if (!s->dropped.test(seq)) continue;
      ++dropped;
      auto key = codec::seq_key(seq);
      k = codec::view(key);
      if (cur.get(MDB_SET_KEY, k, v) != MDB_SUCCESS) continue;
      auto claim = codec::decompress_claim(v);
      if (!claim) continue;
      if (auto checked = check_claim_entries(*claim, counters_); !checked)
        report_.refused(*claim, checked.error(), merge_log_ ? "[merge_from]" : "[assemble]");
    }
    duplicates += s->present.count() - s->kept.count() - dropped;
  }
  report_.skipped(duplicates);
  return {};
}

// ---- The id index and the sequence-valued indexes ----

Result<void> Assembler::copy_claim_ids() {
  auto merge = merge_of(&Dbs::claim_id_idx, "claim_id_idx", false);
  if (!merge) return fail(merge.error());
  Appender out(b_.env(), {b_.dbs().claim_id_idx}, "put claim_id_idx");
  for (;;) {
    auto more = merge->next();
    if (!more) return fail(more.error());
    if (!*more) break;
    const AssembleSource& s = *sources_[merge->store()];
    std::string_view v;
    if (auto r = merge->values([&](std::string_view x) { v = x; }); !r) return fail(r.error());
    auto seq = codec::read_seq(v);
    if (!seq || v.size() != 8 || !s.kept.test(*seq)) continue;
    const auto value = codec::seq_key(s.new_seq(*seq));
    if (auto r = out.put(0, merge->key(), codec::view(value), MDB_APPEND); !r) return fail(r.error());
  }
  return out.commit();
}

// Every entry of a kept claim, its value renumbered; one source's values of
// a key stay in order, and come before the next source's, whose numbers are
// all higher. A source with entries of claims it does not keep is marked
// dirty (its entity-valued indexes then need a closer look).
Result<void> Assembler::copy_seq_index(MDB_dbi Dbs::*table, std::string_view name) {
  auto merge = merge_of(table, name, true);
  if (!merge) return fail(merge.error());
  Appender out(b_.env(), {b_.dbs().*table}, "put " + std::string(name));
  Result<void> status;
  for (;;) {
    auto more = merge->next();
    if (!more) return fail(more.error());
    if (!*more) break;
    AssembleSource& s = *sources_[merge->store()];
    const std::string_view key = merge->key();
    auto r = merge->values([&](std::string_view v) {
      auto seq = codec::read_seq(v);
      if (!seq || v.size() != 8 || !s.kept.test(*seq)) {
        s.dirty = true;
        return;
      }
      if (!status) return;
      const auto value = codec::seq_key(s.new_seq(*seq));
      status = out.put(0, key, codec::view(value), MDB_APPENDDUP);
    });
    if (!r) return fail(r.error());
    if (!status) return status;
  }
  return out.commit();
}

// ---- Counter tables ----

Result<void> Assembler::write_counters() {
  AssembleCounts& c = *counts_;
  c.analytics.finish(std::max(b_.threads(), 1u) - 1);
  const Dbs& d = b_.dbs();
  Appender out(b_.env(),
               {d.pred_type_counts, d.pred_id_counts, d.src_type_counts, d.entity_type_counts, d.entity_pred_counts,
                d.entity_src_counts, d.pred_pair_counts},
               "put counter");
  size_t table = 0;
  for (FlatCounts<uint64_t>* plain : {&c.pred_type, &c.pred_id, &c.src_type, &c.entity_type}) {
    plain->sort_by_key();
    for (const auto& e : plain->entries()) {
      if (!key_fits(e.key)) continue;
      if (auto r = out.put(table, e.key, codec::view(codec::encode_count(e.value)), MDB_APPEND); !r) return r;
    }
    ++table;
  }
  for (CounterTable t : {CounterTable::EntityPred, CounterTable::EntitySrc, CounterTable::PredPair}) {
    Result<void> status;
    c.analytics.for_each(t, [&](std::string_view key, uint64_t count, double sum) {
      status = t == CounterTable::EntityPred
                   ? out.put(table, key, codec::view(codec::encode_count(count)), MDB_APPEND)
                   : out.put(table, key, codec::view(codec::encode_conf({count, sum})), MDB_APPEND);
      return status.has_value();
    });
    if (!status) return status;
    ++table;
  }
  return out.commit();
}

}  // namespace zorlet_store::backend::lmdb
