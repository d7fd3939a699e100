// Assembling a store from stores: the call around the passes. It checks the
// paths, builds the new store in a directory beside `path` whose name starts
// with a dot, and renames it into place only once it is complete and closed,
// so `path` never holds half a store. A failure, or a stop asked by the
// progress receiver, removes the directory being built.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include "backend/lmdb/assemble_passes.h"
#include "backend/lmdb/lmdb_backend.h"
#include "zorlet_core/log.h"

namespace zorlet_store::backend::lmdb {

using zorlet_core::errors::fail;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

// Room for the result: twice the sources' data files and a GiB, in whole
// GiB. The map is address space only; the file grows with what is written.
uint64_t map_for(const std::vector<std::string>& sources) {
  uint64_t bytes = kGiB;
  for (const std::string& s : sources) {
    struct stat st;
    if (::stat((s + "/data.mdb").c_str(), &st) == 0) bytes += 2 * static_cast<uint64_t>(st.st_size);
  }
  return (bytes + kGiB - 1) / kGiB * kGiB;
}

bool is_store_dir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && fs::is_regular_file(fs::path(path) / "data.mdb", ec);
}

// The same directory under two spellings is one.
bool same_directory(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// A directory for the new store beside `path`: ".NAME.assembling-PID-N".
std::string building_name(fs::path path) {
  static std::atomic<uint64_t> counter{0};
  if (path.filename().empty()) path = path.parent_path();  // "dir/" names "dir"
  fs::path parent = path.parent_path();
  std::string name = "." + path.filename().string() + ".assembling-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1));
  return (parent.empty() ? fs::path(name) : parent / name).string();
}

// Removes a directory when the call leaves without keeping it.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

Result<void> check_target(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  if (!fs::is_directory(path, ec))
    return fail(ZorletError::provenance("assemble: " + path + " exists and is not a store directory"));
  if (!is_store_dir(path)) {
    if (!fs::is_empty(path, ec))
      return fail(ZorletError::provenance("assemble: " + path + " is a directory that holds other files"));
    return {};
  }
  auto existing = LmdbBackend::open_read_only(path);
  if (!existing) return fail(existing.error());
  if ((*existing)->count_claims() > 0)
    return fail(ZorletError::provenance("assemble: " + path + " already holds a store with claims"));
  auto empty = holds_nothing(**existing);
  if (!empty) return fail(empty.error());
  if (!*empty)
    return fail(ZorletError::provenance("assemble: " + path + " already holds a store that is not empty"));
  return {};
}

Result<void> check_sources(const std::string& path, const std::vector<std::string>& sources) {
  for (size_t i = 0; i < sources.size(); ++i) {
    if (!is_store_dir(sources[i]))
      return fail(ZorletError::not_found("assemble: source is not a store: " + sources[i], ENOENT));
    if (same_directory(sources[i], path))
      return fail(ZorletError::provenance("assemble: source is the store being made: " + sources[i]));
    for (size_t j = 0; j < i; ++j)
      if (same_directory(sources[i], sources[j]))
        return fail(ZorletError::provenance("assemble: source given twice: " + sources[i]));
  }
  return {};
}

// Puts the finished directory `built` in place of `path` (absent, an empty
// directory or an empty store).
Result<void> put_in_place(const std::string& built, const std::string& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    const std::string old = built + ".old";
    fs::rename(path, old, ec);
    if (ec) return fail("assemble: move aside " + path, ec.message());
    fs::rename(built, path, ec);
    if (ec) {
      std::error_code back;
      fs::rename(old, path, back);
      return fail("assemble: rename into " + path, ec.message());
    }
    fs::remove_all(old, ec);
    return {};
  }
  fs::rename(built, path, ec);
  if (ec) return fail("assemble: rename into " + path, ec.message());
  return {};
}

}  // namespace

Result<bool> holds_nothing(LmdbBackend& target) {
  Txn txn;
  if (int rc = Txn::begin(target.env(), false, txn); rc != MDB_SUCCESS) return fail_lmdb("begin_read", rc);
  for (const DatabaseDef& db : kDatabases) {
    if (db.handle == &Dbs::meta_blobs) continue;
    auto n = txn.entries(target.dbs().*db.handle);
    if (!n) return fail_lmdb("stat", MDB_CORRUPTED);
    if (*n > 0) return false;
  }
  return true;
}

Result<void> empty_tables(LmdbBackend& target) {
  Txn txn;
  if (int rc = Txn::begin(target.env(), true, txn); rc != MDB_SUCCESS) return fail_lmdb("begin_write", rc);
  for (const DatabaseDef& db : kDatabases)
    if (db.handle != &Dbs::meta_blobs)
      if (int rc = mdb_drop(txn.get(), target.dbs().*db.handle, 0); rc != MDB_SUCCESS) return fail_lmdb("clear", rc);
  if (int rc = txn.commit(); rc != MDB_SUCCESS) return fail_lmdb("commit", rc);
  return {};
}

Result<std::optional<uint64_t>> assemble_into(LmdbBackend& target, const std::vector<std::string>& sources,
                                              WriteReport& report, progress::Progress* progress, bool merge_log) {
  // Every write below appends; a map grown beforehand never fills midway.
  Environment& env = target.environment();
  for (const uint64_t want = map_for(sources); env.map_size() < want;)
    if (!env.grow_map()) break;
  Assembler assembler(target, report, progress, merge_log);
  auto opened = assembler.open(sources);
  if (!opened) return fail(opened.error());
  if (!*opened) return std::optional<uint64_t>();
  return assembler.run();
}

Result<uint64_t> assemble_store(const std::string& path, const std::vector<std::string>& sources,
                                progress::Progress* progress) {
  if (auto r = check_sources(path, sources); !r) return fail(r.error());
  if (auto r = check_target(path); !r) return fail(r.error());
  RemoveOnExit building{building_name(fs::path(path))};
  uint64_t claims = 0;
  {
    auto opened = LmdbBackend::open(building.path, std::max<uint64_t>(map_for(sources), 10 * kGiB));
    if (!opened) return fail(opened.error());
    LmdbBackend& b = **opened;
    WriteReport report("assemble");
    auto copied = assemble_into(b, sources, report, progress, false);
    if (!copied) return fail(copied.error());
    if (*copied) {
      claims = **copied;
    } else {
      // A source the copy cannot take: the write path, source by source, into
      // the same (still empty) store.
      for (const std::string& source : sources) {
        auto merged = b.merge_through_write_path(source, report, progress);
        if (!merged) return fail(merged.error());
        claims += *merged;
      }
    }
    report.log();
    if (auto r = b.close(); !r) return fail(r.error());
  }
  if (auto r = put_in_place(building.path, path); !r) return fail(r.error());
  building.path.clear();
  zorlet_core::log::info(kLogTarget, "assemble: " + std::to_string(claims) + " claims from " +
                                         std::to_string(sources.size()) + " stores into " + path);
  return claims;
}

}  // namespace zorlet_store::backend::lmdb
