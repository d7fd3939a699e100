// Opening, flushing and closing the persistent store, and its schema version.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "backend/lmdb/lmdb_backend.h"
#include "zorlet_core/log.h"

namespace zorlet_store::backend::lmdb {

using zorlet_core::errors::fail;
using zorlet_core::errors::InternalFault;

namespace {

constexpr unsigned kMaxReaders = 512;
// Read transactions own their reader slots, not their threads': a scan's
// transaction outlives the call that began it and is read from other
// threads (scan.h).
constexpr unsigned kEnvFlags = MDB_NOTLS;

bool is_lock_conflict(std::string_view text) {
  return text.find("lock") != std::string_view::npos || text.find("busy") != std::string_view::npos ||
         text.find("Resource temporarily unavailable") != std::string_view::npos;
}


}  // namespace

MDB_env* LmdbBackend::env() const {
  if (!env_) throw InternalFault(kClosedFault);
  return env_->get();
}

Result<std::unique_ptr<LmdbBackend>> LmdbBackend::open(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail("create directory", ec.message());
  EnvSettings settings{OpenKind::Writable, map_size_for(path, MapUse::Writable), kMaxReaders, 32, kEnvFlags};
  auto env = open_environment(path, settings, "open LMDB environment");
  if (!env) {
    const std::string& text = env.error().payload();
    if (is_lock_conflict(text))
      return fail(zorlet_core::errors::ZorletError::provenance(
          "failed to open database: Database already open. Cannot acquire lock. (underlying: " + text + ")"));
    return fail(env.error());
  }
  int dead = 0;
  mdb_reader_check((*env)->get(), &dead);  // result ignored: pruning is best effort
  auto backend = assemble(std::move(*env), path, false);
  if (!backend) return backend;

  // Bring the schema version forward to the current one; nothing is migrated.
  LmdbBackend& b = **backend;
  uint32_t stored = 0;
  {
    Txn txn;
    if (int rc = Txn::begin(b.env(), false, txn); rc != MDB_SUCCESS) return fail("begin_read", lmdb_text(rc));
    std::string_view value;
    int rc = txn.get(b.dbs_.meta_blobs, kMetaSchema, value);
    if (rc == MDB_SUCCESS && value.size() >= 4) std::memcpy(&stored, value.data(), 4);  // little-endian host
    else if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return fail("get", lmdb_text(rc));
    txn.abort();
  }
  if (stored < kSchemaVersion) {
    Txn txn;
    if (int rc = Txn::begin(b.env(), true, txn); rc != MDB_SUCCESS) return fail("begin_write", lmdb_text(rc));
    auto bytes = codec::encode_u32_le(kSchemaVersion);
    if (int rc = txn.put(b.dbs_.meta_blobs, kMetaSchema, {bytes.data(), bytes.size()}); rc != MDB_SUCCESS)
      return fail("put", lmdb_text(rc));
    if (int rc = txn.commit(); rc != MDB_SUCCESS) return fail("commit", lmdb_text(rc));
  }
  return backend;
}

Result<std::unique_ptr<LmdbBackend>> LmdbBackend::open_read_only(const std::string& path) {
  // A reader never creates: a directory without a data file is as absent as
  // a missing directory.
  struct stat st;
  struct stat data;
  if (::stat(path.c_str(), &st) != 0 || (S_ISDIR(st.st_mode) && ::stat((path + "/data.mdb").c_str(), &data) != 0))
    return fail(zorlet_core::errors::ZorletError::not_found("database not found: " + path));
  EnvSettings settings{OpenKind::ReadOnly, map_size_for(path, MapUse::ReadOnly), kMaxReaders, 32, kEnvFlags};
  auto env = open_environment(path, settings, "open read-only LMDB");
  if (!env) return fail(env.error());
  int dead = 0;
  mdb_reader_check((*env)->get(), &dead);
  return assemble(std::move(*env), path, true);
}

Result<std::unique_ptr<LmdbBackend>> LmdbBackend::assemble(EnvPtr env, std::string path, bool read_only) {
  auto dbs = create_databases(env->get());
  if (!dbs) return fail(dbs.error());
  std::unique_ptr<LmdbBackend> b(new LmdbBackend());
  b->env_ = std::move(env);
  b->path_ = std::move(path);
  b->dbs_ = *dbs;
  b->read_only_ = read_only;

  Txn txn;
  if (int rc = Txn::begin(b->env(), false, txn); rc != MDB_SUCCESS) return fail("begin_read", lmdb_text(rc));

  // next_seq: never behind the claims table, whatever the stored value says
  // (an instance released without close() never wrote it).
  uint64_t stored_next = 0;
  std::string_view value;
  int rc = txn.get(b->dbs_.meta_blobs, kMetaNextSeq, value);
  if (rc == MDB_SUCCESS && value.size() >= 8) std::memcpy(&stored_next, value.data(), 8);
  else if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return fail("get next_seq", lmdb_text(rc));
  uint64_t after_last = 0;
  {
    Cursor cur;
    if (int crc = Cursor::open(txn, b->dbs_.claims, cur); crc != MDB_SUCCESS) return fail("claims last", lmdb_text(crc));
    std::string_view k, v;
    int lrc = cur.get(MDB_LAST, k, v);
    if (lrc == MDB_SUCCESS) {
      if (auto seq = codec::read_seq(k)) after_last = *seq + 1;
    } else if (lrc != MDB_NOTFOUND) {
      return fail("claims last", lmdb_text(lrc));
    }
  }
  b->next_seq_ = std::max(stored_next, after_last);

  auto load_blob = [&](std::string_view key, auto decode, auto& target) -> Result<void> {
    std::string_view bytes;
    int grc = txn.get(b->dbs_.meta_blobs, key, bytes);
    if (grc == MDB_NOTFOUND) return {};
    if (grc != MDB_SUCCESS) return fail("get meta", lmdb_text(grc));
    auto decoded = decode(bytes);
    if (!decoded) {
      zorlet_core::log::warn(kLogTarget, "Failed to deserialize " + std::string(key) + ": " + decoded.error());
      return {};
    }
    target = std::move(*decoded);
    return {};
  };
  if (auto r = load_blob(kMetaAliases, codec::decode_aliases, b->aliases_); !r) return fail(r.error());
  if (auto r = load_blob(kMetaMetadata, codec::decode_metadata, b->metadata_); !r) return fail(r.error());

  {
    Cursor cur;
    if (int crc = Cursor::open(txn, b->dbs_.status_overrides, cur); crc != MDB_SUCCESS)
      return fail("iter status_overrides", lmdb_text(crc));
    std::string_view k, v;
    for (int src = cur.get(MDB_FIRST, k, v); src == MDB_SUCCESS; src = cur.get(MDB_NEXT, k, v)) {
      if (!v.empty() && static_cast<uint8_t>(v[0]) == 2) b->view_.tombstoned_ids.emplace(k);
    }
  }
  txn.abort();
  return b;
}

Result<void> LmdbBackend::flush_in_memory_state() {
  if (!env_) throw InternalFault("LMDB environment already closed");
  if (read_only_) return {};  // its dirty flags are never set; nothing to write
  WriteSession session(*this);
  if (int rc = session.begin(); rc != MDB_SUCCESS) return fail("begin_write", lmdb_text(rc));
  Txn& txn = session.txn();
  if (aliases_dirty_) {
    std::string bytes = codec::encode_aliases(aliases_);
    if (int rc = txn.put(dbs_.meta_blobs, kMetaAliases, bytes); rc != MDB_SUCCESS) return fail("put", lmdb_text(rc));
  }
  if (metadata_dirty_) {
    std::string bytes = codec::encode_metadata(metadata_);
    if (int rc = txn.put(dbs_.meta_blobs, kMetaMetadata, bytes); rc != MDB_SUCCESS) return fail("put", lmdb_text(rc));
  }
  // next_seq goes out on every flush so a reopened store never reuses a number.
  if (auto r = session.record_next_seq(); !r) return r;
  if (int rc = session.commit(); rc != MDB_SUCCESS) return fail("commit", lmdb_text(rc));
  aliases_dirty_ = false;
  metadata_dirty_ = false;
  return {};
}

Result<void> LmdbBackend::close() {
  if (!env_) return {};  // a second close finds nothing to do
  if (auto r = flush_in_memory_state(); !r) return r;
  scans_->end_all();  // no transaction may outlive the environment
  // Release this instance's share; the environment itself closes when the
  // last share (another instance on the same directory) goes.
  env_.reset();
  return {};
}

uint32_t LmdbBackend::schema_version() {
  // The version of a store that recorded none, which is also the answer when
  // the record cannot be read (the read call reports that).
  constexpr uint32_t kUnrecordedVersion = 2;
  ReadCall read(env(), dbs_, __func__);
  if (!read) return kUnrecordedVersion;
  std::string_view value;
  if (read.txn().get(dbs_.meta_blobs, kMetaSchema, value) != MDB_SUCCESS || value.size() < 4)
    return kUnrecordedVersion;
  uint32_t v = 0;
  std::memcpy(&v, value.data(), 4);
  return v;
}

StringSet LmdbBackend::alias_group_of(std::string_view entity_id) const {
  return canonical_group(resolve_id(entity_id));
}

void LmdbBackend::note_status(const std::string& claim_id, ClaimStatus status) {
  if (status == ClaimStatus::Tombstoned) view_.tombstoned_ids.insert(claim_id);
  else view_.tombstoned_ids.erase(claim_id);
}

}  // namespace zorlet_store::backend::lmdb
