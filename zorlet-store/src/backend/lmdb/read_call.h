// One read operation of the persistent backend: its read transaction, and the
// diagnostics of the whole call. Every lookup starts with one, so what a
// failing or lossy read reports is decided here, once:
//   - a read transaction that cannot begin logs one warning naming the
//     operation; the lookup then answers with its empty result;
//   - stored entries that do not decode are skipped by the lookup and counted
//     here; when the call ends, one warning per database says how many;
//   - damage met by any read of the call (env.h's report_damage: a failed
//     cursor step, entries out of order, a walk shorter than its tree, an
//     index leading to a claim that is not there) ends that walk; when the
//     call ends, one warning names the databases and asks for verify(). The
//     lookup answers what it had read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/lmdb/env.h"
#include "backend/lmdb/schema.h"

namespace zorlet_store::backend::lmdb {

// What the reads of one call met, reported when the call ends. Reports go to
// the innermost ReadReport of the reading thread (lookups nest: a graph walk
// loads claims).
class ReadReport {
 public:
  ReadReport(const Dbs& dbs, std::string_view operation);
  ~ReadReport();
  ReadReport(const ReadReport&) = delete;
  ReadReport& operator=(const ReadReport&) = delete;

  // Makes this the report of the calling thread until `leave` (a scan is read
  // by whichever thread asks for its next batch).
  void enter();
  void leave();
  // Logs what was met and starts over.
  void flush();
  bool damaged() const { return !damage_.empty(); }

  // Counts one undecodable entry of `dbi` against the current report (none:
  // nothing to report to, the entry is skipped silently).
  static void skipped(MDB_dbi dbi, uint64_t n = 1);
  static void damaged(MDB_dbi dbi, std::string_view what);

 private:
  const Dbs& dbs_;
  std::string_view operation_;
  std::vector<std::pair<MDB_dbi, uint64_t>> skips_;
  std::vector<std::pair<MDB_dbi, std::string>> damage_;  // first damage met per database
  ReadReport* outer_ = nullptr;
  bool entered_ = false;
};

class ReadCall {
 public:
  ReadCall(MDB_env* env, const Dbs& dbs, std::string_view operation);
  ~ReadCall();
  ReadCall(const ReadCall&) = delete;
  ReadCall& operator=(const ReadCall&) = delete;

  explicit operator bool() const { return static_cast<bool>(txn_); }
  Txn& txn() { return txn_; }

  static void skipped(MDB_dbi dbi) { ReadReport::skipped(dbi); }

 private:
  ReadReport report_;
  Txn txn_;
};

}  // namespace zorlet_store::backend::lmdb
