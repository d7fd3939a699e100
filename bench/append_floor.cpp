// The assembly's floor: the same entries appended from memory with LMDB's append path, and
// nothing else (no reading of sources, no merge, no renumbering, no counting).
//
//   append_floor STORE DEST_DIR
//
// Reads every entry of the 24 databases of STORE into memory, then writes them into a fresh
// environment at DEST_DIR, database by database in key order, with MDB_APPEND (MDB_APPENDDUP
// for duplicate-sorted databases), committing every 96 MiB of keys and values as the assembly
// does, with the same environment flags (synchronous commits). Only the writing is timed.
//
// Output: one JSON object on standard output: {"entries", "bytes", "seconds"}.
#include <lmdb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Db {
  const char* name;
  bool dup;
};
constexpr Db kDbs[] = {
    {"claims", false},          {"claim_id_idx", false},      {"entities", false},
    {"meta_blobs", false},      {"status_overrides", false},  {"pred_type_counts", false},
    {"src_type_counts", false}, {"entity_type_counts", false}, {"pred_id_counts", false},
    {"claim_summaries", false}, {"entity_pred_counts", false}, {"entity_src_counts", false},
    {"pred_pair_counts", false}, {"content_id_idx", true},     {"entity_claims_idx", true},
    {"adjacency_idx", true},    {"timestamp_idx", true},      {"source_idx", true},
    {"predicate_idx", true},    {"namespace_idx", true},      {"project_idx", true},
    {"entity_type_idx", true},  {"text_idx", true},           {"causal_adj", true},
};
constexpr size_t kCommitBytes = size_t{96} << 20;

void check(int rc, const char* what) {
  if (rc == MDB_SUCCESS) return;
  std::fprintf(stderr, "append_floor: %s: %s\n", what, mdb_strerror(rc));
  std::exit(1);
}

MDB_env* open_env(const char* dir, unsigned flags, size_t map) {
  MDB_env* env;
  check(mdb_env_create(&env), "env_create");
  check(mdb_env_set_maxdbs(env, 32), "set_maxdbs");
  check(mdb_env_set_mapsize(env, map), "set_mapsize");
  check(mdb_env_open(env, dir, flags, 0600), "env_open");
  return env;
}

// One database's entries, packed: key and value bytes back to back, with their lengths.
struct Table {
  std::string bytes;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: append_floor STORE DEST_DIR\n");
    return 2;
  }
  std::vector<Table> tables(std::size(kDbs));
  {
    MDB_env* src = open_env(argv[1], MDB_RDONLY, size_t{64} << 30);
    MDB_txn* txn;
    check(mdb_txn_begin(src, nullptr, MDB_RDONLY, &txn), "begin read");
    for (size_t i = 0; i < std::size(kDbs); ++i) {
      MDB_dbi dbi;
      if (mdb_dbi_open(txn, kDbs[i].name, 0, &dbi) != MDB_SUCCESS) continue;
      MDB_cursor* cur;
      check(mdb_cursor_open(txn, dbi, &cur), "cursor");
      MDB_val k, v;
      for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == MDB_SUCCESS; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
        tables[i].bytes.append(static_cast<const char*>(k.mv_data), k.mv_size);
        tables[i].bytes.append(static_cast<const char*>(v.mv_data), v.mv_size);
        tables[i].sizes.emplace_back(static_cast<uint32_t>(k.mv_size), static_cast<uint32_t>(v.mv_size));
      }
      mdb_cursor_close(cur);
    }
    mdb_txn_abort(txn);
    mdb_env_close(src);
  }

  MDB_env* env = open_env(argv[2], MDB_NOTLS, size_t{64} << 30);
  uint64_t entries = 0, bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < std::size(kDbs); ++i) {
    MDB_txn* txn;
    MDB_dbi dbi;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
    check(mdb_dbi_open(txn, kDbs[i].name, MDB_CREATE | (kDbs[i].dup ? MDB_DUPSORT : 0), &dbi), "dbi_open");
    MDB_cursor* cur;
    check(mdb_cursor_open(txn, dbi, &cur), "cursor");
    size_t at = 0, pending = 0;
    for (const auto& [ks, vs] : tables[i].sizes) {
      MDB_val k{ks, tables[i].bytes.data() + at}, v{vs, tables[i].bytes.data() + at + ks};
      at += ks + vs;
      check(mdb_cursor_put(cur, &k, &v, kDbs[i].dup ? MDB_APPENDDUP : MDB_APPEND), kDbs[i].name);
      pending += ks + vs + 16;
      ++entries;
      bytes += ks + vs;
      if (pending >= kCommitBytes) {
        check(mdb_txn_commit(txn), "commit");
        check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
        check(mdb_cursor_open(txn, dbi, &cur), "cursor");
        pending = 0;
      }
    }
    check(mdb_txn_commit(txn), "commit");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  mdb_env_close(env);
  std::printf("{\"entries\": %llu, \"bytes\": %llu, \"seconds\": %.4f}\n", static_cast<unsigned long long>(entries),
              static_cast<unsigned long long>(bytes), seconds);
  return 0;
}
