// A whole load (insert_bulk, insert_arrow) into a store that holds no claims,
// built in key order.
//
// The claims go through the write path's chunk writer as in every batch
// (the same duplicate rule, checks, refusals, numbering and entries), on the
// key-order route: the stored records and summaries, which are numbered in
// order already, are appended to their databases chunk by chunk; every
// other database's entries are gathered into sorted runs (sorted_runs.h),
// spilled beside the store past the memory budget, and appended database by
// database once the last chunk is in. Each page of the store is then written
// once, full, instead of every entry searching its B-tree from the root.
//
// What the store holds afterwards is what the batch insert writes for the
// same call, byte for byte, with one difference on failure: a load that
// cannot be written (a full disk) leaves the store's claim databases empty,
// where the batch insert keeps the transactions committed before. A claim
// refused for its values is left out and does not take a number, as there.
//
// The route's first commit puts a marker into meta_blobs (kMetaKeyOrderLoad)
// and its last one, which records next_seq, removes it. A load killed in
// between leaves claim records without their indexes and the marker; the
// next writable open empties the claim databases (drop_interrupted_load), so
// the store comes back empty of claims, never half indexed.
//
// Ids already stored by an earlier chunk are found through a table of 32-bit
// hashes (8 bytes per claim stored, outside the budget); a hash met again is
// confirmed against the stored claim under the number it recorded.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "backend/lmdb/key_order_load.h"

#include "backend/lmdb/chunk_route.h"
#include "backend/lmdb/lmdb_backend.h"
#include "backend/lmdb/sorted_runs.h"
#include "backend/lmdb/table_append.h"
#include "zorlet_core/log.h"
#include "zorlet_core/vocabulary.h"

namespace zorlet_store::backend::lmdb {

namespace {

constexpr uint64_t kDefaultBudgetMiB = 256;

// ZORLET_LOAD_MEMORY_MIB, else the default: the bytes of entries a load holds
// in memory before it spills a run.
uint64_t load_budget() {
  uint64_t mib = kDefaultBudgetMiB;
  if (const char* text = std::getenv("ZORLET_LOAD_MEMORY_MIB")) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (end != text && *end == '\0' && v > 0) mib = v;
  }
  return mib << 20;
}

// On unless ZORLET_KEY_ORDER_LOAD is "0", which sends every load through the
// batch insert (the bench compares the two routes side by side).
bool key_order_allowed() {
  const char* text = std::getenv("ZORLET_KEY_ORDER_LOAD");
  return !(text && std::strcmp(text, "0") == 0);
}

// The ids stored by this load, as 32-bit hashes with the claim's offset from
// the load's first number: slot = hash << 32 | (offset + 1), 0 when empty.
// Open addressing, probed linearly from the hash's top bits, so the table
// doubles by rehashing what it holds.
class SeenIds {
 public:
  SeenIds() : slots_(size_t{1} << bits_, 0) {}

  template <class Visit>
  void candidates(std::string_view id, Visit&& visit) const {
    const uint64_t tag = tag_of(id);
    for (size_t i = home(tag);; i = (i + 1) & mask()) {
      const uint64_t slot = slots_[i];
      if (slot == 0) return;
      if (slot >> 32 == tag && visit(static_cast<uint32_t>(slot) - 1)) return;
    }
  }
  void insert(std::string_view id, uint32_t offset) {
    if ((used_ + 1) * 10 > slots_.size() * 7) grow();
    place(tag_of(id) << 32 | (uint64_t{offset} + 1));
    ++used_;
  }

 private:
  static uint64_t tag_of(std::string_view id) {
    return (std::hash<std::string_view>{}(id) * 0x9E3779B97F4A7C15ull) >> 32;
  }
  size_t home(uint64_t tag) const { return static_cast<size_t>(tag >> (32 - bits_)); }
  size_t mask() const { return slots_.size() - 1; }
  void place(uint64_t slot) {
    size_t i = home(slot >> 32);
    while (slots_[i] != 0) i = (i + 1) & mask();
    slots_[i] = slot;
  }
  void grow() {
    std::vector<uint64_t> old(size_t{1} << ++bits_, 0);
    old.swap(slots_);
    for (uint64_t slot : old)
      if (slot != 0) place(slot);
  }

  unsigned bits_ = 16;
  std::vector<uint64_t> slots_;
  size_t used_ = 0;
};

// Wall seconds per phase of a load.
struct PhaseClock {
  double taking = 0, writing = 0, spilling = 0, merging = 0;
  template <class F>
  auto time(double& into, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    auto out = f();
    into += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
  }
  static std::string text(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", seconds);
    return buf;
  }
};

// The key-order route of one load.
class KeyOrderRoute final : public ChunkRoute {
 public:
  KeyOrderRoute(LmdbBackend& b, uint64_t first_seq, SortedRuns& runs) : b_(b), first_(first_seq), next_(first_seq), runs_(runs) {}

  bool stored(std::string_view claim_id) override {
    bool found = false;
    seen_.candidates(claim_id, [&](uint32_t offset) { return found = stored_as(first_ + offset, claim_id); });
    return found;
  }
  uint64_t take_seq() override { return next_++; }
  Result<void> chunk_done() override { return {}; }

  Result<void> take(ClaimEntry kind, const std::pmr::vector<Entry>& entries, std::pmr::memory_resource*) override {
    const EntryDef& entry = entry_of(kind);
    if (entry.op != EntryOp::Append) {
      for (const Entry& e : entries) runs_.add(kind, e.key, e.value, e.confidence);
      return {};
    }
    const DatabaseDef& db = kDatabases[entry.db];
    TableAppender out(b_.environment(), b_.dbs().*db.handle, db);
    for (const Entry& e : entries)
      if (auto r = out.append(e.key, e.value); !r) return r;
    return out.commit();
  }

  // The claims a chunk stored, numbered from `first` on.
  void note_stored(const std::vector<const Claim*>& claims, uint64_t first) {
    for (const Claim* c : claims) seen_.insert(c->claim_id, static_cast<uint32_t>(first++ - first_));
  }
  uint64_t next() const { return next_; }

 private:
  // Whether the claim stored under `seq` has this id (a failing read counts
  // as another id, as a failing lookup counts as absent on the batch path).
  bool stored_as(uint64_t seq, std::string_view claim_id) const {
    Txn txn;
    if (Txn::begin(b_.env(), false, txn) != MDB_SUCCESS) return false;
    auto claim = b_.load_claim(txn, seq);
    return claim && claim->claim_id == claim_id;
  }

  LmdbBackend& b_;
  const uint64_t first_;
  uint64_t next_;
  SortedRuns& runs_;
  SeenIds seen_;
};

// The names of the databases a claim writes, for a log line.
std::string claim_database_names() {
  std::string names;
  for (const EntryDef& entry : kClaimEntries) {
    const std::string_view name = kDatabases[entry.db].name;
    if (names.find(name) != std::string::npos) continue;
    names += names.empty() ? "" : ", ";
    names += name;
  }
  return names;
}

// Empties every database a claim writes and removes the load's marker, in
// one transaction.
int empty_claim_databases(LmdbBackend& b) {
  Txn txn;
  if (int rc = Txn::begin(b.env(), true, txn); rc != MDB_SUCCESS) return rc;
  for (const EntryDef& entry : kClaimEntries)
    if (int rc = mdb_drop(txn.get(), b.dbs().*kDatabases[entry.db].handle, 0); rc != MDB_SUCCESS) return rc;
  if (int rc = txn.del(b.dbs().meta_blobs, kMetaKeyOrderLoad); rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return rc;
  return txn.commit();
}

// The first commit of a load: its marker, so that a load killed part-way is
// found by the next writable open (drop_interrupted_load).
int put_marker(LmdbBackend& b, uint64_t first) {
  Txn txn;
  if (int rc = Txn::begin(b.env(), true, txn); rc != MDB_SUCCESS) return rc;
  const auto bytes = codec::encode_u64_le(first);
  if (int rc = txn.put(b.dbs().meta_blobs, kMetaKeyOrderLoad, {bytes.data(), bytes.size()}); rc != MDB_SUCCESS) return rc;
  return txn.commit();
}

}  // namespace

bool key_order_fits(LmdbBackend& b) {
  if (!key_order_allowed()) return false;
  Txn txn;
  if (Txn::begin(b.env(), false, txn) != MDB_SUCCESS) return false;
  for (const EntryDef& entry : kClaimEntries) {
    auto n = txn.entries(b.dbs().*kDatabases[entry.db].handle);
    if (!n || *n != 0) return false;
  }
  return true;
}

namespace {

uint64_t load_in_key_order(LmdbBackend& b, ClaimChunks& chunks, WriteReport& report) {
  uint64_t first = 0;
  {
    WriteSession probe(b);  // the first free number, as a batch's session finds it
    if (int rc = probe.begin(); rc != MDB_SUCCESS) {
      zorlet_core::log::stderr_line("[zorlet-store] write_txn failed: " + lmdb_text(rc) + write_failure_note(rc, b.path()));
      return 0;
    }
    first = probe.next_seq();
  }
  if (int rc = put_marker(b, first); rc != MDB_SUCCESS) {
    zorlet_core::log::stderr_line("[zorlet-store] commit failed: " + lmdb_text(rc) + write_failure_note(rc, b.path()));
    return 0;
  }
  const bool counters = !b.bulk_load_mode();
  BlockCache blocks;  // the chunk writer's lists, kept from chunk to chunk
  SortedRuns runs(b.path(), load_budget(), b.threads(), first);
  KeyOrderRoute route(b, first, runs);
  std::vector<Claim> aliases;  // the alias claims stored, applied once the load is in
  uint64_t total = 0;
  auto failed = [&](const ZorletError& error) -> uint64_t {
    zorlet_core::log::stderr_line("[zorlet-store] commit failed: " + error.display() +
                                  write_failure_note(error.code(), b.path()));
    if (int rc = empty_claim_databases(b); rc != MDB_SUCCESS)
      zorlet_core::log::error(kLogTarget, "emptying the claim databases after a failed load: " + lmdb_text(rc) +
                                              " (the next writable open empties them)");
    return 0;
  };

  // Seconds spent taking the caller's rows, writing chunks, spilling and
  // merging, for the log line at the end.
  PhaseClock clock;
  std::vector<Claim> claims;
  while (clock.time(clock.taking, [&] { return chunks.next(claims); })) {
    const std::vector<const Claim*> unique = first_of_each_id(claims, report);
    for (size_t begin = 0; begin < unique.size(); begin += kBatchChunk) {
      const std::vector<const Claim*> chunk(unique.begin() + begin,
                                            unique.begin() + std::min(unique.size(), begin + kBatchChunk));
      // Runs spill before a chunk, never after the last one: what the load
      // still holds at the end is merged from memory.
      if (runs.over_budget())
        if (auto r = clock.time(clock.spilling, [&] { return runs.spill(); }); !r) return failed(r.error());
      const uint64_t numbered_from = route.next();
      auto written = clock.time(clock.writing, [&] {
        return write_chunk(route, chunk, counters, b.threads(), blocks, "[zorlet-store]", report);
      });
      if (!written) return failed(written.error());
      route.note_stored(*written, numbered_from);
      for (const Claim* c : *written)
        if (zorlet_core::vocabulary::is_alias_predicate(c->predicate.id)) {
          Claim& a = aliases.emplace_back();
          a.predicate.id = c->predicate.id;
          a.subject.id = c->subject.id;
          a.object.id = c->object.id;
        }
      total += written->size();
    }
    claims.clear();
  }
  blocks.release();
  if (total == 0) {  // nothing was appended: only the marker to remove
    if (int rc = empty_claim_databases(b); rc != MDB_SUCCESS) return failed(ZorletError::storage("commit", lmdb_text(rc), rc));
    return 0;
  }

  auto merged = clock.time(clock.merging, [&]() -> Result<void> {
    runs.seal();
    for (size_t i = 0; i < std::size(kClaimEntries); ++i) {
      const EntryDef& entry = kClaimEntries[i];
      if (entry.op == EntryOp::Append || (entry.counter && !counters)) continue;
      const DatabaseDef& db = kDatabases[entry.db];
      TableAppender out(b.environment(), b.dbs().*db.handle, db);
      if (auto r = runs.merge(static_cast<ClaimEntry>(i), out); !r) return r;
    }
    return {};
  });
  if (!merged) return failed(merged.error());
  b.set_next_seq(route.next());
  WriteSession session(b);
  int rc = session.begin();
  if (rc == MDB_SUCCESS) {
    if (auto r = session.record_next_seq(); !r) return failed(r.error());
    // The last commit: the load is whole once its marker is gone.
    rc = session.txn().del(b.dbs().meta_blobs, kMetaKeyOrderLoad);
    if (rc == MDB_SUCCESS) rc = session.commit();
  }
  if (rc != MDB_SUCCESS) return failed(ZorletError::storage("commit", lmdb_text(rc), rc));
  for (const Claim& a : aliases) b.apply_alias_predicate(a);
  zorlet_core::log::info(kLogTarget, "built in key order: " + std::to_string(total) + " claims, " +
                                         std::to_string(runs.runs_spilled()) + " runs spilled; seconds taking rows " +
                                         clock.text(clock.taking) + ", writing chunks " + clock.text(clock.writing) +
                                         ", spilling " + clock.text(clock.spilling) + ", merging " +
                                         clock.text(clock.merging));
  return total;
}

}  // namespace

uint64_t insert_claims_key_order(LmdbBackend& b, ClaimChunks& chunks, WriteReport& report) {
  b.env();
  try {
    return load_in_key_order(b, chunks, report);
  } catch (...) {
    // Out of memory part-way: the claims appended so far go, with the
    // marker, as after a failed write (else the next writable open drops them).
    (void)empty_claim_databases(b);
    throw;
  }
}


bool load_interrupted(const Txn& txn, const Dbs& dbs) {
  std::string_view value;
  return txn.get(dbs.meta_blobs, kMetaKeyOrderLoad, value) == MDB_SUCCESS;
}

Result<void> drop_interrupted_load(LmdbBackend& b) {
  uint64_t next = 0;
  {
    Txn txn;
    if (int rc = Txn::begin(b.env(), false, txn); rc != MDB_SUCCESS) return fail_lmdb("begin_read", rc);
    if (!load_interrupted(txn, b.dbs())) return {};
    std::string_view value;
    if (txn.get(b.dbs().meta_blobs, kMetaNextSeq, value) == MDB_SUCCESS && value.size() >= 8)
      std::memcpy(&next, value.data(), 8);  // little-endian host
  }
  if (int rc = empty_claim_databases(b); rc != MDB_SUCCESS) return fail_lmdb("drop interrupted load", rc);
  // The load recorded its numbers only in its last commit: the stored
  // next_seq is the one from before it.
  b.set_next_seq(next);
  zorlet_core::log::warn(kLogTarget, "open " + b.path() +
                                         ": a load into this empty store was interrupted before it finished "
                                         "(meta key key_order_load); its claims were dropped, emptying " +
                                         claim_database_names() +
                                         ". Entities, the registry, alias groups and status overrides are kept.");
  return {};
}

}  // namespace zorlet_store::backend::lmdb
