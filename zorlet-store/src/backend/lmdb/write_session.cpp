/*
 * Keeps sequence numbers unique across writers. begin takes the larger of the backend's in-memory
 * next_seq and the stored record. record_next_seq writes the advanced value inside the
 * transaction. commit hands it back to the backend only once the commit has succeeded.
 */
#include "backend/lmdb/write_session.h"

#include <algorithm>
#include <cstring>

#include "backend/lmdb/codec.h"
#include "backend/lmdb/lmdb_backend.h"

namespace zorlet_store::backend::lmdb {

using zorlet_core::errors::fail;

int WriteSession::begin() {
  if (int rc = Txn::begin(b_.env(), true, txn_); rc != MDB_SUCCESS) return rc;
  uint64_t stored = 0;
  std::string_view value;
  // A missing or short record leaves stored at 0, so the in-memory value decides.
  if (txn_.get(b_.dbs().meta_blobs, kMetaNextSeq, value) == MDB_SUCCESS && value.size() >= 8)
    std::memcpy(&stored, value.data(), 8);  // little-endian host
  next_ = std::max(b_.next_seq(), stored);
  b_.set_next_seq(next_);
  return MDB_SUCCESS;
}

Result<void> WriteSession::record_next_seq() {
  auto bytes = codec::encode_u64_le(next_);
  if (int rc = txn_.put(b_.dbs().meta_blobs, kMetaNextSeq, {bytes.data(), bytes.size()}); rc != MDB_SUCCESS)
    return fail_lmdb("put next_seq", rc);
  return {};
}

bool WriteSession::grow_map_after(int rc) {
  if (rc != MDB_MAP_FULL) return false;
  // This session's own transaction is aborted first, since the map cannot grow while a transaction
  // is open.
  txn_.abort();
  return b_.environment().grow_map();
}

bool WriteSession::grow_map_after(const ZorletError& error) {
  return is_map_full(error) && grow_map_after(MDB_MAP_FULL);
}

int WriteSession::commit() {
  if (int rc = txn_.commit(); rc != MDB_SUCCESS) return rc;
  b_.set_next_seq(next_);
  return MDB_SUCCESS;
}

}  // namespace zorlet_store::backend::lmdb
