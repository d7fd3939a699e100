// The read path's floor: the loops behind four claim lookups, with no Python. Each call
// walks the lookup's index for the seqs of its claims, then reads every claim from
// `claims` under its seq and inflates it; built with ZORLET_FLOOR_DECODE it reads each
// claim as the store does for the dicts of its Python layer: the store's own codec
// inflates the value, keeps the record for the call and reads it in place
// (codec::view_claim). Whatever the store's method spends beyond this figure is the cost
// of its Python objects and its call overhead.
//
//   claims_for           one dup run of `entity_claims_idx` per member of the asked
//                        entity's alias group, each claim once
//   claims_by_source_id  the dup run of `source_idx` under the source id
//   claims_in_range      `timestamp_idx` from MIN_TS to MAX_TS; its keys are i64
//                        big-endian two's complement, so the negative part of a range
//                        is a key run of its own, walked first
//   get_claim            `claim_id_idx` under the claim id, then `status_overrides`
//                        under it too (a stored override replaces the record's status)
//   claims_for_summaries, claims_by_source_id_summaries, claims_in_range_summaries
//                        the same walks, each claim's summary read from `claim_summaries`
//                        under its seq instead of the claim (the floor of a stream of
//                        summary columns): decoded in place with the store's codec
//                        (codec::view_summary) when built to decode, else only touched
//
// The store's other per-claim steps read nothing from the map: its visibility rule and
// tombstone overlay look in what it holds in memory since the open (the namespace filter,
// the tombstoned claim ids read from `status_overrides` then), both empty in the store
// measured here; a lookup reads `status_overrides` only in `get_claim`.
//
//   read_floor LOOKUP STORE_DIR INPUTS_FILE MIN_SECONDS MIN_CALLS STEADY_PASSES
//   read_floor serve LOOKUP STORE_DIR INPUTS_FILE MIN_SECONDS MIN_CALLS
//   read_floor pages STORE_DIR
//
// INPUTS_FILE: one call per line, its arguments separated by tabs: the (already
// normalised) member ids of the asked entity's alias group (claims_for), the source id
// (claims_by_source_id), MIN_TS and MAX_TS (claims_in_range), or the claim id
// (get_claim). A pass sweeps all lines, and is repeated whole until it has covered
// MIN_SECONDS or MIN_CALLS; the first pass of the process is reported apart from the
// STEADY_PASSES that follow. One read transaction per call, as the store begins one per
// call. `serve` runs one pass per line read from standard input and answers each with a
// line [seconds, calls, claims], so that a harness can alternate the floor's passes with
// the store's.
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

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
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

// u64 big-endian: the key of `claims`, and of `timestamp_idx` for a timestamp's two's
// complement bits.
struct Key8 {
  unsigned char bytes[8];
  explicit Key8(uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) bytes[i] = static_cast<unsigned char>(v & 0xff);
  }
  MDB_val val() { return MDB_val{8, bytes}; }
  std::string_view view() const { return std::string_view(reinterpret_cast<const char*>(bytes), 8); }
};

std::string_view view_of(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

// The lines of `path`, each split at its tabs (empty fields dropped).
std::vector<std::vector<std::string>> read_lines(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "read_floor: cannot read %s\n", path);
    std::exit(1);
  }
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t i = 0; i <= line.size(); ++i)
      if (i == line.size() || line[i] == '\t') {
        if (i > start) fields.push_back(line.substr(start, i - start));
        start = i + 1;
      }
    if (!fields.empty()) out.push_back(std::move(fields));
  }
  return out;
}

struct Reader {
  MDB_env* env;
  MDB_dbi claims = 0, entity_claims = 0, source = 0, timestamp = 0, claim_id = 0, status_overrides = 0,
          summaries = 0;
  bool read_summaries = false;  // read each claim's summary instead of the claim
  Dctx dctx;
  std::vector<uint64_t> seqs;  // the claims of one call, in the order they are read
  std::string record;          // inflated claim, reused across claims
  uint64_t decoded_bytes = 0;
#ifdef ZORLET_FLOOR_DECODE
  zorlet_store::backend::ByteArena kept;  // the records of one call, as the store keeps them
#endif

  explicit Reader(MDB_env* e) : env(e) {
    // Handles opened in a transaction are kept by the environment only once it commits.
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "txn_begin");
    const std::pair<const char*, MDB_dbi*> dbs[] = {
        {"claims", &claims},         {"entity_claims_idx", &entity_claims}, {"source_idx", &source},
        {"timestamp_idx", &timestamp}, {"claim_id_idx", &claim_id},          {"status_overrides", &status_overrides},
        {"claim_summaries", &summaries}};
    for (const auto& [name, dbi] : dbs)
      if (int rc = mdb_dbi_open(txn, name, 0, dbi); rc != MDB_SUCCESS) {
        mdb_txn_abort(txn);
        die(name, rc);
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

  // One claim's summary: claim_id namespace subject_id subject_type object_id
  // object_type predicate_id source_id confidence:f64.
  void consume_summary(std::string_view value) {
#ifdef ZORLET_FLOOR_DECODE
    zorlet_store::backend::ClaimView view;
    if (!zorlet_store::backend::lmdb::codec::view_summary(value, view)) {
      std::fprintf(stderr, "read_floor: summary does not decode\n");
      std::exit(1);
    }
    decoded_bytes += view.claim_id.size();
#else
    decoded_bytes += static_cast<unsigned char>(value.empty() ? 0 : value[value.size() - 1]);
#endif
  }

  // The seqs stored under `key` in a duplicate-sorted index, passed to `keep`.
  template <class Keep>
  void dup_run(MDB_txn* txn, MDB_dbi dbi, std::string_view key, Keep&& keep) {
    Cursor c(txn, dbi);
    MDB_val k = val(key), v;
    for (int rc = mdb_cursor_get(c.cur, &k, &v, MDB_SET_KEY); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(c.cur, &k, &v, MDB_NEXT_DUP))
      if (v.mv_size >= 8) keep(read_be64(v.mv_data));
  }

  // The index walk of each lookup: the seqs of one call's claims.
  void entity_seqs(MDB_txn* txn, const std::vector<std::string>& group) {
    if (group.size() == 1) return dup_run(txn, entity_claims, group[0], [&](uint64_t s) { seqs.push_back(s); });
    std::unordered_set<uint64_t> seen;
    for (const std::string& id : group)
      dup_run(txn, entity_claims, id, [&](uint64_t s) {
        if (seen.insert(s).second) seqs.push_back(s);
      });
  }

  void source_seqs(MDB_txn* txn, const std::string& source_id) {
    dup_run(txn, source, source_id, [&](uint64_t s) { seqs.push_back(s); });
  }

  void claim_seq(MDB_txn* txn, const std::string& id) {
    MDB_val k = val(id), v;
    if (mdb_get(txn, claim_id, &k, &v) == MDB_SUCCESS && v.mv_size >= 8) seqs.push_back(read_be64(v.mv_data));
    k = val(id);
    if (mdb_get(txn, status_overrides, &k, &v) == MDB_SUCCESS) decoded_bytes += v.mv_size;
  }

  void range_seqs(MDB_txn* txn, int64_t min_ts, int64_t max_ts) {
    if (min_ts > max_ts) return;
    Cursor c(txn, timestamp);
    auto run = [&](int64_t lo, int64_t hi) {
      Key8 lo_key(static_cast<uint64_t>(lo)), hi_key(static_cast<uint64_t>(hi));
      MDB_val k = lo_key.val(), v;
      for (int rc = mdb_cursor_get(c.cur, &k, &v, MDB_SET_RANGE); rc == MDB_SUCCESS && view_of(k) <= hi_key.view();
           rc = mdb_cursor_get(c.cur, &k, &v, MDB_NEXT))
        if (v.mv_size >= 8) seqs.push_back(read_be64(v.mv_data));
    };
    if (min_ts < 0) run(min_ts, std::min<int64_t>(max_ts, -1));
    if (max_ts >= 0) run(std::max<int64_t>(min_ts, 0), max_ts);
  }

  // One call in its own read transaction: `walk` lists the seqs, then each claim is
  // read and consumed; returns how many were.
  template <class Walk>
  uint64_t call(Walk&& walk) {
    ReadTxn t(env);
#ifdef ZORLET_FLOOR_DECODE
    kept = {};
#endif
    seqs.clear();
    walk(t.txn);
    uint64_t n = 0;
    for (uint64_t seq : seqs) {
      Key8 key(seq);
      MDB_val k = key.val(), v;
      if (mdb_get(t.txn, read_summaries ? summaries : claims, &k, &v) != MDB_SUCCESS) continue;
      if (read_summaries) consume_summary(view_of(v));
      else consume(view_of(v));
      ++n;
    }
    return n;
  }
};

// One line of INPUTS_FILE, bound to its lookup's walk.
using Call = std::function<uint64_t(Reader&)>;

int64_t parse_ts(const std::string& s) {
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (end == s.c_str() || *end != '\0') {
    std::fprintf(stderr, "read_floor: not a timestamp: %s\n", s.c_str());
    std::exit(1);
  }
  return v;
}

// The lookups: their name, the fields of an input line (0: one or more), and how a
// line becomes a call.
struct Lookup {
  const char* name;
  size_t fields;
  Call (*bind)(std::vector<std::string> line);
};

const Lookup kLookups[] = {
    {"claims_for", 0,
     [](std::vector<std::string> group) -> Call {
       return [group = std::move(group)](Reader& r) { return r.call([&](MDB_txn* t) { r.entity_seqs(t, group); }); };
     }},
    {"claims_by_source_id", 1,
     [](std::vector<std::string> line) -> Call {
       return [id = std::move(line[0])](Reader& r) { return r.call([&](MDB_txn* t) { r.source_seqs(t, id); }); };
     }},
    {"claims_in_range", 2,
     [](std::vector<std::string> line) -> Call {
       const int64_t lo = parse_ts(line[0]), hi = parse_ts(line[1]);
       return [lo, hi](Reader& r) { return r.call([&](MDB_txn* t) { r.range_seqs(t, lo, hi); }); };
     }},
    {"get_claim", 1,
     [](std::vector<std::string> line) -> Call {
       return [id = std::move(line[0])](Reader& r) { return r.call([&](MDB_txn* t) { r.claim_seq(t, id); }); };
     }},
};

constexpr std::string_view kSummariesSuffix = "_summaries";

// A lookup by name; NAME_summaries is NAME reading summaries (`summaries` set).
const Lookup* lookup_named(std::string_view name, bool* summaries = nullptr) {
  const bool suffixed = name.size() > kSummariesSuffix.size() &&
                        name.substr(name.size() - kSummariesSuffix.size()) == kSummariesSuffix &&
                        name.substr(0, 9) != "get_claim";
  if (summaries) *summaries = suffixed;
  if (suffixed) name.remove_suffix(kSummariesSuffix.size());
  for (const Lookup& l : kLookups)
    if (name == l.name) return &l;
  return nullptr;
}

std::vector<Call> load_calls(const Lookup& lookup, const char* path) {
  std::vector<Call> calls;
  for (auto& line : read_lines(path)) {
    if (lookup.fields != 0 && line.size() != lookup.fields) {
      std::fprintf(stderr, "read_floor: %s takes %zu field(s) per line, not %zu\n", lookup.name, lookup.fields,
                   line.size());
      std::exit(1);
    }
    calls.push_back(lookup.bind(std::move(line)));
  }
  if (calls.empty()) {
    std::fprintf(stderr, "read_floor: no %s inputs in %s\n", lookup.name, path);
    std::exit(1);
  }
  return calls;
}

struct Pass {
  double seconds = 0;
  uint64_t calls = 0, claims = 0;
};

#ifdef ZORLET_FLOOR_DECODE
constexpr const char* kWork = "walk, read, zstd, decode";
constexpr const char* kSummaryWork = "walk, read summary, decode";
#else
constexpr const char* kWork = "walk, read, zstd";
constexpr const char* kSummaryWork = "walk, read summary";
#endif

// Whole sweeps of `calls` until `min_seconds` or `min_calls` is reached.
Pass run_pass(Reader& r, const std::vector<Call>& calls, double min_seconds, uint64_t min_calls) {
  Pass p;
  const auto t0 = std::chrono::steady_clock::now();
  do {
    for (const Call& c : calls) p.claims += c(r), ++p.calls;
    p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  } while (p.seconds < min_seconds && p.calls < min_calls);
  return p;
}

int serve(const Lookup& lookup, bool summaries, const char* dir, const char* inputs, double min_seconds,
          uint64_t min_calls) {
  const auto calls = load_calls(lookup, inputs);
  Env e(dir);
  Reader r(e.env);
  r.read_summaries = summaries;
  std::printf("{\"work\": \"%s\"}\n", summaries ? kSummaryWork : kWork);
  std::fflush(stdout);
  for (int c; (c = std::getchar()) != EOF;) {
    if (c != '\n') continue;
    const Pass p = run_pass(r, calls, min_seconds, min_calls);
    std::printf("[%.6f, %llu, %llu]\n", p.seconds, static_cast<unsigned long long>(p.calls),
                static_cast<unsigned long long>(p.claims));
    std::fflush(stdout);
  }
  return 0;
}

int timed(const Lookup& lookup, bool summaries, const char* dir, const char* inputs, double min_seconds,
          uint64_t min_calls, int passes) {
  const auto calls = load_calls(lookup, inputs);
  Env e(dir);
  Reader r(e.env);
  r.read_summaries = summaries;
  const Pass first = run_pass(r, calls, min_seconds, min_calls);
  std::string steady;
  for (int i = 0; i < passes; ++i) {
    const Pass p = run_pass(r, calls, min_seconds, min_calls);
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s[%.6f, %llu, %llu]", i ? ", " : "", p.seconds,
                  static_cast<unsigned long long>(p.calls), static_cast<unsigned long long>(p.claims));
    steady += buf;
  }
  std::printf("{\"lookup\": \"%s\", \"work\": \"%s\", \"first\": [%.6f, %llu, %llu], \"steady\": [%s], "
              "\"check\": %llu}\n",
              lookup.name, summaries ? kSummaryWork : kWork, first.seconds, static_cast<unsigned long long>(first.calls),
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
  if (argc == 3 && cmd == "pages") return pages(argv[2]);
  bool summaries = false;
  if (argc == 7 && cmd == "serve")
    if (const Lookup* l = lookup_named(argv[2], &summaries))
      return serve(*l, summaries, argv[3], argv[4], std::strtod(argv[5], nullptr),
                   std::strtoull(argv[6], nullptr, 10));
  if (argc == 7)
    if (const Lookup* l = lookup_named(cmd, &summaries))
      return timed(*l, summaries, argv[2], argv[3], std::strtod(argv[4], nullptr),
                   std::strtoull(argv[5], nullptr, 10), std::atoi(argv[6]));
  std::fprintf(stderr, "usage: read_floor LOOKUP STORE_DIR INPUTS_FILE MIN_SECONDS MIN_CALLS STEADY_PASSES\n"
                       "       read_floor serve LOOKUP STORE_DIR INPUTS_FILE MIN_SECONDS MIN_CALLS\n"
                       "       read_floor pages STORE_DIR\n"
                       "LOOKUP: claims_for | claims_by_source_id | claims_in_range | get_claim, or one of the\n"
                       "        first three with _summaries\n");
  return 2;
}
