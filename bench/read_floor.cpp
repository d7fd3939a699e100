// The read path's floor: the loop behind `claims_for`, with no Python. For each asked
// entity group it walks `entity_claims_idx` (one dup run per member, each claim once),
// reads every claim from `claims` under its seq and inflates it; built with
// ZORLET_FLOOR_DECODE it reads each claim as the store does for the dicts of its Python
// layer: the store's own codec inflates the value, keeps the record for the call and
// reads it in place (codec::view_claim). Whatever the store's method spends
// beyond this figure is the cost of its Python objects and its call overhead.
//
//   read_floor claims_for STORE_DIR GROUPS_FILE MIN_SECONDS MIN_CALLS STEADY_PASSES
//   read_floor serve STORE_DIR GROUPS_FILE MIN_SECONDS MIN_CALLS
//   read_floor pages STORE_DIR
//
// GROUPS_FILE: one call per line, the (already normalised) member ids of the asked
// entity's alias group separated by tabs. A pass sweeps all lines, and is repeated
// whole until it has covered MIN_SECONDS or MIN_CALLS; the first pass of the process
// is reported apart from the STEADY_PASSES that follow. One read transaction per call,
// as the store begins one per call. `serve` runs one pass per line read from standard
// input and answers each with a line [seconds, calls, claims], so that a harness can
// alternate the floor's passes with the store's.
//
// `pages` opens the environment read-only (run it on a closed store, or the figures move
// under it) and reports the page size, the pages the map has handed out (last page
// number + 1), the pages on LMDB's free list, the live pages (handed out, less the free
// ones and the two meta pages) and, for reference, the pages `mdb_stat` counts in the
// trees of the databases: those leave out the sub-trees of keys with many duplicates,
// which LMDB accounts for inside each key's own record.
//
// Output: one JSON object on standard output.
#include <lmdb.h>
#include <zstd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#ifdef ZORLET_FLOOR_DECODE
#include "backend/lmdb/codec.h"
#endif

namespace {

[[noreturn]] void die(const char* what, int rc) {
  std::fprintf(stderr, "read_floor: %s: %s\n", what, mdb_strerror(rc));
  std::exit(1);
}

void check(int rc, const char* what) {
  if (rc != MDB_SUCCESS) die(what, rc);
}

struct Env {
  MDB_env* env = nullptr;
  Env(const char* dir) {
    check(mdb_env_create(&env), "env_create");
    check(mdb_env_set_maxdbs(env, 64), "set_maxdbs");
    check(mdb_env_set_maxreaders(env, 512), "set_maxreaders");
    check(mdb_env_open(env, dir, MDB_RDONLY, 0600), "env_open");
  }
  ~Env() { mdb_env_close(env); }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
};

struct ReadTxn {
  MDB_txn* txn = nullptr;
  explicit ReadTxn(MDB_env* env) { check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "txn_begin"); }
  ~ReadTxn() { mdb_txn_abort(txn); }
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;
};

struct Cursor {
  MDB_cursor* cur = nullptr;
  Cursor(MDB_txn* txn, MDB_dbi dbi) { check(mdb_cursor_open(txn, dbi, &cur), "cursor_open"); }
  ~Cursor() { mdb_cursor_close(cur); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
};

struct Dctx {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ~Dctx() { ZSTD_freeDCtx(ctx); }
  Dctx() = default;
  Dctx(const Dctx&) = delete;
  Dctx& operator=(const Dctx&) = delete;
};

MDB_val val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

uint64_t read_be64(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

std::vector<std::vector<std::string>> read_groups(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "read_floor: cannot read %s\n", path);
    std::exit(1);
  }
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> g;
    size_t start = 0;
    for (size_t i = 0; i <= line.size(); ++i)
      if (i == line.size() || line[i] == '\t') {
        if (i > start) g.push_back(line.substr(start, i - start));
        start = i + 1;
      }
    if (!g.empty()) out.push_back(std::move(g));
  }
  return out;
}

struct Reader {
  MDB_env* env;
  MDB_dbi entity_claims = 0, claims = 0;
  Dctx dctx;
  std::string record;  // inflated claim, reused across claims
  uint64_t decoded_bytes = 0;
#ifdef ZORLET_FLOOR_DECODE
  zorlet_store::backend::ByteArena kept;  // the records of one call, as the store keeps them
#endif

  explicit Reader(MDB_env* e) : env(e) {
    // Handles opened in a transaction are kept by the environment only once it commits.
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "txn_begin");
    int rc = mdb_dbi_open(txn, "entity_claims_idx", 0, &entity_claims);
    if (rc == MDB_SUCCESS) rc = mdb_dbi_open(txn, "claims", 0, &claims);
    if (rc != MDB_SUCCESS) {
      mdb_txn_abort(txn);
      die("open databases", rc);
    }
    check(mdb_txn_commit(txn), "commit");
  }

  // One claim's value: 0x01 zstd frame | 0x00 raw record | untagged record.
  void consume(std::string_view value) {
#ifdef ZORLET_FLOOR_DECODE
    auto claim = zorlet_store::backend::lmdb::codec::view_claim(value, kept);
    if (!claim) {
      std::fprintf(stderr, "read_floor: decode: %s\n", claim.error().display().c_str());
      std::exit(1);
    }
    decoded_bytes += claim->claim_id.size();
#else
    std::string_view rec = value;
    if (!value.empty() && value[0] == '\x01') {
      const auto body = value.substr(1);
      const unsigned long long size = ZSTD_getFrameContentSize(body.data(), body.size());
      if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
        std::fprintf(stderr, "read_floor: claim frame without a content size\n");
        std::exit(1);
      }
      record.resize(size);
      const size_t n = ZSTD_decompressDCtx(dctx.ctx, record.data(), record.size(), body.data(), body.size());
      if (ZSTD_isError(n)) {
        std::fprintf(stderr, "read_floor: %s\n", ZSTD_getErrorName(n));
        std::exit(1);
      }
      rec = std::string_view(record.data(), n);
    } else if (!value.empty() && value[0] == '\x00') {
      rec = value.substr(1);
    }
    decoded_bytes += rec.size();
#endif
  }

  // The claims of one group, each once; returns how many.
  uint64_t claims_for(const std::vector<std::string>& group) {
    ReadTxn t(env);
#ifdef ZORLET_FLOOR_DECODE
    kept = {};
#endif
    std::vector<uint64_t> seqs;
    std::unordered_set<uint64_t> seen;
    for (const std::string& id : group) {
      Cursor c(t.txn, entity_claims);
      MDB_val k = val(id), v;
      for (int rc = mdb_cursor_get(c.cur, &k, &v, MDB_SET_KEY); rc == MDB_SUCCESS;
           rc = mdb_cursor_get(c.cur, &k, &v, MDB_NEXT_DUP)) {
        if (v.mv_size < 8) continue;
        const uint64_t seq = read_be64(v.mv_data);
        if (group.size() == 1 || seen.insert(seq).second) seqs.push_back(seq);
      }
    }
    uint64_t n = 0;
    for (uint64_t seq : seqs) {
      unsigned char key[8];
      for (int i = 7; i >= 0; --i, seq >>= 8) key[i] = static_cast<unsigned char>(seq & 0xff);
      MDB_val k{8, key}, v;
      if (mdb_get(t.txn, claims, &k, &v) != MDB_SUCCESS) continue;
      consume(std::string_view(static_cast<const char*>(v.mv_data), v.mv_size));
      ++n;
    }
    return n;
  }
};

struct Pass {
  double seconds = 0;
  uint64_t calls = 0, claims = 0;
};

#ifdef ZORLET_FLOOR_DECODE
constexpr const char* kWork = "walk, read, zstd, decode";
#else
constexpr const char* kWork = "walk, read, zstd";
#endif

std::vector<std::vector<std::string>> load_groups(const char* path) {
  auto groups = read_groups(path);
  if (groups.empty()) {
    std::fprintf(stderr, "read_floor: no entity groups in %s\n", path);
    std::exit(1);
  }
  return groups;
}

// Whole sweeps of `groups` until `min_seconds` or `min_calls` is reached.
Pass run_pass(Reader& r, const std::vector<std::vector<std::string>>& groups, double min_seconds,
              uint64_t min_calls) {
  Pass p;
  const auto t0 = std::chrono::steady_clock::now();
  do {
    for (const auto& g : groups) p.claims += r.claims_for(g), ++p.calls;
    p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  } while (p.seconds < min_seconds && p.calls < min_calls);
  return p;
}

int serve(const char* dir, const char* groups_path, double min_seconds, uint64_t min_calls) {
  const auto groups = load_groups(groups_path);
  Env e(dir);
  Reader r(e.env);
  std::printf("{\"work\": \"%s\"}\n", kWork);
  std::fflush(stdout);
  for (int c; (c = std::getchar()) != EOF;) {
    if (c != '\n') continue;
    const Pass p = run_pass(r, groups, min_seconds, min_calls);
    std::printf("[%.6f, %llu, %llu]\n", p.seconds, static_cast<unsigned long long>(p.calls),
                static_cast<unsigned long long>(p.claims));
    std::fflush(stdout);
  }
  return 0;
}

int claims_for(const char* dir, const char* groups_path, double min_seconds, uint64_t min_calls, int passes) {
  const auto groups = load_groups(groups_path);
  Env e(dir);
  Reader r(e.env);
  const Pass first = run_pass(r, groups, min_seconds, min_calls);
  std::string steady;
  for (int i = 0; i < passes; ++i) {
    const Pass p = run_pass(r, groups, min_seconds, min_calls);
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s[%.6f, %llu, %llu]", i ? ", " : "", p.seconds,
                  static_cast<unsigned long long>(p.calls), static_cast<unsigned long long>(p.claims));
    steady += buf;
  }
  std::printf("{\"work\": \"%s\", \"first\": [%.6f, %llu, %llu], \"steady\": [%s], \"check\": %llu}\n", kWork,
              first.seconds, static_cast<unsigned long long>(first.calls),
              static_cast<unsigned long long>(first.claims), steady.c_str(),
              static_cast<unsigned long long>(r.decoded_bytes));
  return 0;
}

uint64_t tree_pages(const MDB_stat& s) { return s.ms_branch_pages + s.ms_leaf_pages + s.ms_overflow_pages; }

int pages(const char* dir) {
  Env e(dir);
  MDB_envinfo info;
  MDB_stat env_stat;
  check(mdb_env_info(e.env, &info), "env_info");
  check(mdb_env_stat(e.env, &env_stat), "env_stat");
  ReadTxn t(e.env);
  // Named databases are the keys of the main database.
  uint64_t trees = tree_pages(env_stat), databases = 0;
  {
    MDB_dbi main_dbi;
    check(mdb_dbi_open(t.txn, nullptr, 0, &main_dbi), "open main");
    Cursor c(t.txn, main_dbi);
    MDB_val k, v;
    for (int rc = mdb_cursor_get(c.cur, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(c.cur, &k, &v, MDB_NEXT)) {
      std::string name(static_cast<const char*>(k.mv_data), k.mv_size);
      MDB_dbi dbi;
      check(mdb_dbi_open(t.txn, name.c_str(), 0, &dbi), "open database");
      MDB_stat s;
      check(mdb_stat(t.txn, dbi, &s), "stat");
      trees += tree_pages(s), ++databases;
    }
  }
  // The free list (database 0): each record is a page-number list whose first word is
  // its length.
  uint64_t free_pages = 0;
  {
    MDB_stat s;
    check(mdb_stat(t.txn, 0, &s), "stat free list");
    trees += tree_pages(s);
    Cursor c(t.txn, 0);
    MDB_val k, v;
    for (int rc = mdb_cursor_get(c.cur, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(c.cur, &k, &v, MDB_NEXT)) {
      size_t count = 0;
      if (v.mv_size >= sizeof count) std::memcpy(&count, v.mv_data, sizeof count);
      free_pages += count;
    }
  }
  const uint64_t handed_out = info.me_last_pgno + 1;
  const uint64_t live = handed_out > free_pages + 2 ? handed_out - free_pages - 2 : 0;
  std::printf("{\"page_size\": %u, \"map_pages\": %llu, \"live_pages\": %llu, \"free_pages\": %llu, "
              "\"tree_pages\": %llu, \"databases\": %llu, \"map_size\": %llu}\n",
              env_stat.ms_psize, static_cast<unsigned long long>(handed_out), static_cast<unsigned long long>(live),
              static_cast<unsigned long long>(free_pages), static_cast<unsigned long long>(trees),
              static_cast<unsigned long long>(databases), static_cast<unsigned long long>(info.me_mapsize));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (argc == 7 && cmd == "claims_for")
    return claims_for(argv[2], argv[3], std::strtod(argv[4], nullptr), std::strtoull(argv[5], nullptr, 10),
                      std::atoi(argv[6]));
  if (argc == 6 && cmd == "serve")
    return serve(argv[2], argv[3], std::strtod(argv[4], nullptr), std::strtoull(argv[5], nullptr, 10));
  if (argc == 3 && cmd == "pages") return pages(argv[2]);
  std::fprintf(stderr, "usage: read_floor claims_for STORE_DIR GROUPS_FILE MIN_SECONDS MIN_CALLS STEADY_PASSES\n"
                       "       read_floor serve STORE_DIR GROUPS_FILE MIN_SECONDS MIN_CALLS\n"
                       "       read_floor pages STORE_DIR\n");
  return 2;
}
