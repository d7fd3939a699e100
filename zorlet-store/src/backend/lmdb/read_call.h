// One read operation of the persistent backend: its read transaction, and the
// diagnostics of the whole call. Every lookup starts with one, so what a
// failing or lossy read reports is decided here, once:
//   - a read transaction that cannot begin logs one warning naming the
//     operation; the lookup then answers with its empty result;
//   - stored entries that do not decode are skipped by the lookup and counted
//     here; when the call ends, one warning per database says how many.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/lmdb/env.h"
#include "backend/lmdb/schema.h"

namespace zorlet_store::backend::lmdb {

class ReadCall {
 public:
  ReadCall(MDB_env* env, const Dbs& dbs, std::string_view operation);
  ~ReadCall();
  ReadCall(const ReadCall&) = delete;
  ReadCall& operator=(const ReadCall&) = delete;

  explicit operator bool() const { return static_cast<bool>(txn_); }
  Txn& txn() { return txn_; }

  // Counts one undecodable entry of `dbi` against the innermost ReadCall of
  // this thread (none: nothing to report to, the entry is skipped silently).
  static void skipped(MDB_dbi dbi);

 private:
  const Dbs& dbs_;
  std::string_view operation_;
  Txn txn_;
  std::vector<std::pair<MDB_dbi, uint64_t>> skips_;
  ReadCall* outer_;
};

}  // namespace zorlet_store::backend::lmdb
