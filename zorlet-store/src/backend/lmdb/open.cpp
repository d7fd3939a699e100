// Opening, flushing and closing the persistent store, and its schema version.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <type_traits>

#include "backend/lmdb/key_order_load.h"
#include "backend/lmdb/lmdb_backend.h"
#include "backend/lmdb/threads.h"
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

// The stored bytes of a meta blob; empty when there is none.
Result<std::string> stored_blob(const Txn& txn, MDB_dbi meta_blobs, std::string_view key) {
  std::string_view bytes;
  int rc = txn.get(meta_blobs, key, bytes);
  if (rc == MDB_NOTFOUND) return std::string();
  if (rc != MDB_SUCCESS) return fail_lmdb("get meta", rc);
  return std::string(bytes);
}

// A blob decoded; absent or undecodable (logged) is the empty value.
template <class Decode>
auto decode_blob(std::string_view key, std::string_view bytes, Decode decode) {
  using Value = std::remove_cvref_t<decltype(*decode(bytes))>;
  if (bytes.empty()) return Value{};
  auto decoded = decode(bytes);
  if (!decoded) {
    zorlet_core::log::warn(kLogTarget, "Failed to deserialize " + std::string(key) + ": " + decoded.error());
    return Value{};
  }
  return std::move(*decoded);
}

// Puts on `onto` every registration of `now` that `base` does not hold with
// the same value: what this instance registered since `base` was read.
// Registrations are never removed, so this difference is exactly them.
template <class Map>
void apply_registrations(const Map& now, const Map& base, Map& onto) {
  for (const auto& [key, value] : now)
    if (auto it = base.find(key); it == base.end() || !(it->second == value)) onto.insert_or_assign(key, value);
}

bool is_lock_conflict(std::string_view text) {
  return text.find("lock") != std::string_view::npos || text.find("busy") != std::string_view::npos ||
         text.find("Resource temporarily unavailable") != std::string_view::npos;
}


}  // namespace

MDB_env* LmdbBackend::env() const {
  if (!env_) throw InternalFault(kClosedFault);
  return env_->get();
}

Result<std::unique_ptr<LmdbBackend>> LmdbBackend::open(const std::string& path, uint64_t map_size) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(zorlet_core::errors::ZorletError::storage("create directory", ec.message(), ec.value()));
  if (map_size == 0) map_size = map_size_for(path, MapUse::Writable);
  EnvSettings settings{OpenKind::Writable, map_size, kMaxReaders, 32, kEnvFlags};
  auto env = open_environment(path, settings, "open LMDB environment");
  if (!env) {
    // Only LMDB's own refusals can be a lock conflict: the checks made before
    // it (a linked or damaged file) carry no code and may well name lock.mdb.
    const std::string& text = env.error().payload();
    if (env.error().code() != 0 && is_lock_conflict(text))
      return fail(zorlet_core::errors::ZorletError::storage(
          "failed to open database", "Database already open. Cannot acquire lock. (underlying: " + text + ")",
          env.error().code()));
    return fail(env.error());
  }
  int dead = 0;
  mdb_reader_check((*env)->get(), &dead);  // result ignored: pruning is best effort
  // Another instance of this process on the same directory may be loading:
  // only the open that holds the environment alone may drop a load's marker.
  const bool only_share = env->use_count() == 1;
  auto backend = assemble(std::move(*env), path, false);
  if (!backend) return backend;
  if (only_share)
    if (auto r = drop_interrupted_load(**backend); !r) return fail(r.error());

  // Bring the schema version forward to the current one; nothing is migrated.
  LmdbBackend& b = **backend;
  uint32_t stored = 0;
  {
    Txn txn;
    if (int rc = Txn::begin(b.env(), false, txn); rc != MDB_SUCCESS) return fail_lmdb("begin_read", rc);
    std::string_view value;
    int rc = txn.get(b.dbs_.meta_blobs, kMetaSchema, value);
    if (rc == MDB_SUCCESS && value.size() >= 4) std::memcpy(&stored, value.data(), 4);  // little-endian host
    else if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return fail_lmdb("get", rc);
    txn.abort();
  }
  if (stored < kSchemaVersion) {
    Txn txn;
    if (int rc = Txn::begin(b.env(), true, txn); rc != MDB_SUCCESS) return fail_lmdb("begin_write", rc);
    auto bytes = codec::encode_u32_le(kSchemaVersion);
    if (int rc = txn.put(b.dbs_.meta_blobs, kMetaSchema, {bytes.data(), bytes.size()}); rc != MDB_SUCCESS)
      return fail_lmdb("put", rc);
    if (int rc = txn.commit(); rc != MDB_SUCCESS) return fail_lmdb("commit", rc);
  }
  return backend;
}

Result<std::unique_ptr<LmdbBackend>> LmdbBackend::open_read_only(const std::string& path, uint64_t map_size) {
  // A reader never creates: a directory without a data file is as absent as
  // a missing directory. The data file's own entry counts, so that a link
  // there, dangling or not, is refused by name at the open.
  struct stat st;
  struct stat data;
  if (::stat(path.c_str(), &st) != 0 || (S_ISDIR(st.st_mode) && ::lstat((path + "/data.mdb").c_str(), &data) != 0))
    return fail(zorlet_core::errors::ZorletError::not_found("database not found: " + path, errno));
  if (map_size == 0) map_size = map_size_for(path, MapUse::ReadOnly);
  EnvSettings settings{OpenKind::ReadOnly, map_size, kMaxReaders, 32, kEnvFlags};
  auto env = open_environment(path, settings, "open read-only LMDB");
  if (!env) return fail(env.error());
  int dead = 0;
  mdb_reader_check((*env)->get(), &dead);
  const bool media = (*env)->read_only_media();
  if (media)
    zorlet_core::log::info(kLogTarget, "open_read_only: no write access to " + path +
                                           ", so it is read in LMDB's read-only mode" +
                                           ((*env)->unlocked() ? " without its lock file" : "") +
                                           ": no writer may run on it meanwhile, and maintenance calls are refused");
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
  b->write_access_ = !b->env_->read_only_media();
  b->threads_ = thread_budget();

  Txn txn;
  if (int rc = Txn::begin(b->env(), false, txn); rc != MDB_SUCCESS) return fail_lmdb("begin_read", rc);

  // A reader never writes: it reports a load's marker and leaves it.
  if (read_only && load_interrupted(txn, b->dbs_))
    zorlet_core::log::warn(kLogTarget, "open_read_only " + b->path_ +
                                           ": a load into this empty store is under way or was interrupted; its "
                                           "claims may lack their indexes until a writable open drops them");

  // next_seq: never behind the claims table, whatever the stored value says
  // (an instance released without close() never wrote it).
  uint64_t stored_next = 0;
  std::string_view value;
  int rc = txn.get(b->dbs_.meta_blobs, kMetaNextSeq, value);
  if (rc == MDB_SUCCESS && value.size() >= 8) std::memcpy(&stored_next, value.data(), 8);
  else if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return fail_lmdb("get next_seq", rc);
  uint64_t after_last = 0;
  {
    Cursor cur;
    if (int crc = Cursor::open(txn, b->dbs_.claims, cur); crc != MDB_SUCCESS) return fail_lmdb("claims last", crc);
    std::string_view k, v;
    int lrc = cur.get(MDB_LAST, k, v);
    if (lrc == MDB_SUCCESS) {
      if (auto seq = codec::read_seq(k)) after_last = *seq + 1;
    } else if (lrc != MDB_NOTFOUND) {
      return fail_lmdb("claims last", lrc);
    }
  }
  b->next_seq_ = std::max(stored_next, after_last);

  auto load_blob = [&](std::string_view key, auto decode, auto& target, std::string& base) -> Result<void> {
    auto bytes = stored_blob(txn, b->dbs_.meta_blobs, key);
    if (!bytes) return fail(bytes.error());
    base = std::move(*bytes);
    target = decode_blob(key, base, decode);
    return {};
  };
  if (auto r = load_blob(kMetaAliases, codec::decode_aliases, b->aliases_, b->aliases_base_); !r)
    return fail(r.error());
  if (auto r = load_blob(kMetaMetadata, codec::decode_metadata, b->metadata_, b->metadata_base_); !r)
    return fail(r.error());

  {
    Cursor cur;
    if (int crc = Cursor::open(txn, b->dbs_.status_overrides, cur); crc != MDB_SUCCESS)
      return fail_lmdb("iter status_overrides", crc);
    std::string_view k, v;
    for (int src = cur.get(MDB_FIRST, k, v); src == MDB_SUCCESS; src = cur.get(MDB_NEXT, k, v)) {
      if (!v.empty() && static_cast<uint8_t>(v[0]) == 2) b->view_.tombstoned_ids.emplace(k);
    }
  }
  txn.abort();
  return b;
}

void LmdbBackend::unite_aliases(std::string_view a, std::string_view b) {
  aliases_.unite(a, b);
  alias_changes_.push_back({AliasChange::Kind::Unite, std::string(a), std::string(b)});
  aliases_dirty_ = true;
}

void LmdbBackend::split_alias(std::string_view id) {
  aliases_.split(id);
  alias_changes_.push_back({AliasChange::Kind::Split, std::string(id), {}});
  aliases_dirty_ = true;
}

void LmdbBackend::reset_aliases() {
  aliases_ = union_find::UnionFind{};
  alias_changes_.clear();  // nothing logged before a reset survives it
  alias_changes_.push_back({AliasChange::Kind::Reset, {}, {}});
  aliases_dirty_ = true;
}

// The flush reads both blobs inside its write transaction, which excludes
// every other writer until it commits. A blob still as this instance last
// saw it is written from memory as it is. A blob another writer changed
// since is the new base: this instance's alias changes are replayed on it in
// the order they were made (a reset first empties it) and its registrations
// put over it; the result is written and becomes this instance's copy. So two
// writers closing in either order keep each other's groups and registrations.
// (Replayed on another structure, a split of a root may promote a different
// member than it did here; the copy adopted is the one written, so memory and
// disk never disagree.)
Result<void> LmdbBackend::flush_in_memory_state() {
  if (!env_) throw InternalFault(kClosedFault);
  if (read_only_) return {};  // its dirty flags are never set; nothing to write
  WriteSession session(*this);
  if (int rc = session.begin(); rc != MDB_SUCCESS) return fail_lmdb("begin_write", rc);
  Txn& txn = session.txn();
  auto stored_aliases = stored_blob(txn, dbs_.meta_blobs, kMetaAliases);
  if (!stored_aliases) return fail(stored_aliases.error());
  auto stored_metadata = stored_blob(txn, dbs_.meta_blobs, kMetaMetadata);
  if (!stored_metadata) return fail(stored_metadata.error());

  std::optional<union_find::UnionFind> merged_aliases;
  if (*stored_aliases != aliases_base_) {
    merged_aliases = decode_blob(kMetaAliases, *stored_aliases, codec::decode_aliases);
    for (const AliasChange& change : alias_changes_) {
      switch (change.kind) {
        case AliasChange::Kind::Unite: merged_aliases->unite(change.a, change.b); break;
        case AliasChange::Kind::Split: merged_aliases->split(change.a); break;
        case AliasChange::Kind::Reset: *merged_aliases = union_find::UnionFind{}; break;
      }
    }
  }
  std::optional<metadata::MetadataStore> merged_metadata;
  if (*stored_metadata != metadata_base_) {
    merged_metadata = decode_blob(kMetaMetadata, *stored_metadata, codec::decode_metadata);
    const auto base = decode_blob(kMetaMetadata, metadata_base_, codec::decode_metadata);
    apply_registrations(metadata_.vocabularies, base.vocabularies, merged_metadata->vocabularies);
    apply_registrations(metadata_.predicate_constraints, base.predicate_constraints,
                        merged_metadata->predicate_constraints);
    apply_registrations(metadata_.payload_schemas, base.payload_schemas, merged_metadata->payload_schemas);
  }

  std::string alias_bytes = std::move(*stored_aliases);
  if (aliases_dirty_) {
    alias_bytes = codec::encode_aliases(merged_aliases ? *merged_aliases : aliases_);
    if (int rc = txn.put(dbs_.meta_blobs, kMetaAliases, alias_bytes); rc != MDB_SUCCESS)
      return fail_lmdb("put", rc);
  }
  std::string metadata_bytes = std::move(*stored_metadata);
  if (metadata_dirty_) {
    metadata_bytes = codec::encode_metadata(merged_metadata ? *merged_metadata : metadata_);
    if (int rc = txn.put(dbs_.meta_blobs, kMetaMetadata, metadata_bytes); rc != MDB_SUCCESS)
      return fail_lmdb("put", rc);
  }
  // next_seq goes out on every flush so a reopened store never reuses a number.
  if (auto r = session.record_next_seq(); !r) return r;
  if (int rc = session.commit(); rc != MDB_SUCCESS) return fail_lmdb("commit", rc);
  if (merged_aliases) aliases_ = std::move(*merged_aliases);
  if (merged_metadata) metadata_ = std::move(*merged_metadata);
  aliases_base_ = std::move(alias_bytes);
  metadata_base_ = std::move(metadata_bytes);
  alias_changes_.clear();
  aliases_dirty_ = false;
  metadata_dirty_ = false;
  return {};
}

Result<void> LmdbBackend::close() {
  if (!env_) {
    // A second close has nothing to flush, unless something was registered
    // after the first: losing it silently would be worse than the fault.
    if (aliases_dirty_ || metadata_dirty_) throw InternalFault(kClosedFault);
    return {};
  }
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

void LmdbBackend::note_status(const std::string& claim_id, ClaimStatus status) {
  if (status == ClaimStatus::Tombstoned) view_.tombstoned_ids.insert(claim_id);
  else view_.tombstoned_ids.erase(claim_id);
}

}  // namespace zorlet_store::backend::lmdb
