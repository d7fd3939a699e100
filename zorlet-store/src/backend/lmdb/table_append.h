// Writes one database's entries in key order with LMDB's append path.
//
// A caller that already holds a database's entries sorted (a store built in
// key order, an assembly of stores) hands them here one by one: keys
// ascending, and for a duplicate-sorted database each key's values
// ascending. Appending skips LMDB's search from the root for every entry
// and fills each page before starting the next, so the tree comes out
// packed. The appender commits every so many entries or bytes, so no
// transaction grows without bound, and grows the map when LMDB reports it
// full, as the store's own writes do.
//
// The entries of the open transaction are kept (pending buffer layout:
// u32 key size, u32 value size, key bytes, value bytes; host byte order),
// so that after a full map grows they are appended again into a fresh
// transaction; nothing of the aborted one reached the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/lmdb/env.h"
#include "backend/lmdb/schema.h"

namespace zorlet_store::backend::lmdb {

// When an appender commits: after this many entries or pending bytes
// (keys and values), whichever comes first.
struct AppendBatch {
  uint64_t entries = 1u << 20;
  uint64_t bytes = 64u << 20;
};

class TableAppender {
 public:
  // Appends to the database `db` describes, opened as `dbi` in `env`. The
  // database may hold entries already; every appended one must then sort
  // after them.
  TableAppender(Environment& env, MDB_dbi dbi, const DatabaseDef& db, AppendBatch batch = {});
  TableAppender(const TableAppender&) = delete;
  TableAppender& operator=(const TableAppender&) = delete;
  // Entries not yet committed are lost (the open transaction is aborted).
  ~TableAppender() = default;

  // Appends `key` -> `value`. Keys must ascend; in a duplicate-sorted
  // database a key may repeat with ascending values, and a pair equal to the
  // one before is dropped (LMDB keeps each pair once). An entry out of order
  // fails with MDB_KEYEXIST. Errors read "append {database}: {LMDB's text}".
  Result<void> append(std::string_view key, std::string_view value);
  // Commits what was appended; the next append begins a new transaction.
  // Call it at the end: what is not committed is lost.
  Result<void> commit();

  uint64_t appended() const { return appended_; }
  const DatabaseDef& database() const { return db_; }

 private:
  int begin();
  int put(std::string_view key, std::string_view value);
  // After `rc` failed a put or the commit: grows a full map and appends the
  // pending entries again into a fresh transaction. Answers MDB_SUCCESS when
  // the appender can go on, else the code to report.
  int recover(int rc);
  std::unexpected<ZorletError> failed(int rc) const;

  Environment& env_;
  MDB_dbi dbi_;
  const DatabaseDef& db_;
  AppendBatch batch_;
  Txn txn_;
  Cursor cursor_;
  std::string pending_;  // entries of the open transaction (layout above)
  uint64_t pending_entries_ = 0;
  std::string last_key_, last_value_;  // of the last appended entry
  bool has_last_ = false;
  uint64_t appended_ = 0;
};

}  // namespace zorlet_store::backend::lmdb
