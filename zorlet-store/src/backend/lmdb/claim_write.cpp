// The claim write path and index maintenance.
//
// The entries one claim produces, their order and their error contexts are
// described once, by `for_each_entry` in schema.h; this file checks and
// writes them.
//
// A claim must never be half-written. Every key and duplicate value that LMDB
// could refuse for its size is checked before the first put, and the check
// reports the error the refused put would have reported. What can still fail
// after that (a full map, an I/O error) puts the LMDB transaction in its
// error state, so the whole transaction is lost, never a part of one claim.
//
// Writes are gathered per chunk of claims and then applied one database at a
// time in key order, which keeps LMDB's page accesses local; counter
// increments are folded per key. Neither changes any stored byte: keys are
// unique or duplicate-sorted anyway, and confidence sums are folded in claim
// order starting from the stored value, exactly as claim-by-claim updates
// would add them.
//
// The stored records themselves go into `claims` last. Compressing them is
// the largest share of a batch's work and none of the other databases needs
// them, so a batch compresses on a second thread while this one writes the
// indexes (RecordCompressor). Every check that can refuse a claim runs
// before its sequence number is taken; compression can then fail only for
// want of memory, and that fails the transaction, not a part of a claim.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "backend/lmdb/chunk_arena.h"
#include "backend/lmdb/chunk_route.h"
#include "backend/lmdb/lmdb_backend.h"
#include "zorlet_core/log.h"
#include "zorlet_core/vocabulary.h"

namespace zorlet_store::backend::lmdb {

using zorlet_core::errors::fail;

namespace {

// Refuses, with the error the put of that step would give, any key (or
// duplicate value) outside LMDB's 1..511 bytes. Entries are checked in write
// order so the first failing step is the one named; a causal edge that does
// not fit is only lost, as its put would be.
Result<void> check_sizes(const Claim& c, bool counters) {
  static constexpr char kAnySeq[8] = {};
  std::string_view refused;
  for_each_entry(c, std::string_view(kAnySeq, sizeof kAnySeq), {}, counters,
                 [&](ClaimEntry e, const EntryBytes& key, const EntryBytes& value) {
                   const EntryDef& entry = entry_of(e);
                   if (!refused.empty() || entry.tolerated) return;
                   if (!key_fits(bytes_of(key)) || (kDatabases[entry.db].dup && bytes_of(value).size() > kMaxKeySize))
                     refused = entry.context;
                 });
  if (!refused.empty()) return fail_lmdb(refused, MDB_BAD_VALSIZE);
  return {};
}

// Items of a chunk listed in byte order of their keys: `order` holds item
// positions, items with equal keys in their original order, and the items of
// the r-th distinct key are order[runs[r]] .. order[runs[r + 1] - 1].
struct KeyRuns {
  std::pmr::vector<uint32_t> order;
  std::pmr::vector<uint32_t> runs;
};

// Chunks repeat keys heavily (a predicate, a namespace, a popular entity), so
// distinct keys are found by hashing and only they are sorted; a counting
// pass then places the items.
template <class KeyOf>
KeyRuns key_runs(size_t n, KeyOf key_of, std::pmr::memory_resource* mem) {
  KeyRuns out{std::pmr::vector<uint32_t>(mem), std::pmr::vector<uint32_t>(mem)};
  if (n == 1) {  // single-claim writes skip the hashing
    out.order = {0};
    out.runs = {0, 1};
    return out;
  }
  std::pmr::unordered_map<std::string_view, uint32_t> group_of(mem);
  group_of.reserve(n);
  std::pmr::vector<uint32_t> group(n, mem);
  std::pmr::vector<std::string_view> keys(mem);
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto [it, fresh] = group_of.try_emplace(key_of(i), static_cast<uint32_t>(keys.size()));
    if (fresh) keys.push_back(it->first);
    group[i] = it->second;
  }
  // Keys are compared by their first eight bytes as one big-endian number
  // (zero-padded, so a tie still falls back to the bytes): most comparisons
  // then never touch the keys themselves.
  std::pmr::vector<uint64_t> head(keys.size(), mem);
  for (size_t k = 0; k < keys.size(); ++k) {
    unsigned char b[8] = {};
    std::memcpy(b, keys[k].data(), std::min<size_t>(8, keys[k].size()));
    uint64_t h = 0;
    for (unsigned char c : b) h = h << 8 | c;
    head[k] = h;
  }
  std::pmr::vector<uint32_t> by_key(keys.size(), mem);
  std::iota(by_key.begin(), by_key.end(), 0u);
  std::sort(by_key.begin(), by_key.end(), [&](uint32_t a, uint32_t b) {
    return head[a] != head[b] ? head[a] < head[b] : keys[a] < keys[b];
  });
  std::pmr::vector<uint32_t> size(keys.size(), 0, mem), slot(keys.size(), mem);
  for (uint32_t g : group) ++size[g];
  out.runs.reserve(keys.size() + 1);
  uint32_t next = 0;
  for (uint32_t g : by_key) {
    out.runs.push_back(next);
    slot[g] = next;
    next += size[g];
  }
  out.runs.push_back(next);
  out.order.resize(n);
  for (size_t i = 0; i < n; ++i) out.order[slot[group[i]]++] = static_cast<uint32_t>(i);
  return out;
}

// Hands a run of claims to a route database by database. For each database
// in turn it lists that database's entries of every claim, passes the list
// on and frees it before the next: at any time one database's entries exist,
// not the whole chunk's. Keys and values are views into the claims (which the
// caller keeps alive until `write` returns) or into arenas (chunk_arena.h):
// the writer's own for the sequence keys and stored records, one per
// database for built keys and orderings.
class ChunkWriter {
 public:
  ChunkWriter(bool counters, BlockCache& blocks)
      : counters_(counters), blocks_(blocks), arena_(blocks), claims_(arena_.lists()) {}

  // Takes a claim and its sequence number; its stored record comes later.
  void add(const Claim& c, uint64_t seq) { claims_.push_back({&c, arena_.copy(codec::view(codec::seq_key(seq)))}); }

  // Writes every database but `claims`, then asks `records()` for the stored
  // records (Result<const std::vector<std::string_view>*>, one per added
  // claim, in order, alive until `write` returns) and appends them to `claims`.
  template <class Records>
  Result<void> write(ChunkRoute& route, Records&& records) {
    for (size_t i = 0; i < std::size(kClaimEntries); ++i) {
      const EntryDef& entry = kClaimEntries[i];
      if (static_cast<ClaimEntry>(i) == ClaimEntry::Record || (entry.counter && !counters_)) continue;
      auto r = write_database(route, static_cast<ClaimEntry>(i));
      // A missing causal edge is tolerated; a transaction broken by a failed
      // put still fails at the next database.
      if (!r && !entry.tolerated) return r;
    }
    Result<const std::vector<std::string_view>*> values = records();
    if (!values) return fail(values.error());
    for (size_t i = 0; i < claims_.size(); ++i) claims_[i].record = (**values)[i];
    return write_database(route, ClaimEntry::Record);
  }

 private:
  struct Added {
    const Claim* claim;
    std::string_view seq;
    std::string_view record = {};  // set once compressed, for `claims` alone
  };

  Result<void> write_database(ChunkRoute& route, ClaimEntry kind) {
    ChunkArena scratch(blocks_);
    std::pmr::vector<Entry> entries(scratch.lists());
    entries.reserve(claims_.size());
    const auto keep = [&](const EntryBytes& b) {
      if (auto* built = std::get_if<std::string>(&b)) return scratch.copy(*built);
      return std::get<std::string_view>(b);
    };
    for (const Added& a : claims_)
      for_each_entry(
          *a.claim, a.seq, a.record, counters_,
          [&](ClaimEntry, const EntryBytes& key, const EntryBytes& value) {
            entries.push_back({keep(key), keep(value), a.claim->confidence});
          },
          kind);
    return route.take(kind, entries, scratch.resource());
  }

  const bool counters_;
  BlockCache& blocks_;
  ChunkArena arena_;  // declared before the list that allocates from it
  std::pmr::vector<Added> claims_;
};

bool stored_id(const Txn& txn, MDB_dbi claim_id_idx, std::string_view claim_id) {
  std::string_view ignored;
  return txn.get(claim_id_idx, claim_id, ignored) == MDB_SUCCESS;  // a failing lookup counts as absent
}

// The transaction route: every entry put into the session's transaction,
// one database at a time in key order.
// A route made for one claim under a number of the caller's has no session.
class TxnRoute final : public ChunkRoute {
 public:
  TxnRoute(Txn& txn, const Dbs& dbs, WriteSession* session) : txn_(txn), dbs_(dbs), session_(session) {}

  bool stored(std::string_view claim_id) override { return stored_id(txn_, dbs_.claim_id_idx, claim_id); }
  uint64_t take_seq() override { return session_->take_seq(); }
  Result<void> chunk_done() override { return session_ ? session_->record_next_seq() : Result<void>{}; }

  Result<void> take(ClaimEntry kind, const std::pmr::vector<Entry>& entries, std::pmr::memory_resource* mem) override {
    Txn& txn = txn_;
    const EntryDef& entry = entry_of(kind);
    const MDB_dbi dbi = dbs_.*kDatabases[entry.db].handle;
    switch (entry.op) {
      case EntryOp::Append: return append_in_order(txn, dbi, entries, entry.context);
      case EntryOp::Put: return put_sorted(txn, dbi, entries, entry.context, mem);
      case EntryOp::PutUnique: return put_sorted(txn, dbi, entries, entry.context, mem, true);
      case EntryOp::Count:
      case EntryOp::ConfCount: return add_to_counters(txn, dbi, entries, entry, mem);
    }
    return {};
  }

 private:
  // Sequence-keyed databases: claims arrive in ascending order above every
  // stored key, so appending is valid; should a key exist after all, the
  // ordinary put replaces its value.
  static Result<void> append_in_order(Txn& txn, MDB_dbi dbi, const std::pmr::vector<Entry>& entries,
                                      std::string_view context) {
    Cursor cur;
    if (int rc = Cursor::open(txn, dbi, cur); rc != MDB_SUCCESS) return fail_lmdb(context, rc);
    for (const Entry& e : entries) {
      int rc = cur.put(e.key, e.value, MDB_APPEND);
      if (rc == MDB_KEYEXIST) rc = cur.put(e.key, e.value);
      if (rc != MDB_SUCCESS) return fail_lmdb(context, rc);
    }
    return {};
  }

  // Entries in key order. The sequence-valued indexes receive each key's
  // values in claim order, which is ascending sequence order already; the
  // entity-valued ones (adjacency, causal edges) sort and drop repeats.
  static Result<void> put_sorted(Txn& txn, MDB_dbi dbi, const std::pmr::vector<Entry>& entries,
                                 std::string_view context, std::pmr::memory_resource* mem, bool sort_values = false) {
    if (entries.empty()) return {};
    const KeyRuns k = key_runs(entries.size(), [&](size_t i) { return entries[i].key; }, mem);
    std::pmr::vector<Entry> ordered(mem);
    ordered.reserve(entries.size());
    for (uint32_t i : k.order) ordered.push_back(entries[i]);
    if (sort_values) {
      for (size_t r = 0; r + 1 < k.runs.size(); ++r)
        std::sort(ordered.begin() + k.runs[r], ordered.begin() + k.runs[r + 1],
                  [](const Entry& a, const Entry& b) { return a.value < b.value; });
      ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
    }
    Cursor cur;
    if (int rc = Cursor::open(txn, dbi, cur); rc != MDB_SUCCESS) return fail_lmdb(context, rc);
    for (const Entry& e : ordered)
      if (int rc = cur.put(e.key, e.value); rc != MDB_SUCCESS) return fail_lmdb(context, rc);
    return {};
  }

  // Counters: each key's stored value (zero when absent) gains one count per
  // listing, and a confidence counter also the listed confidences, added in
  // claim order so the sum is built exactly as claim-by-claim updates build it.
  static Result<void> add_to_counters(Txn& txn, MDB_dbi dbi, const std::pmr::vector<Entry>& adds,
                                      const EntryDef& entry, std::pmr::memory_resource* mem) {
    if (adds.empty()) return {};
    const bool conf = entry.op == EntryOp::ConfCount;
    const std::string_view get_context = conf ? "get conf counter" : "get counter";
    const KeyRuns k = key_runs(adds.size(), [&](size_t i) { return adds[i].key; }, mem);
    Cursor cur;
    if (int rc = Cursor::open(txn, dbi, cur); rc != MDB_SUCCESS) return fail_lmdb(get_context, rc);
    for (size_t r = 0; r + 1 < k.runs.size(); ++r) {
      const std::string_view key = adds[k.order[k.runs[r]]].key;
      std::string_view found = key, v;
      int rc = cur.get(MDB_SET_KEY, found, v);
      if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return fail_lmdb(get_context, rc);
      const bool stored = rc == MDB_SUCCESS;
      int prc;
      if (conf) {
        codec::ConfCounter total = stored ? codec::decode_conf(v).value_or(codec::ConfCounter{}) : codec::ConfCounter{};
        for (uint32_t i = k.runs[r]; i < k.runs[r + 1]; ++i) {
          total.count += 1;
          total.sum += adds[k.order[i]].confidence;
        }
        prc = cur.put(key, codec::view(codec::encode_conf(total)));
      } else {
        const uint64_t count = stored ? codec::decode_count(v).value_or(0) : 0;
        prc = cur.put(key, codec::view(codec::encode_count(count + (k.runs[r + 1] - k.runs[r]))));
      }
      if (prc != MDB_SUCCESS) return fail_lmdb(entry.context, prc);
    }
    return {};
  }

  Txn& txn_;
  const Dbs& dbs_;
  WriteSession* session_;
};

// Chunks smaller than this are checked and compressed on the calling thread
// alone: a thread's start costs more than it would save.
constexpr size_t kSplitFrom = 4096;

// Whether `n` claims are shared with a second thread, with `threads` the
// store's thread budget (threads.h).
bool split_work(size_t n, unsigned threads) { return n >= kSplitFrom && threads >= 2; }

// Checks one claim: its payload's stored text, or the error of the step that
// would have failed. The record itself is built only when it is compressed;
// the check sizes it without writing it, and the payload text made here is
// the one the record is built with, so payload data is written out once.
Result<std::string> check_claim(const Claim& claim, bool counters) {
  if (auto r = check_sizes(claim, counters); !r) return fail(r.error());
  return codec::checked_payload_text(claim);
}

// Checks a chunk's claims, in their order; the second half of a large chunk
// on a second thread while this one does the first.
std::vector<Result<std::string>> check_all(const std::vector<const Claim*>& claims, bool counters, unsigned threads) {
  std::vector<Result<std::string>> checked(claims.size());
  auto check = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) checked[i] = check_claim(*claims[i], counters);
  };
  const size_t half = claims.size() / 2;
  if (!split_work(claims.size(), threads)) {
    check(0, claims.size());
    return checked;
  }
  std::exception_ptr failed;
  std::thread second([&] {
    try {
      check(half, claims.size());
    } catch (...) {
      failed = std::current_exception();
    }
  });
  try {
    check(0, half);
  } catch (...) {
    second.join();
    throw;
  }
  second.join();
  if (failed) std::rethrow_exception(failed);
  return checked;
}

// Encodes and compresses a chunk's checked claims into their stored values
// while the caller writes the chunk's indexes. A helper thread takes the
// claims in order from a shared counter; `finish`, called when the caller
// needs the values, has the caller take what is left and waits for the
// helper. Each thread compresses into a buffer of its own and keeps the
// values in an arena of its own, so nothing of them stays on the heap.
// Should the caller give up before (a failed put), the destructor stops the
// helper after its current claim and joins it.
class RecordCompressor {
 public:
  // `payload_texts[i]` is the stored payload text of `claims[i]`.
  RecordCompressor(const std::vector<const Claim*>& claims, const std::vector<std::string>& payload_texts,
                   BlockCache& blocks, unsigned threads)
      : claims_(claims), payload_texts_(payload_texts), values_(claims.size()), caller_arena_(blocks), helper_arena_(blocks) {
    if (split_work(claims.size(), threads)) helper_ = std::jthread([this] { run(helper_arena_); });
  }
  ~RecordCompressor() { stop_ = true; }  // helper_, declared last, joins first

  Result<const std::vector<std::string_view>*> finish() {
    run(caller_arena_);
    if (helper_.joinable()) helper_.join();
    if (thrown_) std::rethrow_exception(thrown_);
    if (failure_) return fail(*failure_);
    return &values_;
  }

 private:
  void run(ChunkArena& arena) {
    try {
      std::string buffer;
      for (size_t i; !stop_ && (i = next_.fetch_add(1)) < claims_.size();) {
        auto record = codec::encode_checked_record(*claims_[i], payload_texts_[i]);
        auto value = record ? codec::compress_claim_record(*record, buffer) : fail(record.error());
        if (!value) {
          std::lock_guard lock(mutex_);
          if (!failure_) failure_ = std::move(value.error());
          stop_ = true;
          return;
        }
        values_[i] = arena.copy(*value);
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!thrown_) thrown_ = std::current_exception();
      stop_ = true;
    }
  }

  const std::vector<const Claim*>& claims_;
  const std::vector<std::string>& payload_texts_;
  std::vector<std::string_view> values_;
  ChunkArena caller_arena_, helper_arena_;
  std::atomic<size_t> next_ = 0;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::optional<zorlet_core::errors::ZorletError> failure_;
  std::exception_ptr thrown_;
  std::jthread helper_;
};

// Notes a stored claim whose entries the key rule left out (schema.h).
void note_left_out(const Claim& c, WriteReport& report) {
  if (leaves_out_entries(c)) report.partly_indexed(c, [&] { return left_out_entries(c); });
}

// A batch transaction that failed at `step` ("write_txn", "commit"): its
// standard-error line and the call's ERROR record, both through the one
// mapping of write failures (a full disk named).
void report_failed_transaction(std::string_view step, const ZorletError& error, const std::string& store_path,
                               WriteReport& report) {
  std::string text(step);
  text += " failed: " + write_failure(error, store_path).display();
  zorlet_core::log::stderr_line("[zorlet-store] " + text);
  report.failed(std::move(text));
}

}  // namespace

Result<void> check_claim_entries(const Claim& c, bool counters) { return check_sizes(c, counters); }

Result<void> LmdbBackend::write_claim_to_txn(Txn& txn, uint64_t seq, const Claim& claim) {
  env();
  if (auto r = check_sizes(claim, !bulk_load_mode()); !r) return fail(r.error());
  auto record = codec::encode_checked_record(claim);
  if (!record) return fail(record.error());
  auto value = codec::compress_claim_record(*record);
  if (!value) return fail(value.error());
  const std::vector<std::string_view> values{*value};
  ChunkWriter writer(!bulk_load_mode(), write_blocks_);
  writer.add(claim, seq);
  TxnRoute route(txn, dbs_, nullptr);
  return writer.write(route, [&]() -> Result<const std::vector<std::string_view>*> { return &values; });
}

void LmdbBackend::apply_alias_predicate(const Claim& claim) {
  const std::string& p = claim.predicate.id;
  if (!zorlet_core::vocabulary::is_alias_predicate(p)) return;
  if (p == "same_as") unite_aliases(claim.subject.id, claim.object.id);
  else if (p == "not_same_as") split_alias(claim.subject.id);
}

// Whether the claim was stored (false: its id is stored already), or why it
// could not be.
Result<bool> LmdbBackend::write_one_claim(const Claim& claim) {
  BlockCache::Scope blocks(write_blocks_);
  for (;;) {  // once more after each growth of a full map
    WriteSession session(*this);
    if (int rc = session.begin(); rc != MDB_SUCCESS) return fail_lmdb("begin_write", rc);
    if (stored_id(session.txn(), dbs_.claim_id_idx, claim.claim_id)) return false;
    auto written = write_claim_to_txn(session.txn(), session.take_seq(), claim);
    if (written) written = session.record_next_seq();
    if (!written) {
      if (session.grow_map_after(written.error())) continue;
      return fail(written.error());
    }
    if (int rc = session.commit(); rc != MDB_SUCCESS) {
      if (session.grow_map_after(rc)) continue;
      return fail_lmdb("commit", rc);
    }
    apply_alias_predicate(claim);
    return true;
  }
}

// The boundary answer of a single insert is a bool: a claim that cannot be
// written answers false, and the reason goes to the log.
bool LmdbBackend::insert_claim(Claim claim, WriteReport& report) {
  auto stored = write_one_claim(claim);
  if (!stored) {
    report.refused(claim, write_failure(stored.error()));
    return false;
  }
  if (!*stored) report.skipped(1);
  else note_left_out(claim, report);
  return *stored;
}

Result<std::vector<const Claim*>> LmdbBackend::write_claim_chunk(WriteSession& session,
                                                                   const std::vector<const Claim*>& claims,
                                                                   const char* stderr_prefix, WriteReport& report) {
  TxnRoute route(session.txn(), dbs_, &session);
  return write_chunk(route, claims, !bulk_load_mode(), threads_, write_blocks_, stderr_prefix, report);
}

Result<std::vector<const Claim*>> write_chunk(ChunkRoute& route, const std::vector<const Claim*>& claims, bool counters,
                                              unsigned threads, BlockCache& blocks, const char* stderr_prefix,
                                              WriteReport& report) {
  std::vector<const Claim*> fresh;
  {
    std::unordered_set<std::string_view> taken;
    taken.reserve(claims.size());
    for (const Claim* c : claims)
      if (taken.insert(c->claim_id).second && !route.stored(c->claim_id)) fresh.push_back(c);
    report.skipped(claims.size() - fresh.size());
  }
  std::vector<Result<std::string>> checked = check_all(fresh, counters, threads);
  std::vector<const Claim*> stored;
  std::vector<std::string> payload_texts;
  ChunkWriter writer(counters, blocks);
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (!checked[i]) {
      report.refused(*fresh[i], checked[i].error(), stderr_prefix);
      continue;  // the next claim takes the same number
    }
    writer.add(*fresh[i], route.take_seq());
    note_left_out(*fresh[i], report);
    stored.push_back(fresh[i]);
    payload_texts.push_back(std::move(*checked[i]));
  }
  if (stored.empty()) return stored;
  RecordCompressor compressor(stored, payload_texts, blocks, threads);
  if (auto r = writer.write(route, [&] { return compressor.finish(); }); !r) return fail(r.error());
  if (auto r = route.chunk_done(); !r) return fail(r.error());
  return stored;
}

uint64_t LmdbBackend::insert_claims_batch(ClaimChunks& chunks, WriteReport& report) {
  env();
  BlockCache::Scope blocks(write_blocks_);  // kept from chunk to chunk, unmapped at the end
  uint64_t total = 0;
  std::vector<Claim> claims;
  while (chunks.next(claims)) {
    const BatchWrite w = write_claims(claims, report);
    total += w.stored;
    if (w.failed) return total;  // reported; later chunks are not asked for
    claims.clear();
  }
  return total;
}

std::vector<const Claim*> first_of_each_id(const std::vector<Claim>& claims, WriteReport& report) {
  std::vector<const Claim*> unique;
  unique.reserve(claims.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(claims.size());
  for (const Claim& c : claims)
    if (seen.insert(c.claim_id).second) unique.push_back(&c);
  report.skipped(claims.size() - unique.size());
  return unique;
}

LmdbBackend::BatchWrite LmdbBackend::write_claims(const std::vector<Claim>& claims, WriteReport& report) {
  const std::vector<const Claim*> unique = first_of_each_id(claims, report);

  uint64_t total = 0;
  for (size_t begin = 0; begin < unique.size();) {
    const size_t end = std::min(unique.size(), begin + kBatchChunk);
    WriteSession session(*this);
    if (int rc = session.begin(); rc != MDB_SUCCESS) {
      report_failed_transaction("write_txn", fail_lmdb("begin_write", rc).error(), path_, report);
      return {total, true};
    }
    std::vector<const Claim*> chunk(unique.begin() + begin, unique.begin() + end);
    // Past the size checks only the transaction itself can fail (a full map,
    // an I/O error); LMDB then refuses the commit, so report it as one. A
    // full map grows and the chunk is written again.
    const WriteReport::Mark mark = report.mark();
    auto written = write_claim_chunk(session, chunk, "[zorlet-store]", report);
    if (!written) {
      if (session.grow_map_after(written.error())) {
        report.rewind(mark);
        continue;
      }
      report_failed_transaction("commit", written.error(), path_, report);
      return {total, true};
    }
    if (!written->empty()) {
      if (int rc = session.commit(); rc != MDB_SUCCESS) {
        if (session.grow_map_after(rc)) {
          report.rewind(mark);
          continue;
        }
        report_failed_transaction("commit", fail_lmdb("commit", rc).error(), path_, report);
        return {total, true};
      }
      for (const Claim* c : *written) apply_alias_predicate(*c);
      total += written->size();
    }
    begin = end;
  }
  return {total, false};
}

}  // namespace zorlet_store::backend::lmdb
