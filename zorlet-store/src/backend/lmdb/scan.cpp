// The snapshot cursor under every scan and claim stream of the persistent
// backend (scan.h), and the entity scan: it walks `entities` in key order and
// yields what list_entities() without a type or minimum yields, with claim
// counts read in the same snapshot. Claim streams are in claim_stream.cpp.
#include "backend/lmdb/scan.h"

#include <algorithm>
#include <string>

#include "backend/lmdb/lmdb_backend.h"
#include "zorlet_core/log.h"

namespace zorlet_store::backend::lmdb {

using zorlet_core::errors::InternalFault;

// ---- The registry ----

void LiveScans::add(SnapshotCursor* scan) {
  std::lock_guard lock(mu_);
  live_.push_back(scan);
}

void LiveScans::remove(SnapshotCursor* scan) {
  std::lock_guard lock(mu_);
  std::erase(live_, scan);
}

bool LiveScans::any() {
  std::lock_guard lock(mu_);
  return !live_.empty();
}

// A scan being destroyed meanwhile waits in remove() until this returns, so
// every listed pointer stays valid here.
void LiveScans::end_all() {
  std::lock_guard lock(mu_);
  for (SnapshotCursor* scan : live_) scan->close();
  live_.clear();
}

// ---- One snapshot cursor ----

SnapshotCursor::SnapshotCursor(MDB_env* env, const Dbs& dbs, MDB_dbi dbi, std::shared_ptr<LiveScans> registry,
                               std::string_view operation)
    : dbi_(dbi), report_(dbs, operation), operation_(operation), registry_(std::move(registry)) {
  int rc = Txn::begin(env, false, txn_);
  if (rc == MDB_SUCCESS) rc = Cursor::open(txn_, dbi, cur_);
  if (rc == MDB_SUCCESS) promised_ = txn_.entries(dbi);
  if (rc != MDB_SUCCESS) {
    zorlet_core::log::warn(kLogTarget,
                           std::string(operation_) + ": read failed, answering empty: " + lmdb_text(rc));
    end_locked(State::Exhausted);  // not listed yet: nobody else can reach it
    return;
  }
  registry_->add(this);
}

SnapshotCursor::~SnapshotCursor() {
  registry_->remove(this);
  std::lock_guard lock(mu_);
  if (state_ == State::Open) end_locked(State::Exhausted);
}

void SnapshotCursor::close() {
  std::lock_guard lock(mu_);
  if (state_ == State::Open) end_locked(State::Closed);
  else state_ = State::Closed;  // an exhausted scan is over either way; reading it now is the fault
}

void SnapshotCursor::end_locked(State state, int rc) {
  state_ = state;
  if (generation_ != fork_generation()) {
    // Inherited: ending would write to the parent's reader slot, so the
    // handles are forgotten (moved into objects that are never destroyed).
    (void)new Cursor(std::move(cur_));
    (void)new Txn(std::move(txn_));
    return;
  }
  // A read-only cursor may be closed before or after its transaction ends;
  // the cursor goes first so nothing refers to an ended transaction.
  cur_.close();
  txn_.abort();
  if (rc != MDB_NOTFOUND && rc != MDB_SUCCESS && !report_.damaged())
    zorlet_core::log::warn(kLogTarget, std::string(operation_) + ": read stopped early: " + lmdb_text(rc));
  report_.flush();
}

void SnapshotCursor::throw_closed() { throw InternalFault(kClosedFault); }

void SnapshotCursor::throw_inherited() {
  throw InternalFault("this read snapshot was opened before fork(); open the store again in the child");
}

// ---- The backend's scans ----

namespace {

class StoredEntityScan final : public EntityScan {
 public:
  explicit StoredEntityScan(const LmdbBackend& b, MDB_env* env, std::shared_ptr<LiveScans> registry)
      : b_(b), cursor_(env, b.dbs(), b.dbs().entities, std::move(registry), "scan_entities") {}

  // list_entities()'s walk of `entities`: keys that are not valid text and
  // records that do not decode are passed over.
  size_t next(std::vector<EntitySummary>& out, size_t max) override {
    out.clear();
    if (max == 0) return 0;
    cursor_.walk([&](const Txn& txn, std::string_view id, std::string_view stored) {
      if (!codec::valid_utf8(id)) return true;
      auto record = codec::decode_entity(stored);
      if (!record) return true;
      out.push_back(zorlet_core::types::to_summary(*record, claim_count(txn, b_.dbs().entity_claims_idx, id)));
      return out.size() < max;
    });
    return out.size();
  }

 private:
  const LmdbBackend& b_;
  SnapshotCursor cursor_;
};

}  // namespace

std::unique_ptr<EntityScan> LmdbBackend::scan_entities() {
  MDB_env* e = env();
  return std::make_unique<StoredEntityScan>(*this, e, scans_);
}

LmdbBackend::~LmdbBackend() { scans_->end_all(); }

}  // namespace zorlet_store::backend::lmdb
