// Assembling a store from stores: the order of the passes, and those that
// follow the claims themselves (presence, ids, claims with their summaries,
// the id index, the sequence-valued indexes, the counter tables).
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "backend/lmdb/assemble_passes.h"
#include "backend/lmdb/claim_runs.h"
#include "backend/lmdb/lmdb_backend.h"
#include "zorlet_core/log.h"

namespace zorlet_store::backend::lmdb {

using zorlet_core::errors::fail;

namespace {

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

// ---- The passes in order ----

Assembler::Assembler(LmdbBackend& target, WriteReport& report, progress::Progress* progress, bool merge_log)
    : b_(target),
      report_(report),
      progress_(progress),
      merge_log_(merge_log),
      counters_(!target.bulk_load_mode()),
      writer_(target.env(), target.dbs()) {}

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
    // A second transaction of the same snapshot, unless a writer of the
    // source committed in between.
    if (Txn::begin(s->store.env->get(), false, s->claims_txn) == MDB_SUCCESS &&
        mdb_txn_id(s->claims_txn.get()) != mdb_txn_id(s->txn.get()))
      s->claims_txn.abort();
    // An older layout may lack index entries this build writes: the write
    // path makes them.
    if (schema_of(*s) < kSchemaVersion) return false;
    if (auto r = find_present(*s); !r) return fail(r.error());
    total_present_ += s->present.count();
    sources_.push_back(std::move(s));
  }
  twin_ = writer_.threaded();
  for (const auto& s : sources_) twin_ = twin_ && s->claims_txn;
  return true;
}

// The index passes (the id index, the sequence-valued and entity-valued
// indexes, the entities) need only the kept claims, so they run on a thread
// of their own beside the claims pass when the writer has one and every
// source could be read in two transactions of one snapshot; else on the
// calling thread after it. Joined on every way out.
class Assembler::IndexPasses {
 public:
  IndexPasses(Assembler& a, bool beside) : a_(a) {
    if (!beside) return;
    try {
      thread_ = std::thread([this] {
        try {
          result_ = a_.copy_indexes();
        } catch (...) {
          thrown_ = std::current_exception();
          result_ = fail("assemble", "the index passes failed");
        }
        if (!result_) a_.writer_.cancel(result_.error());  // the claims pass stops too
      });
    } catch (const std::system_error&) {
      // No thread: after the claims pass, on the calling thread.
    }
  }
  // Left by an exception of the claims pass: stopped first.
  ~IndexPasses() {
    if (!thread_.joinable()) return;
    a_.writer_.cancel(ZorletError::storage("assemble", "stopped", 0));
    thread_.join();
  }
  // Waits for them (or runs them); `go` false when they are not wanted.
  Result<void> join(bool go) {
    if (!thread_.joinable()) return go ? a_.copy_indexes() : Result<void>();
    thread_.join();
    if (thrown_) std::rethrow_exception(thrown_);
    return result_;
  }

 private:
  Assembler& a_;
  std::thread thread_;
  Result<void> result_;
  std::exception_ptr thrown_;
};

Result<std::optional<uint64_t>> Assembler::run() {
  // Marking the kept claims, then copying them, until no kept claim is
  // dropped on the way (one more round per source claim that does not decode
  // or that the write checks refuse; a well-kept store needs one).
  for (;;) {
    auto trusted = mark_kept();
    if (!trusted) return fail(trusted.error());
    if (!*trusted) return std::optional<uint64_t>();
    counts_ = std::make_unique<AssembleCounts>();
    IndexPasses indexes(*this, twin_);
    auto copied = copy_claims();
    if (copied && *copied) {
      // The last report: what follows is bounded by the claims' indexes, and
      // a stop after it would leave nothing for the caller to keep anyway.
      if (!progress::report(progress_, total_present_, total_present_))
        copied = fail(progress::stopped(call_name()));
      else if (counters_)
        if (auto r = write_counters(); !r) copied = fail(r.error());
    }
    if (!copied) {
      writer_.cancel(copied.error());
      (void)indexes.join(false);
      return fail(copied.error());
    }
    if (auto r = indexes.join(*copied); !r) return fail(r.error());
    if (*copied) break;
    if (auto r = start_over(); !r) return fail(r.error());
  }
  if (auto r = report_refused(); !r) return fail(r.error());
  if (auto r = copy_overrides(); !r) return fail(r.error());
  if (auto r = replay_aliases(); !r) return fail(r.error());
  if (auto r = writer_.finish(); !r) return fail(r.error());
  uint64_t end = b_.next_seq();
  for (const auto& s : sources_) end = s->base + s->kept.count();
  b_.set_next_seq(end);
  return std::optional<uint64_t>(written_);
}

Result<void> Assembler::copy_indexes() {
  if (auto r = copy_claim_ids(); !r) return r;
  for (const auto& [table, name] : kSeqIndexes)
    if (auto r = copy_seq_index(table, name); !r) return r;
  for (const auto& s : sources_) s->dirty = s->dirty || s->kept.count() != s->next_seq;
  if (auto r = copy_entity_index(&Dbs::adjacency_idx, "adjacency_idx", false); !r) return r;
  if (auto r = copy_entity_index(&Dbs::causal_adj, "causal_adj", true); !r) return r;
  return copy_entities();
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
  auto walked = merge->each_group([&]() -> Result<void> {
    if (merge->key() != last) decided = false;
    last = merge->key();
    AssembleSource& s = *sources_[merge->store()];
    const std::string_view v = merge->value();
    auto seq = codec::read_seq(v);
    if (!seq || v.size() != 8 || !s.present.test(*seq)) return {};  // names no stored claim: nothing to keep
    if (s.referenced.set(*seq)) trusted = false;
    if (decided || s.dropped.test(*seq)) return {};
    s.kept.set(*seq);
    decided = true;
    return {};
  });
  if (!walked) return fail(walked.error());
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
  counts_->analytics.reserve(static_cast<size_t>(std::min<uint64_t>(total_present_, uint64_t{1} << 24)));
  const Dbs& d = b_.dbs();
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
      if (auto r = claims_out_.put(d.claims, codec::view(key), Mapped{c.value}, MDB_APPEND); !r) return r;
    } else {
      // Not in this build's form: written as the write path writes it.
      auto claim = codec::decompress_claim(c.value);
      auto value = claim ? codec::encode_claim_value(*claim) : fail(claim.error());
      if (!value) return fail(value.error());
      if (auto r = claims_out_.put(d.claims, codec::view(key), *value, MDB_APPEND); !r) return r;
    }
    if (counters_) {
      if (!t[kPredicateType].empty()) ++counts_->pred_type[t[kPredicateType]];
      if (!t[kPredicateId].empty()) ++counts_->pred_id[t[kPredicateId]];
      if (!t[kSourceType].empty()) ++counts_->src_type[t[kSourceType]];
      counts_->analytics.add(t[kSubject], t[kPredicateId], t[kObject], t[kSource], c.confidence);
      if (auto r = claims_out_.put(d.claim_summaries, codec::view(key), t[kSummary], MDB_APPEND); !r) return r;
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
    if (int rc = Cursor::open(twin_ ? s.claims_txn : s.txn, s.store.dbs.claims, cur); rc != MDB_SUCCESS)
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
  if (auto r = claims_out_.commit(); !r) return fail(r.error());
  if (!complete) report_.rewind(before);
  return complete;
}


// Back to an empty target, for another round.
Result<void> Assembler::start_over() {
  if (auto r = writer_.finish(); !r) return r;
  written_ = 0;
  if (auto r = empty_tables(b_); !r) return r;
  return {};
}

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
  auto copied = merge->each_group([&]() -> Result<void> {
    const AssembleSource& s = *sources_[merge->store()];
    const std::string_view v = merge->value();
    auto seq = codec::read_seq(v);
    if (!seq || v.size() != 8 || !s.kept.test(*seq)) return {};
    const auto value = codec::seq_key(s.new_seq(*seq));
    return index_out_.put(b_.dbs().claim_id_idx, Mapped{merge->key()}, codec::view(value), MDB_APPEND);
  });
  if (!copied) return fail(copied.error());
  return index_out_.commit();
}

// Every entry of a kept claim, its value renumbered; one source's values of
// a key stay in order, and come before the next source's, whose numbers are
// all higher. A source with entries of claims it does not keep is marked
// dirty (its entity-valued indexes then need a closer look).
Result<void> Assembler::copy_seq_index(MDB_dbi Dbs::*table, std::string_view name) {
  auto merge = merge_of(table, name, true);
  if (!merge) return fail(merge.error());
  const MDB_dbi dbi = b_.dbs().*table;
  auto copied = merge->each_group([&]() -> Result<void> {
    AssembleSource& s = *sources_[merge->store()];
    const std::string_view key = merge->key();
    Result<void> status;
    auto r = merge->values([&](std::string_view v) {
      auto seq = codec::read_seq(v);
      if (!seq || v.size() != 8 || !s.kept.test(*seq)) {
        s.dirty = true;
        return;
      }
      if (!status) return;
      const auto value = codec::seq_key(s.new_seq(*seq));
      status = index_out_.put(dbi, Mapped{key}, codec::view(value), MDB_APPENDDUP);
    });
    if (!r) return r;
    return status;
  });
  if (!copied) return fail(copied.error());
  return index_out_.commit();
}

// ---- Counter tables ----

// The tables counted from the claims, written beside the index passes (the
// entities pass writes entity_type_counts).
Result<void> Assembler::write_counters() {
  AssembleCounts& c = *counts_;
  c.analytics.finish(std::max(b_.threads(), 1u) - 1);
  const Dbs& d = b_.dbs();
  const std::pair<FlatCounts<uint64_t>*, MDB_dbi> plain[] = {
      {&c.pred_type, d.pred_type_counts}, {&c.pred_id, d.pred_id_counts}, {&c.src_type, d.src_type_counts}};
  for (const auto& [counts, dbi] : plain)
    if (auto r = put_counts(*counts, dbi, claims_out_); !r) return r;
  const std::pair<CounterTable, MDB_dbi> analytics[] = {{CounterTable::EntityPred, d.entity_pred_counts},
                                                         {CounterTable::EntitySrc, d.entity_src_counts},
                                                         {CounterTable::PredPair, d.pred_pair_counts}};
  for (const auto& [table, dbi] : analytics) {
    Result<void> status;
    c.analytics.for_each(table, [&](std::string_view key, uint64_t count, double sum) {
      status = table == CounterTable::EntityPred
                   ? claims_out_.put(dbi, key, codec::view(codec::encode_count(count)), MDB_APPEND)
                   : claims_out_.put(dbi, key, codec::view(codec::encode_conf({count, sum})), MDB_APPEND);
      return status.has_value();
    });
    if (!status) return status;
  }
  return claims_out_.commit();
}

Result<void> Assembler::put_counts(FlatCounts<uint64_t>& counts, MDB_dbi dbi, AppendWriter::Stream& out) {
  counts.sort_by_key();
  for (const auto& e : counts.entries())
    if (key_fits(e.key))
      if (auto r = out.put(dbi, e.key, codec::view(codec::encode_count(e.value)), MDB_APPEND); !r) return r;
  return {};
}

}  // namespace zorlet_store::backend::lmdb
