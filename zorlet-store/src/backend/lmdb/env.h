// Thin RAII over LMDB's C handles: environments (shared through a
// process-wide registry), transactions and cursors. Errors are LMDB return
// codes or ZorletError values; nothing here throws (the backend's env()
// accessor raises the one fault: an environment used after close).
#pragma once

#include <fcntl.h>
#include <lmdb.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "backend/lmdb/fault_guard.h"
#include "zorlet_core/errors.h"

namespace zorlet_store::backend::lmdb {

using zorlet_core::errors::Result;
using zorlet_core::errors::ZorletError;

std::string lmdb_text(int rc);
// A failed LMDB step: "{context}: {LMDB's text}", carrying the return code.
inline std::unexpected<ZorletError> fail_lmdb(std::string_view context, int rc) {
  return std::unexpected<ZorletError>(ZorletError::storage(context, lmdb_text(rc), rc));
}
// Whether a failed write step ran out of map, by its LMDB return code.
bool is_map_full(const ZorletError& error);
// Whether a write step that failed with `code` on the store at `store_path`
// met a full disk: ENOSPC, or EIO while the filesystem holding the store has
// (almost) no space left, since LMDB reports a short write of its pages as
// EIO.
bool is_disk_full(int code, const std::string& store_path);
// What a write call's failure message adds: the map-size hint when the map
// is full, the store's directory when the disk is; nothing otherwise.
std::string write_failure_note(int code, const std::string& store_path);
// The failure of a write on the store at `store_path` as its caller reads
// it: `error` with write_failure_note's text appended. Every write path
// reports through it (the single and batch claim writes, and every other
// write at the store facade).
ZorletError write_failure(const ZorletError& error, const std::string& store_path);

inline MDB_val to_val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
inline std::string_view from_val(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

// Damage met by a read: a step that failed with anything but MDB_NOTFOUND,
// entries out of order, fewer entries than the tree records, or an index
// that leads to a claim that is not there. Reported to the read call running
// on this thread (read_call.h), which warns once naming `dbi`'s database;
// none running: dropped. `what` says what was met.
void report_damage(MDB_dbi dbi, std::string_view what);

// Which kind of open made an environment. Two opens of one directory share an
// environment only when kind and every setting agree.
enum class OpenKind : uint8_t { Writable, ReadOnly, MergeSource };

struct EnvSettings {
  OpenKind kind = OpenKind::Writable;
  uint64_t map_size = 0;
  unsigned max_readers = 0;  // 0 = LMDB's default
  unsigned max_dbs = 32;
  unsigned flags = 0;
  bool operator==(const EnvSettings&) const = default;
  // Whether an open environment made with `this` can serve an open asking for
  // `other`. The map size is derived from the data file at open time, so two
  // opens of one kind may compute different sizes after the file grew; the
  // environment already open keeps its own.
  bool shareable_with(const EnvSettings& other) const {
    return kind == other.kind && max_readers == other.max_readers && max_dbs == other.max_dbs &&
           flags == other.flags;
  }
};

// The fork generation of this process: 0 in the process that first loaded
// this code, one more in each fork() child than in its parent. An
// environment belongs to the generation that opened it.
uint64_t fork_generation();

// One open LMDB environment. LMDB must never be opened twice on one
// directory in one process (that breaks its locks), so every open goes through
// the registry; the environment closes when its last share is released.
//
// An environment must not be used across fork(). In a child, every inherited
// environment is left exactly as it is: never used and never closed (closing
// would release reader slots and locks the parent still holds), and the
// child's registry starts empty, so an open there makes a fresh one.
class Environment {
 public:
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  MDB_env* get() const { return env_; }
  const std::string& path() const { return path_; }
  // Whether this process is a fork() child of the one that opened it.
  bool inherited() const { return generation_ != fork_generation(); }
  // Puts a handle freshly opened on the same directory in place of the
  // current one and returns the current one, which the caller closes. Used by
  // compaction, which replaces the data file under an unshared environment.
  MDB_env* exchange(MDB_env* fresh);

  // Map growth. LMDB may change the map size only while this process has no
  // transaction open on the environment, and environments are shared by every
  // instance of the process on one directory, so each transaction begun
  // through Txn::begin is counted here. Both calls answer whether the map was
  // changed; while another transaction is open they change nothing and log a
  // warning, and the caller fails as it would have without them.
  //
  // Another process grew the data file past this map (a transaction then
  // cannot begin: MDB_MAP_RESIZED): adopt the size it recorded.
  bool adopt_grown_map();
  // A write transaction ran out of map (MDB_MAP_FULL): double the map. The
  // map is address space only; the file grows with the pages written, so a
  // full disk is still reported by the commit that meets it.
  bool grow_map();
  uint64_t map_size() const;
  // A write transaction that met a damaged page could not even be aborted
  // (fault_guard.h): its write lock is lost for this process, so every later
  // write transaction of the environment fails at once (MDB_PANIC) instead
  // of waiting for that lock forever. Reads go on.
  void wedge() { wedged_.store(true, std::memory_order_relaxed); }
  bool wedged() const { return wedged_.load(std::memory_order_relaxed); }
  // Where the data file is mapped now (fault_guard.h); null when unknown.
  const char* map_base() const { return map_base_.load(std::memory_order_acquire); }
  // Whether this is LMDB's read-only mode (a ReadOnly open without write
  // access, see open_environment): write transactions fail.
  bool read_only_media() const {
    unsigned flags = 0;
    return mdb_env_get_flags(env_, &flags) == MDB_SUCCESS && (flags & MDB_RDONLY);
  }
  // Whether it runs without LMDB's lock file (MDB_NOLOCK).
  bool unlocked() const {
    unsigned flags = 0;
    return mdb_env_get_flags(env_, &flags) == MDB_SUCCESS && (flags & MDB_NOLOCK);
  }

  // The transaction count (Txn only). `note_begin` takes the growth lock, so
  // no transaction can begin while the map is being changed.
  void note_begin() {
    std::lock_guard lock(growth_mu_);
    open_txns_.fetch_add(1, std::memory_order_relaxed);
  }
  void note_end() { open_txns_.fetch_sub(1, std::memory_order_release); }

 private:
  friend Result<std::shared_ptr<Environment>> open_environment(const std::string&, const EnvSettings&,
                                                               std::string_view);
  Environment(MDB_env* env, std::string path, std::string key)
      : env_(env), path_(std::move(path)), key_(std::move(key)), generation_(fork_generation()) {
    mdb_env_set_userctx(env_, this);
    locate_map();
  }
  // Changes the map to `size` (0: the size recorded in the data file) when no
  // transaction of this process is open; `why` names the cause in the logs.
  bool set_map_size(uint64_t size, std::string_view why);
  MDB_env* env_;
  std::string path_;
  std::string key_;  // registry key: device and inode of the directory
  uint64_t generation_;
  void locate_map() { map_base_.store(lmdb::map_base(env_), std::memory_order_release); }
  std::mutex growth_mu_;
  std::atomic<uint64_t> open_txns_{0};
  std::atomic<const char*> map_base_{nullptr};
  std::atomic<bool> wedged_{false};
};

using EnvPtr = std::shared_ptr<Environment>;

// The one place an LMDB handle is made: creates a handle on directory `path`
// with `settings` and opens it; nothing is left open on failure. Failures are
// ProvenanceError "{context}: {detail}". Every environment of the registry
// comes from here, and so does the handle compaction swaps in.
Result<MDB_env*> open_handle(const std::string& path, const EnvSettings& settings, std::string_view context);

// Opens (or shares) the environment of directory `path`. Failures are
// ProvenanceError "{context}: {detail}". Refused before LMDB sees them: a
// data.mdb or lock.mdb that is a symbolic link or not a regular file (LMDB
// opens both for writing and follows links), and a data file shorter than
// its meta pages say is in use (a mapped page beyond the end of the file is
// SIGBUS, not an error code).
//
// A ReadOnly open that LMDB refuses for want of write access (EACCES, EROFS,
// EPERM: read-only media, or files and directory the process may not write)
// falls back to LMDB's read-only mode, and to running without the lock file
// as well when that cannot be opened or created (refused while another
// process has the store open). Such an environment takes no write
// transaction, and without the lock file its readers are invisible to
// writers: no writer may run on the store meanwhile. `read_only_media()`
// tells it apart. The registry keeps the settings asked for, so a later
// ReadOnly open with them shares it.
Result<EnvPtr> open_environment(const std::string& path, const EnvSettings& settings, std::string_view context);

// LMDB's mark of a process that has a store open: an fcntl lock of `type`
// (F_RDLCK while open, F_WRLCK while setting the lock file up) on byte 0 of
// the lock file.
struct flock lock_file_byte0(short type);

// What the data file's meta pages say: the page size and the bytes in use,
// (last used page + 1) x page size, from the newer of the two valid metas.
struct DataFileExtent {
  uint64_t file_size = 0;
  uint32_t page_size = 0;
  uint64_t bytes_in_use = 0;  // 0 when no valid meta page was found
};
// Reads the meta pages of `file` with plain reads (never mapping it).
// Fails only when the file cannot be opened or read.
Result<DataFileExtent> read_data_file_extent(const std::string& file);

// A transaction; aborted by the destructor unless committed. A transaction
// on a registry environment is counted by it from begin to commit or abort.
class Txn {
 public:
  Txn() = default;
  Txn(Txn&& o) noexcept
      : txn_(std::exchange(o.txn_, nullptr)),
        owner_(std::exchange(o.owner_, nullptr)),
        extent_(o.extent_),
        abandoned_(std::exchange(o.abandoned_, false)) {}
  Txn& operator=(Txn&& o) noexcept {
    if (this != &o) {
      abort();
      txn_ = std::exchange(o.txn_, nullptr);
      owner_ = std::exchange(o.owner_, nullptr);
      extent_ = o.extent_;
      abandoned_ = std::exchange(o.abandoned_, false);
    }
    return *this;
  }
  ~Txn() { abort(); }

  // Returns an LMDB code; on success `out` holds the transaction. When
  // another process has grown the data file past this environment's map, the
  // map adopts the new size and the begin is tried once more.
  static int begin(MDB_env* env, bool write, Txn& out, MDB_txn* parent = nullptr);

  MDB_txn* get() const { return txn_; }
  explicit operator bool() const { return txn_ != nullptr; }
  int commit() {
    if (abandoned_) {
      abort();
      return MDB_PANIC;
    }
    int rc = mdb_txn_commit(txn_);
    txn_ = nullptr;
    ended();
    return rc;
  }
  void abort() {
    if (txn_ && abandoned_ && !reading()) {
      // A write left half way: given up, never touched again (fault_guard.h).
      txn_ = nullptr;
      if (owner_) owner_->wedge();
    }
    if (txn_) mdb_txn_abort(std::exchange(txn_, nullptr));
    abandoned_ = false;
    ended();
  }

  // A read transaction's lookups are guarded (fault_guard.h) and answer only
  // values inside the map's used pages; a damaged one is MDB_CORRUPTED,
  // reported as damage of `dbi`.
  int get(MDB_dbi dbi, std::string_view key, std::string_view& out) const {
    MDB_val k = to_val(key), v;
    if (!reading()) {
      int rc = noting_faults([&] { return guarded_get(txn_, dbi, &k, &v); });
      if (rc == MDB_SUCCESS) out = from_val(v);
      return rc;
    }
    int rc = guarded_get(txn_, dbi, &k, &v);
    if (rc == MDB_SUCCESS && !extent_.holds(v)) rc = MDB_CORRUPTED;
    if (rc == MDB_SUCCESS) out = from_val(v);
    else if (rc != MDB_NOTFOUND) report_damage(dbi, rc == MDB_CORRUPTED ? damage_text() : lmdb_text(rc));
    return rc;
  }
  // Whether this is a read transaction (its reads are guarded).
  bool reading() const { return extent_.begin != nullptr; }
  bool abandoned() const { return abandoned_; }
  const MapExtent& extent() const { return extent_; }
  // What stopped the last guarded read of this thread that answered MDB_CORRUPTED.
  static std::string damage_text();
  int put(MDB_dbi dbi, std::string_view key, std::string_view value, unsigned flags = 0) {
    MDB_val k = to_val(key), v = to_val(value);
    return noting_faults([&] { return guarded_put(txn_, dbi, &k, &v, flags); });
  }
  int del(MDB_dbi dbi, std::string_view key) {
    MDB_val k = to_val(key);
    return noting_faults([&] { return guarded_del(txn_, dbi, &k, nullptr); });
  }
  int del(MDB_dbi dbi, std::string_view key, std::string_view value) {
    MDB_val k = to_val(key), v = to_val(value);
    return noting_faults([&] { return guarded_del(txn_, dbi, &k, &v); });
  }
  // Runs a guarded call of this transaction; a fault caught in it marks the
  // transaction abandoned.
  template <class Call>
  int noting_faults(Call call) const {
    const uint64_t before = faults_caught();
    int rc = call();
    if (faults_caught() != before) abandoned_ = true;
    return rc;
  }
  // Number of entries of a database, or nothing when the statistics fail.
  std::optional<uint64_t> entries(MDB_dbi dbi) const {
    MDB_stat st;
    if (mdb_stat(txn_, dbi, &st) != MDB_SUCCESS) return std::nullopt;
    return st.ms_entries;
  }

 private:
  void ended() {
    if (owner_) std::exchange(owner_, nullptr)->note_end();
  }
  MDB_txn* txn_ = nullptr;
  Environment* owner_ = nullptr;
  MapExtent extent_;  // read transactions only
  mutable bool abandoned_ = false;
};

// A cursor; closed by the destructor. Cursors of write transactions must be
// released before the transaction commits, which scoping guarantees.
//
// A cursor of a read transaction checks what a sound B-tree guarantees as it
// moves: each step forward lands on a larger key, or on the same key with a
// larger duplicate (every database compares keys and duplicates as plain
// bytes, schema.h); backward the reverse; MDB_SET_KEY lands on the key asked
// and MDB_SET_RANGE at or after it. A step that breaks this, a value outside
// the map, or a fault caught inside LMDB answers MDB_CORRUPTED, is reported
// as damage, and every later step of the cursor answers the same.
class Cursor {
 public:
  Cursor() = default;
  Cursor(Cursor&& o) noexcept
      : cur_(std::exchange(o.cur_, nullptr)), txn_(o.txn_), extent_(o.extent_), dbi_(o.dbi_), dupsort_(o.dupsort_),
        broken_(o.broken_), prev_key_(o.prev_key_), prev_value_(o.prev_value_), placed_(o.placed_) {}
  Cursor& operator=(Cursor&& o) noexcept {
    if (this != &o) {
      close();
      cur_ = std::exchange(o.cur_, nullptr);
      txn_ = o.txn_;
      extent_ = o.extent_;
      dbi_ = o.dbi_;
      dupsort_ = o.dupsort_;
      broken_ = o.broken_;
      prev_key_ = o.prev_key_;
      prev_value_ = o.prev_value_;
      placed_ = o.placed_;
    }
    return *this;
  }
  ~Cursor() { close(); }

  static int open(const Txn& txn, MDB_dbi dbi, Cursor& out) {
    out.close();
    out.txn_ = &txn;
    out.extent_ = txn.extent();
    out.dbi_ = dbi;
    out.broken_ = false;
    out.placed_ = false;
    unsigned flags = 0;
    out.dupsort_ = mdb_dbi_flags(txn.get(), dbi, &flags) == MDB_SUCCESS && (flags & MDB_DUPSORT);
    return mdb_cursor_open(txn.get(), dbi, &out.cur_);
  }
  void close() {
    // A cursor of an abandoned write transaction is given up with it.
    if (cur_ && txn_ && txn_->abandoned()) cur_ = nullptr;
    if (cur_) mdb_cursor_close(std::exchange(cur_, nullptr));
  }
  MDB_cursor* get() const { return cur_; }

  // Positions with `op`; on success fills key and value.
  int get(MDB_cursor_op op, std::string_view& key, std::string_view& value) {
    MDB_val k = to_val(key), v = to_val(value);
    if (!extent_.begin) {
      int rc = txn_->noting_faults([&] { return guarded_cursor_get(cur_, &k, &v, op); });
      if (rc == MDB_SUCCESS) {
        key = from_val(k);
        value = from_val(v);
      }
      return rc;
    }
    if (broken_) return MDB_CORRUPTED;
    const std::string_view asked = key;
    int rc = guarded_cursor_get(cur_, &k, &v, op);
    if (rc == MDB_SUCCESS && (!extent_.holds(k) || !extent_.holds(v))) rc = MDB_CORRUPTED;
    if (rc == MDB_SUCCESS && !in_order(op, asked, from_val(k), from_val(v))) {
      broken_ = true;
      report_damage(dbi_, "entries out of order");
      return MDB_CORRUPTED;
    }
    if (rc == MDB_SUCCESS) {
      key = prev_key_ = from_val(k);
      value = prev_value_ = from_val(v);
      placed_ = true;
    } else if (rc != MDB_NOTFOUND) {
      broken_ = true;
      report_damage(dbi_, rc == MDB_CORRUPTED ? Txn::damage_text() : lmdb_text(rc));
    }
    return rc;
  }
  int put(std::string_view key, std::string_view value, unsigned flags = 0) {
    MDB_val k = to_val(key), v = to_val(value);
    return txn_->noting_faults([&] { return guarded_cursor_put(cur_, &k, &v, flags); });
  }
  int count(size_t& n) {
    size_t c = 0;
    int rc = mdb_cursor_count(cur_, &c);
    n = static_cast<size_t>(c);
    return rc;
  }

 private:
  bool in_order(MDB_cursor_op op, std::string_view asked, std::string_view k, std::string_view v) const;

  MDB_cursor* cur_ = nullptr;
  const Txn* txn_ = nullptr;
  MapExtent extent_;  // empty: a write transaction's cursor, not checked
  MDB_dbi dbi_ = 0;
  bool dupsort_ = false;
  bool broken_ = false;
  std::string_view prev_key_, prev_value_;
  bool placed_ = false;
};

// Key-size rule: LMDB takes keys (and duplicate values) of 1 to 511 bytes.
inline constexpr size_t kMaxKeySize = 511;
inline bool key_fits(std::string_view key) { return !key.empty() && key.size() <= kMaxKeySize; }

// The step of a cursor walk that failed, for walks whose callers name each
// step in their errors: opening the cursor, placing it on the first entry, or
// moving on to the next one.
enum class WalkStep : uint8_t { Open, Position, Next };

// Runs a cursor walk over `dbi`: `first` places the cursor (op and key), then
// `next` moves it until MDB_NOTFOUND or a visitor returning bool returns
// false. Returns MDB_SUCCESS when the walk ends, else the LMDB code that
// stopped it, with the failed step in `failed` when given.
template <class Visit>
int walk(const Txn& txn, MDB_dbi dbi, MDB_cursor_op first, std::string_view key, MDB_cursor_op next, Visit&& visit,
         WalkStep* failed) {
  auto step = [&](WalkStep s) {
    if (failed) *failed = s;
  };
  step(WalkStep::Open);
  Cursor cur;
  if (int rc = Cursor::open(txn, dbi, cur); rc != MDB_SUCCESS) return rc;
  step(WalkStep::Position);
  std::string_view k = key, v;
  int rc = cur.get(first, k, v);
  if (rc != MDB_SUCCESS) return rc == MDB_NOTFOUND ? MDB_SUCCESS : rc;
  step(WalkStep::Next);
  // A read walk that runs to the end also counts what it met against what
  // the tree records (a whole database's entries, or one key's duplicates):
  // a damaged branch page can end a walk early without any step failing.
  std::optional<uint64_t> promised;
  if (txn.reading()) {
    size_t n = 0;
    if (first == MDB_FIRST && next == MDB_NEXT) promised = txn.entries(dbi);
    else if (first == MDB_SET_KEY && next == MDB_NEXT_DUP && cur.count(n) == MDB_SUCCESS) promised = n;
  }
  uint64_t met = 0;
  for (; rc == MDB_SUCCESS; rc = cur.get(next, k, v)) {
    ++met;
    if constexpr (std::is_void_v<std::invoke_result_t<Visit&, std::string_view, std::string_view>>) {
      visit(k, v);
    } else if (!visit(k, v)) {
      return MDB_SUCCESS;
    }
  }
  if (rc == MDB_NOTFOUND && promised && *promised != met) {
    report_damage(dbi, "walk ended after " + std::to_string(met) + " of " + std::to_string(*promised) + " entries");
    return MDB_CORRUPTED;
  }
  return rc == MDB_NOTFOUND ? MDB_SUCCESS : rc;
}

// The duplicate walk: calls `visit(value)` for each value stored under `key`
// in a duplicate-sorted database, in stored (ascending byte) order, until a
// visitor returning bool returns false. The views point into LMDB's map and
// live as long as the transaction. Returns MDB_SUCCESS when the walk ends (a
// key that is absent or could never be stored has no values), else the LMDB
// code that stopped it, with the failed step in `failed` when given.
template <class Visit>
int for_each_dup(const Txn& txn, MDB_dbi dbi, std::string_view key, Visit&& visit, WalkStep* failed = nullptr) {
  if (!key_fits(key)) return MDB_SUCCESS;
  return walk(txn, dbi, MDB_SET_KEY, key, MDB_NEXT_DUP,
              [&](std::string_view, std::string_view v) {
                if constexpr (std::is_void_v<std::invoke_result_t<Visit&, std::string_view>>) {
                  visit(v);
                  return true;
                } else {
                  return static_cast<bool>(visit(v));
                }
              },
              failed);
}

// The record walk: calls `visit(key, value)` for every entry of `dbi` in key
// order, as `for_each_dup` does for the values of one key.
template <class Visit>
int for_each_record(const Txn& txn, MDB_dbi dbi, Visit&& visit, WalkStep* failed = nullptr) {
  return walk(txn, dbi, MDB_FIRST, {}, MDB_NEXT, visit, failed);
}

}  // namespace zorlet_store::backend::lmdb
