// Scans of the persistent backend: all_claims() and list_entities() read a
// batch at a time from one read transaction held for the scan's life.
//
// Threads. The environment is opened with MDB_NOTLS, so a read transaction
// owns its reader slot instead of borrowing its thread's: a scan begun on the
// interpreter's thread may be read by a consumer's worker thread (DuckDB
// pulls batches from its own threads), and a thread holding a scan still runs
// its own lookups (each takes a slot of its own). Batches are read under the
// store's shared access, so one scan is never read by two threads at once; a
// scan's own mutex orders its reads against ending it, which may come from
// close() or from its destruction on any thread.
//
// Close. Every open scan is listed in its backend's `LiveScans`; close()
// ends them all (cursor closed, transaction aborted) before the environment
// share is released, and a scan read after that throws the internal fault.
//
// Fork. A scan belongs to the process that began it. In a fork() child its
// transaction (whose reader slot is the parent's) is never read and never
// ended: reading it throws the internal fault, and ending it only forgets
// the handles.
//
// Pages. A read transaction pins the snapshot it reads: while a scan is open
// (a stream made and never read, or read halfway and kept), pages freed by
// later writes cannot be reused and the data file grows instead. A scan ends
// as soon as it is exhausted, destroyed or its store closes.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "backend/lmdb/env.h"

namespace zorlet_store::backend::lmdb {

class SnapshotCursor;

// The scans open on one backend.
class LiveScans {
 public:
  void add(SnapshotCursor* scan);
  void remove(SnapshotCursor* scan);
  // Ends every listed scan and forgets it.
  void end_all();
  // Whether a scan is open now.
  bool any();

 private:
  std::mutex mu_;
  std::vector<SnapshotCursor*> live_;
};

// One read transaction and a cursor over one database of it, walked forward
// from its first entry across calls.
class SnapshotCursor {
 public:
  // Begins the transaction and lists the scan in `registry`. A transaction
  // that cannot begin is logged (naming `operation`) and the walk is empty,
  // as a lookup that cannot read answers. `database` and `operation` are
  // static names, kept for the diagnostics.
  SnapshotCursor(MDB_env* env, MDB_dbi dbi, std::string_view database, std::shared_ptr<LiveScans> registry,
                 std::string_view operation);
  ~SnapshotCursor();
  SnapshotCursor(const SnapshotCursor&) = delete;
  SnapshotCursor& operator=(const SnapshotCursor&) = delete;

  // Calls `visit(txn, key, value)` for each further entry until it returns
  // false (that entry counts as consumed) or the database ends, which ends
  // the transaction. Throws the internal fault once the store was closed.
  template <class Visit>
  void walk(Visit&& visit) {
    std::lock_guard lock(mu_);
    check_readable();
    std::string_view k, v;
    while (state_ == State::Open) {
      int rc = cur_.get(started_ ? MDB_NEXT : MDB_FIRST, k, v);
      started_ = true;
      if (rc != MDB_SUCCESS) {
        end_locked(State::Exhausted, rc);
        break;
      }
      if (!visit(static_cast<const Txn&>(txn_), k, v)) break;
    }
  }

  // Calls `read(txn)` once, under the checks of `walk`, unless the walk is
  // over; `read` answers whether more remains, and false ends the transaction
  // (a walk of its own over the snapshot, such as a lookup's seqs).
  template <class Read>
  void read(Read&& read) {
    std::lock_guard lock(mu_);
    check_readable();
    if (state_ == State::Open && !read(static_cast<const Txn&>(txn_))) end_locked(State::Exhausted);
  }

  // Counts stored entries that could not be decoded; one warning per scan
  // gives the total when it ends.
  void skipped(uint64_t n = 1) { skipped_ += n; }

  // Ends the transaction because the store closes.
  void close();

 private:
  enum class State { Open, Exhausted, Closed };
  void end_locked(State state, int rc = MDB_NOTFOUND);
  void check_readable() const {
    if (state_ == State::Closed) throw_closed();
    if (generation_ != fork_generation()) throw_inherited();
  }
  [[noreturn]] static void throw_closed();
  [[noreturn]] static void throw_inherited();

  std::mutex mu_;
  Txn txn_;
  Cursor cur_;
  State state_ = State::Open;
  bool started_ = false;
  uint64_t skipped_ = 0;
  uint64_t generation_ = fork_generation();
  std::string_view database_, operation_;
  std::shared_ptr<LiveScans> registry_;
};

}  // namespace zorlet_store::backend::lmdb
