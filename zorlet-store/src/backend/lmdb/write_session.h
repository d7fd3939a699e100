// The one object that owns a write of claims: its write transaction, the
// sequence numbers handed out in it, the "next_seq" record and the commit
// that publishes them. The single insert, the batch insert (one session per
// chunk), merge and the flush of in-memory state all write through one.
#pragma once

#include <cstdint>

#include "backend/lmdb/env.h"

namespace zorlet_store::backend::lmdb {

class LmdbBackend;

class WriteSession {
 public:
  explicit WriteSession(LmdbBackend& backend) : b_(backend) {}

  // Begins the write transaction and finds the first free sequence number as
  // this transaction sees it: the larger of the backend's in-memory value and
  // the stored "next_seq", so that two writers on one store never hand out
  // one number twice. Returns LMDB's code.
  int begin();
  Txn& txn() { return txn_; }

  // The number the next claim of this session gets, and taking it.
  uint64_t next_seq() const { return next_; }
  uint64_t take_seq() { return next_++; }

  // Records the advanced "next_seq" inside the transaction.
  Result<void> record_next_seq();
  // Commits; on success the backend continues numbering after this session.
  // Returns LMDB's code.
  int commit();

  // After a write or commit of this session failed: when the failure was the
  // map running out (MDB_MAP_FULL), aborts the transaction and grows the map,
  // and answers whether it grew. The caller then writes the same claims again
  // in a fresh session; nothing of the failed one reached the file. The map
  // cannot grow while another transaction of this process is open on the
  // environment (see Environment::grow_map); the answer is then false.
  bool grow_map_after(int rc);
  bool grow_map_after(const ZorletError& error);

 private:
  LmdbBackend& b_;
  Txn txn_;
  uint64_t next_ = 0;
};

}  // namespace zorlet_store::backend::lmdb
