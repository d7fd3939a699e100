/*
 * Routes what the lookups of one call meet to a per-thread report and logs it when the call ends.
 * A ReadCall enters its ReadReport and then begins its read transaction. While a report is entered
 * it is the innermost one of its thread, and entering links to the one it covers. The static
 * skipped and damaged calls record against whichever report is innermost, and the destructor logs
 * and clears the totals.
 */
#include "backend/lmdb/read_call.h"

#include <string>

#include "zorlet_core/log.h"

namespace zorlet_store::backend::lmdb {

namespace {

constexpr std::string_view kLogTarget = "zorlet_store::backend::lmdb";

// The innermost entered report of this thread; each report's outer_ holds the one it covers.
thread_local ReadReport* t_current = nullptr;

}  // namespace

void report_damage(MDB_dbi dbi, std::string_view what) { ReadReport::damaged(dbi, what); }

ReadReport::ReadReport(const Dbs& dbs, std::string_view operation) : dbs_(dbs), operation_(operation) {}

ReadReport::~ReadReport() {
  // Restoring outer_ holds only if reports on a thread leave in the reverse order they entered.
  leave();
  flush();
}

void ReadReport::enter() {
  // A second enter would link the report to itself as its own outer report.
  if (entered_) return;
  outer_ = t_current;
  t_current = this;
  entered_ = true;
}

void ReadReport::leave() {
  if (!entered_) return;
  t_current = outer_;
  entered_ = false;
}

void ReadReport::flush() {
  for (const auto& [dbi, count] : skips_)
    zorlet_core::log::warn(kLogTarget, std::string(operation_) + ": skipped " + std::to_string(count) +
                                           " stored entries of " + std::string(database_name(dbs_, dbi)) +
                                           " that could not be decoded");
  skips_.clear();
  if (damage_.empty()) return;
  std::string met;
  for (const auto& [dbi, what] : damage_)
    met += (met.empty() ? "" : "; ") + std::string(database_name(dbs_, dbi)) + ": " + what;
  zorlet_core::log::warn(kLogTarget, std::string(operation_) + ": the data file is damaged (" + met +
                                         "); the answer holds only what was read before. Run verify() and "
                                         "restore the store from a backup");
  damage_.clear();
}

void ReadReport::skipped(MDB_dbi dbi, uint64_t n) {
  ReadReport* r = t_current;
  if (!r || n == 0) return;
  // Counts for one database merge: two skips of the same dbi leave one entry with count 2.
  for (auto& [known, count] : r->skips_)
    if (known == dbi) {
      count += n;
      return;
    }
  r->skips_.emplace_back(dbi, n);
}

void ReadReport::damaged(MDB_dbi dbi, std::string_view what) {
  ReadReport* r = t_current;
  if (!r) return;
  // Only the first damage met per database is kept; later ones are dropped.
  for (const auto& [known, text] : r->damage_)
    if (known == dbi) return;
  r->damage_.emplace_back(dbi, std::string(what));
}

ReadCall::ReadCall(MDB_env* env, const Dbs& dbs, std::string_view operation) : report_(dbs, operation) {
  report_.enter();
  // On failure txn_ stays empty, so operator bool is false and the caller answers empty.
  if (int rc = Txn::begin(env, false, txn_); rc != MDB_SUCCESS)
    zorlet_core::log::warn(kLogTarget, std::string(operation) + ": read failed, answering empty: " + lmdb_text(rc));
}

// The transaction ends before the report is logged (members end in reverse order).
ReadCall::~ReadCall() = default;

}  // namespace zorlet_store::backend::lmdb
