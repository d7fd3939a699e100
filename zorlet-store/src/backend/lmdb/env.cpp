#include "backend/lmdb/env.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "zorlet_core/log.h"

namespace zorlet_store::backend::lmdb {

std::string lmdb_text(int rc) { return mdb_strerror(rc); }

bool is_map_full(const ZorletError& error) { return error.code() == MDB_MAP_FULL; }

bool is_disk_full(int code, const std::string& store_path) {
  if (code == ENOSPC) return true;
  if (code != EIO) return false;
  // LMDB writes at most 64 pages at a time, so a write cut short by a full
  // filesystem leaves it with less than that free; the margin covers a little
  // space freed since. A genuine I/O error on a roomy disk stays EIO.
  constexpr uint64_t kNearlyFull = uint64_t{1} << 20;
  struct statvfs fs;
  if (::statvfs(store_path.c_str(), &fs) != 0) return false;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < kNearlyFull;
}

std::string write_failure_note(int code, const std::string& store_path) {
  if (code == MDB_MAP_FULL) return " (map_full? check map_size)";
  if (is_disk_full(code, store_path)) return " (no space left on device for the store at " + store_path + ")";
  return {};
}

ZorletError write_failure(const ZorletError& error, const std::string& store_path) {
  const std::string note = write_failure_note(error.code(), store_path);
  if (note.empty() || error.payload().ends_with(note)) return error;  // noted once
  return error.noted(note);
}

namespace {

struct RegistryEntry {
  std::weak_ptr<Environment> env;
  EnvSettings settings;
  bool closing = false;
};

// The process-wide registry of open environments, keyed by the directory's
// device and inode so that two spellings of one path meet here.
struct Registry {
  std::mutex mu;
  std::map<std::string, RegistryEntry> entries;
};

std::atomic<uint64_t> g_fork_generation{0};

Registry& registry();

// fork() handlers. The registry lock is held across fork() so the child never
// inherits it locked by a thread that does not exist there. The child then
// forgets every inherited environment: each stays open but unused, because
// its generation is now behind the process's.
void before_fork() { registry().mu.lock(); }
void after_fork_in_parent() { registry().mu.unlock(); }
void after_fork_in_child() {
  Registry& r = registry();
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
  r.entries.clear();
  r.mu.unlock();
}

Registry& registry() {
  // Never destroyed: environments may outlive static teardown. The fork
  // handlers are installed with the registry, before any environment exists.
  static Registry* r = [] {
    auto* fresh = new Registry;
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return fresh;
  }();
  return *r;
}

std::string directory_key(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "path:" + path;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// A file descriptor, closed by its destructor.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Meta page of LMDB's data file, pages 0 and 1, as LMDB writes it on a
// 64-bit little-endian host (natural alignment):
//
//   page header := pgno:u64 pad:u16 flags:u16 lower:u16 upper:u16   (16 bytes; flags has 0x08 = meta)
//   meta        := magic:u32 version:u32 address:u64 mapsize:u64
//                  free_db:db main_db:db last_pgno:u64 txnid:u64
//   db          := pad:u32 flags:u16 depth:u16 branch_pages:u64 leaf_pages:u64
//                  overflow_pages:u64 entries:u64 root:u64        (48 bytes)
//
// so, from the start of a page: magic @16 (0xBEEFC0DE), version @20 (1),
// free_db.pad @40 (the page size), last_pgno @136, txnid @144. Meta 1 starts
// one page size after meta 0. The valid meta with the larger txnid is the
// current one; pages 0 ..= last_pgno are in use.
constexpr uint32_t kMetaMagic = 0xBEEFC0DE;
constexpr uint32_t kMetaVersion = 1;
constexpr uint16_t kMetaPageFlag = 0x08;
constexpr size_t kMetaBytes = 152;

struct MetaPage {
  uint32_t page_size = 0;
  uint64_t last_pgno = 0;
  uint64_t txnid = 0;
};

template <class T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::optional<MetaPage> parse_meta(const unsigned char* p, uint64_t pgno) {
  if (load<uint64_t>(p) != pgno || !(load<uint16_t>(p + 10) & kMetaPageFlag)) return std::nullopt;
  if (load<uint32_t>(p + 16) != kMetaMagic || load<uint32_t>(p + 20) != kMetaVersion) return std::nullopt;
  MetaPage m{load<uint32_t>(p + 40), load<uint64_t>(p + 136), load<uint64_t>(p + 144)};
  // Page sizes are powers of two from 512 bytes to 64 KiB.
  if (m.page_size < 512 || m.page_size > 65536 || (m.page_size & (m.page_size - 1)) != 0) return std::nullopt;
  if (m.last_pgno < 1) return std::nullopt;  // the two metas are pages 0 and 1
  return m;
}

bool read_exact(int fd, unsigned char* buf, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// What a file that is not a regular one is, for the refusal below.
std::string_view file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// LMDB opens data.mdb and lock.mdb for writing (the lock file even in its
// read-only mode) and follows symbolic links, so a link planted in the store
// directory would have this process write to the link's target, with its own
// rights: a lock file grows to its reader table over whatever the link
// names. Each file is judged by its own entry (lstat), so a link to the
// store directory itself stays allowed. Absent files pass: the open creates
// them. (A link swapped in between this check and LMDB's open is not caught:
// LMDB takes paths, not descriptors.)
// The data file and the lock file of the environment at `path`, as LMDB names them.
struct StoreFiles {
  std::string data, lock;
};
StoreFiles store_files(const std::string& path, unsigned flags) {
  if (flags & MDB_NOSUBDIR) return {path, path + "-lock"};
  return {path + "/data.mdb", path + "/lock.mdb"};
}

Result<void> check_store_files(const std::string& path, unsigned flags, std::string_view context) {
  const StoreFiles files = store_files(path, flags);
  for (const std::string& file : {files.data, files.lock}) {
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0) continue;  // absent, or LMDB's open says why
    if (S_ISLNK(st.st_mode))
      return zorlet_core::errors::fail(
          context, file + " is a symbolic link; refused, since opening the store writes to that file and would "
                          "write to the link's target: put the file itself there (a link to the whole store "
                          "directory is fine)");
    if (!S_ISREG(st.st_mode))
      return zorlet_core::errors::fail(context, file + " is " + std::string(file_kind(st.st_mode)) +
                                                    "; refused, since a store's files must be regular files");
  }
  return {};
}

// Whether LMDB refused an open for want of write access.
bool lacks_write_access(int code) { return code == EACCES || code == EROFS || code == EPERM; }

// Whether another process has the store open: every process that opens it
// with the lock file holds a shared fcntl lock on its byte 0. An open
// without the lock file cannot take part in LMDB's locking, so it is refused
// while anyone does (a writer among them would reuse pages it reads). Probed
// through a descriptor of its own, whose close drops every fcntl lock this
// process has on the file: called only when this process has no environment
// on the directory (the registry holds none, and the failed attempts closed
// theirs). A lock file that is absent or unreadable cannot be asked; it
// counts as unused.
bool lock_file_in_use(const std::string& lock_file) {
  Fd fd(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.fd < 0) return false;
  struct flock probe = lock_file_byte0(F_WRLCK);
  return ::fcntl(fd.fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// Refuses a data file shorter than the pages its meta says are in use. An
// empty or absent file passes: LMDB initialises it as an empty store.
Result<void> check_data_file(const std::string& path, unsigned flags, std::string_view context) {
  std::string file = (flags & MDB_NOSUBDIR) ? path : path + "/data.mdb";
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || st.st_size == 0) return {};
  auto extent = read_data_file_extent(file);
  if (!extent) return zorlet_core::errors::fail(context, extent.error().payload());
  if (extent->bytes_in_use > extent->file_size)
    return zorlet_core::errors::fail(
        context, "data file " + file + " is truncated: it has " + std::to_string(extent->file_size) +
                     " bytes but its meta page records " + std::to_string(extent->bytes_in_use) +
                     " bytes in use; restore it from a complete copy");
  return {};
}

}  // namespace

uint64_t fork_generation() { return g_fork_generation.load(std::memory_order_relaxed); }

struct flock lock_file_byte0(short type) {
  struct flock lk;
  std::memset(&lk, 0, sizeof lk);
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 1;
  return lk;
}

Result<DataFileExtent> read_data_file_extent(const std::string& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return zorlet_core::errors::fail("read " + file, std::strerror(errno));
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return zorlet_core::errors::fail("read " + file, std::strerror(errno));
  DataFileExtent extent;
  extent.file_size = static_cast<uint64_t>(st.st_size);
  unsigned char buf[kMetaBytes];
  std::optional<MetaPage> newest;
  if (extent.file_size >= kMetaBytes && read_exact(fd.fd, buf, kMetaBytes, 0)) newest = parse_meta(buf, 0);
  // Meta 0 gives the page size, which places meta 1; without it the system
  // page size (the size this library creates files with) is tried.
  long system_page = ::sysconf(_SC_PAGESIZE);
  uint64_t second_at = newest ? newest->page_size : static_cast<uint64_t>(system_page > 0 ? system_page : 4096);
  if (extent.file_size >= second_at + kMetaBytes && read_exact(fd.fd, buf, kMetaBytes, second_at)) {
    auto second = parse_meta(buf, 1);
    if (second && second->page_size == second_at && (!newest || second->txnid > newest->txnid)) newest = second;
  }
  if (newest) {
    extent.page_size = newest->page_size;
    extent.bytes_in_use = (newest->last_pgno + 1) * uint64_t{newest->page_size};
  }
  return extent;
}

Environment::~Environment() {
  // Inherited across fork(): left untouched (see the class comment), and the
  // registry entry under key_ is not this environment's any more.
  if (inherited()) return;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    auto it = r.entries.find(key_);
    if (it != r.entries.end()) it->second.closing = true;
  }
  mdb_env_close(env_);
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(key_);
  if (it != r.entries.end() && it->second.closing && it->second.env.expired()) r.entries.erase(it);
}

std::string Txn::damage_text() {
  std::string& fault = const_cast<std::string&>(last_caught_fault());
  if (fault.empty()) return "a stored size points outside the data file";
  return "caught " + std::exchange(fault, std::string());
}

bool Cursor::in_order(MDB_cursor_op op, std::string_view asked, std::string_view k, std::string_view v) const {
  // -1, 0 or 1 as (k, v) sorts before, with or after the previous entry.
  auto order = [&] {
    int c = k.compare(prev_key_);
    if (c == 0 && dupsort_) c = v.compare(prev_value_);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  };
  switch (op) {
    case MDB_NEXT:
      return !placed_ || order() > 0;
    case MDB_PREV:
      return !placed_ || order() < 0;
    case MDB_NEXT_DUP:
      return !placed_ || (k == prev_key_ && v.compare(prev_value_) > 0);
    case MDB_PREV_DUP:
      return !placed_ || (k == prev_key_ && v.compare(prev_value_) < 0);
    case MDB_NEXT_NODUP:
      return !placed_ || k.compare(prev_key_) > 0;
    case MDB_PREV_NODUP:
      return !placed_ || k.compare(prev_key_) < 0;
    case MDB_SET_KEY:
      return k == asked;
    case MDB_SET_RANGE:
      return k.compare(asked) >= 0;
    default:
      return true;
  }
}

int Txn::begin(MDB_env* env, bool write, Txn& out, MDB_txn* parent) {
  out.abort();
  out.extent_ = {};
  const unsigned flags = write ? 0 : MDB_RDONLY;
  // Read transactions learn the used part of the map once begun: a writer
  // that committed meanwhile may only have made it larger.
  // Handles made outside the registry (a merge source, the verify child)
  // carry no Environment and are neither counted nor resized, nor checked.
  auto* owner = static_cast<Environment*>(mdb_env_get_userctx(env));
  auto begun = [&](int rc) {
    if (rc == MDB_SUCCESS && !write && owner) out.extent_ = map_extent(env, owner->map_base());
    return rc;
  };
  if (!owner) return begun(mdb_txn_begin(env, parent, flags, &out.txn_));
  if (write && owner->wedged()) return MDB_PANIC;
  for (bool retried = false;; retried = true) {
    owner->note_begin();
    int rc = mdb_txn_begin(env, parent, flags, &out.txn_);
    if (rc == MDB_SUCCESS) {
      out.owner_ = owner;
      return begun(rc);
    }
    owner->note_end();
    if (rc != MDB_MAP_RESIZED || retried || !owner->adopt_grown_map()) return rc;
  }
}

MDB_env* Environment::exchange(MDB_env* fresh) {
  mdb_env_set_userctx(fresh, this);
  MDB_env* old = std::exchange(env_, fresh);
  locate_map();
  return old;
}

uint64_t Environment::map_size() const {
  MDB_envinfo info;
  if (mdb_env_info(env_, &info) != MDB_SUCCESS) return 0;
  return info.me_mapsize;
}

bool Environment::set_map_size(uint64_t size, std::string_view why) {
  constexpr std::string_view kTarget = "zorlet_store::backend::lmdb";
  // The log bridge may wait for the interpreter lock, so nothing is logged
  // while the growth lock is held (a thread holding the interpreter lock may
  // be waiting for it in Txn::begin).
  std::string refusal;
  uint64_t before = 0, after = 0;
  {
    std::lock_guard lock(growth_mu_);
    before = map_size();
    if (uint64_t open = open_txns_.load(std::memory_order_acquire); open != 0) {
      refusal = std::to_string(open) + " transaction(s) of this process are open on it; the map keeps " +
                std::to_string(before) + " bytes";
    } else if (int rc = mdb_env_set_mapsize(env_, size == 0 ? 0 : std::max(size, before)); rc != MDB_SUCCESS) {
      refusal = "the map cannot change: " + lmdb_text(rc);
    }
    after = map_size();
    locate_map();  // a new size is a new mapping
    // A growth that gained nothing would have its caller retry forever.
    if (refusal.empty() && size != 0 && after <= before) refusal = "the map did not grow";
  }
  if (!refusal.empty()) {
    zorlet_core::log::warn(kTarget, std::string(why) + " in " + path_ + ", but " + refusal);
    return false;
  }
  zorlet_core::log::info(kTarget, std::string(why) + " in " + path_ + ": the map grows from " +
                                      std::to_string(before) + " to " + std::to_string(after) + " bytes");
  return true;
}

bool Environment::adopt_grown_map() { return set_map_size(0, "the data file was grown by another process"); }

bool Environment::grow_map() {
  // Doubling keeps the number of growths of a long load logarithmic. The
  // size is read again under the growth lock, so two threads that met a full
  // map together grow it twice at most, never shrink it.
  return set_map_size(map_size() * 2, "the map is full");
}

Result<MDB_env*> open_handle(const std::string& path, const EnvSettings& settings, std::string_view context) {
  MDB_env* raw = nullptr;
  int rc = mdb_env_create(&raw);
  if (rc == MDB_SUCCESS) guard_environment(raw);
  if (rc == MDB_SUCCESS) rc = mdb_env_set_mapsize(raw, settings.map_size);
  if (rc == MDB_SUCCESS && settings.max_readers) rc = mdb_env_set_maxreaders(raw, settings.max_readers);
  if (rc == MDB_SUCCESS) rc = mdb_env_set_maxdbs(raw, settings.max_dbs);
  if (rc == MDB_SUCCESS) rc = mdb_env_open(raw, path.c_str(), settings.flags, 0600);
  if (rc != MDB_SUCCESS) {
    if (raw) mdb_env_close(raw);
    return fail_lmdb(context, rc);
  }
  return raw;
}

Result<EnvPtr> open_environment(const std::string& path, const EnvSettings& settings, std::string_view context) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::string key = directory_key(path);
  if (auto it = r.entries.find(key); it != r.entries.end()) {
    if (it->second.closing)
      return zorlet_core::errors::fail(context, "database is in a closing phase, you can't open it at the same time");
    if (auto shared = it->second.env.lock()) {
      if (!it->second.settings.shareable_with(settings))
        return zorlet_core::errors::fail(context, "an environment is already opened with different options");
      return shared;
    }
    r.entries.erase(it);
  }

  long page = sysconf(_SC_PAGESIZE);
  if (page > 0 && settings.map_size % static_cast<uint64_t>(page) != 0)
    return zorlet_core::errors::fail(context, "map size (" + std::to_string(settings.map_size) +
                                                  ") must be a multiple of the system page size (" +
                                                  std::to_string(page) + ")");
  if (auto checked = check_store_files(path, settings.flags, context); !checked)
    return zorlet_core::errors::fail(checked.error());
  if (auto checked = check_data_file(path, settings.flags, context); !checked)
    return zorlet_core::errors::fail(checked.error());
  auto raw = open_handle(path, settings, context);
  // A read-only open without write access: LMDB's read-only mode, and then
  // also without the lock file.
  for (unsigned fallback : {unsigned{MDB_RDONLY}, unsigned{MDB_RDONLY | MDB_NOLOCK}}) {
    if (raw || settings.kind != OpenKind::ReadOnly || !lacks_write_access(raw.error().code())) break;
    EnvSettings reduced = settings;
    reduced.flags |= fallback;
    if (reduced.flags == settings.flags) continue;
    if (const std::string lock = store_files(path, settings.flags).lock;
        (fallback & MDB_NOLOCK) && lock_file_in_use(lock))
      return zorlet_core::errors::fail(
          context, "no write access to " + lock + ", which another process holds: this process cannot take part "
                   "in the store's locking, so it cannot read safely while that process has the store open; open "
                   "it where " + lock + " may be written, or once no other process has it open");
    raw = open_handle(path, reduced, context);
  }
  if (!raw) return zorlet_core::errors::fail(raw.error());
  EnvPtr env(new Environment(*raw, path, key));
  r.entries[key] = RegistryEntry{env, settings, false};
  return env;
}

}  // namespace zorlet_store::backend::lmdb
