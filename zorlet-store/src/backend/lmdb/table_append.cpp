#include "backend/lmdb/table_append.h"

#include <cstring>

namespace zorlet_store::backend::lmdb {

namespace {

void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

uint32_t get_u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

TableAppender::TableAppender(Environment& env, MDB_dbi dbi, const DatabaseDef& db, AppendBatch batch)
    : env_(env), dbi_(dbi), db_(db), batch_(batch) {}

std::unexpected<ZorletError> TableAppender::failed(int rc) const {
  return fail_lmdb(std::string("append ") + db_.name, rc);
}

int TableAppender::begin() {
  if (int rc = Txn::begin(env_.get(), true, txn_); rc != MDB_SUCCESS) return rc;
  return Cursor::open(txn_, dbi_, cursor_);
}

// A new key goes after the last one (MDB_APPEND); another value of the key
// just written goes after its last value (MDB_APPENDDUP). The first entry
// into a database that already holds entries cannot know the stored last
// key: when LMDB answers that the key is not past it, the entry may still be
// a further value of that key.
int TableAppender::put(std::string_view key, std::string_view value) {
  const bool same_key = db_.dup && has_last_ && key == last_key_;
  int rc = cursor_.put(key, value, same_key ? MDB_APPENDDUP : MDB_APPEND);
  if (rc == MDB_KEYEXIST && db_.dup && !has_last_) rc = cursor_.put(key, value, MDB_APPENDDUP);
  return rc;
}

int TableAppender::recover(int rc) {
  for (;;) {
    cursor_.close();
    txn_.abort();
    if (rc != MDB_MAP_FULL || !env_.grow_map()) return rc;
    if (rc = begin(); rc != MDB_SUCCESS) continue;
    const bool had_last = has_last_;
    has_last_ = false;  // the replay starts after what is committed
    for (size_t at = 0; at < pending_.size() && rc == MDB_SUCCESS;) {
      const uint32_t ks = get_u32(pending_.data() + at), vs = get_u32(pending_.data() + at + 4);
      const std::string_view key(pending_.data() + at + 8, ks), value(pending_.data() + at + 8 + ks, vs);
      rc = put(key, value);
      last_key_.assign(key);
      has_last_ = true;
      at += 8 + ks + vs;
    }
    has_last_ = had_last || has_last_;
    if (rc == MDB_SUCCESS) return rc;
  }
}

Result<void> TableAppender::append(std::string_view key, std::string_view value) {
  if (db_.dup && has_last_ && key == last_key_ && value == last_value_) return {};
  if (!txn_) {
    if (int rc = begin(); rc != MDB_SUCCESS) {
      txn_.abort();
      return failed(rc);
    }
  }
  if (int rc = put(key, value); rc != MDB_SUCCESS) {
    if (rc = recover(rc); rc != MDB_SUCCESS) return failed(rc);
    if (rc = put(key, value); rc != MDB_SUCCESS) return failed(rc);
  }
  put_u32(pending_, static_cast<uint32_t>(key.size()));
  put_u32(pending_, static_cast<uint32_t>(value.size()));
  pending_.append(key).append(value);
  ++pending_entries_;
  ++appended_;
  last_key_.assign(key);
  last_value_.assign(value);
  has_last_ = true;
  if (pending_entries_ >= batch_.entries || pending_.size() >= batch_.bytes) return commit();
  return {};
}

Result<void> TableAppender::commit() {
  if (!txn_) return {};
  for (;;) {
    cursor_.close();
    int rc = txn_.commit();
    if (rc == MDB_SUCCESS) break;
    if (rc = recover(rc); rc != MDB_SUCCESS) return failed(rc);
  }
  pending_.clear();
  pending_entries_ = 0;
  return {};
}

}  // namespace zorlet_store::backend::lmdb
