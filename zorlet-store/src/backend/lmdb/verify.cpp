// The damage check: one read-only walk over every database, run in a child.
//
// Each database is checked by the entry layout `kDatabases` (schema.h) gives
// it, and walked in the order of `kWalkOrder` below ("=>" duplicate-sorted;
// seq is u64 big-endian, text is 1..511 bytes):
//
//   claims              seq   -> claim value that decodes; its claim id is
//                                indexed under this seq in claim_id_idx (claims
//                                whose entries the key rule left out are counted)
//   claim_id_idx        text  -> seq of a stored claim
//   claim_summaries     seq   -> summary record that decodes, of a stored claim
//   entities            text  -> entity record that decodes
//   meta_blobs          "next_seq" -> u64le, "schema_version" -> u32le,
//                       "aliases" / "metadata" -> records that decode;
//                       "key_order_load" (a load's marker) is a problem,
//                       reported before the walk
//   status_overrides    text  -> one status code
//   plain counters      text  -> u64be   (pred_type, src_type, entity_type, pred_id, entity_pred)
//   confidence counters text  -> u64le f64le   (entity_src, pred_pair)
//   claim indexes       key   => seq of a stored claim (timestamp_idx: 8-byte key)
//   entity indexes      text  => text   (adjacency_idx, causal_adj, entity_type_idx, text_idx)
//
// A claim index entry (or status override) whose claim is gone but whose seq
// is below the store's next_seq is what purge_source leaves behind on
// purpose: it is counted, not reported. One pointing at or beyond next_seq
// points at a claim that was never written, which is damage.
#include "backend/lmdb/verify.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backend/lmdb/codec.h"
#include "backend/lmdb/schema.h"
#include "zorlet_core/json.h"
#include "zorlet_core/log.h"

namespace zorlet_store::backend::lmdb {

namespace {

using Layout = EntryLayout;

// Walk order: claims first, so that every later check can ask whether a
// sequence number holds a claim, and meta_blobs next for the store's
// next_seq; then the other layouts in this rank, each in the order of
// `kDatabases`.
constexpr int walk_rank(Layout layout) {
  switch (layout) {
    case Layout::ClaimRecord: return 0;
    case Layout::MetaBlobs: return 1;
    case Layout::ClaimIdIndex: return 2;
    case Layout::Summary: return 3;
    case Layout::EntityRecord: return 4;
    case Layout::StatusCode: return 5;
    case Layout::PlainCounter:
    case Layout::ConfCounter: return 6;
    case Layout::ClaimIndex:
    case Layout::TimestampIndex: return 7;
    case Layout::EntityIndex: return 8;
  }
  return 9;
}

// The positions in `kDatabases` in walk order (a stable sort by rank).
constexpr auto kWalkOrder = [] {
  std::array<size_t, std::size(kDatabases)> order{};
  for (size_t i = 0; i < order.size(); ++i) {
    size_t j = i;
    for (; j > 0 && walk_rank(kDatabases[order[j - 1]].layout) > walk_rank(kDatabases[i].layout); --j)
      order[j] = order[j - 1];
    order[j] = i;
  }
  return order;
}();
static_assert(kDatabases[kWalkOrder[0]].layout == Layout::ClaimRecord, "claims are walked first");

using Database = DatabaseDef;

constexpr uint8_t kMaxStatusCode = 6;  // ClaimStatus::Disputed
constexpr size_t kShownKeyBytes = 60;

// A key as a problem text shows it: quoted text, cut; or hex when it is not UTF-8.
std::string shown(std::string_view key) {
  if (codec::valid_utf8(key)) {
    std::string_view cut = codec::cut_utf8(key, kShownKeyBytes);
    return "\"" + std::string(cut) + (cut.size() < key.size() ? "...\"" : "\"");
  }
  static const char* kHex = "0123456789abcdef";
  std::string out = "0x";
  for (size_t i = 0; i < key.size() && i < kShownKeyBytes / 2; ++i) {
    out.push_back(kHex[static_cast<unsigned char>(key[i]) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(key[i]) & 15]);
  }
  return key.size() > kShownKeyBytes / 2 ? out + "..." : out;
}

std::string shown_seq(std::string_view key) {
  auto seq = codec::read_seq(key);
  return key.size() == 8 && seq ? "seq " + std::to_string(*seq) : "key " + shown(key);
}

bool text_key(std::string_view k) { return key_fits(k); }

class Walker {
 public:
  explicit Walker(VerifyReport& report) : report_(report) {}

  void problem(std::string text) {
    if (report_.problems.size() < kMaxVerifyProblems) report_.problems.push_back(std::move(text));
    else ++more_;
  }

  void finish() {
    if (more_) report_.problems.push_back("... and " + std::to_string(more_) + " more problems");
  }

  // Checks every entry of one database; false when LMDB stopped the walk.
  bool walk(const Txn& txn, MDB_dbi dbi, const Database& db) {
    Cursor cur;
    if (int rc = Cursor::open(txn, dbi, cur); rc != MDB_SUCCESS) {
      problem(std::string(db.name) + ": cannot be read: " + lmdb_text(rc));
      return false;
    }
    uint64_t entries = 0;
    std::string_view k, v;
    int rc = cur.get(MDB_FIRST, k, v);
    for (; rc == MDB_SUCCESS; rc = cur.get(MDB_NEXT, k, v)) {
      ++entries;
      check(txn, db, k, v);
    }
    if (rc != MDB_NOTFOUND)
      problem(std::string(db.name) + ": walk stopped after " + std::to_string(entries) + " entries: " + lmdb_text(rc));
    report_.checked.emplace_back(db.name, entries);
    return rc == MDB_NOTFOUND;
  }

  void set_next_seq(uint64_t next) { next_seq_ = std::max(next_seq_, next); }
  void set_claim_id_idx(MDB_dbi dbi) { claim_id_idx_ = dbi; }

 private:
  bool stored(uint64_t seq) const { return std::binary_search(claim_seqs_.begin(), claim_seqs_.end(), seq); }

  // A claim index value: the seq of a stored claim, or a purge leftover.
  void check_claim_ref(const Database& db, const std::string& where, std::string_view value) {
    auto seq = codec::read_seq(value);
    if (value.size() != 8 || !seq) {
      problem(std::string(db.name) + ": " + where + ": value of " + std::to_string(value.size()) +
              " bytes, expected an 8-byte seq");
      return;
    }
    if (stored(*seq)) return;
    if (*seq < next_seq_) {
      ++report_.purged_leftovers;
      return;
    }
    problem(std::string(db.name) + ": " + where + ": points at seq " + std::to_string(*seq) +
            ", which holds no claim and was never written (next seq " + std::to_string(next_seq_) + ")");
  }

  void check(const Txn& txn, const Database& db, std::string_view k, std::string_view v) {
    const std::string name = db.name;
    switch (db.layout) {
      case Layout::ClaimRecord: {
        auto seq = codec::read_seq(k);
        if (k.size() != 8 || !seq) return problem(name + ": " + shown_seq(k) + ": key is not an 8-byte seq");
        auto claim = codec::decompress_claim(v);
        if (!claim) return problem(name + ": " + shown_seq(k) + ": record does not decode: " + claim.error().display());
        claim_seqs_.push_back(*seq);  // keys come in ascending order
        if (leaves_out_entries(*claim)) ++report_.partly_indexed_claims;
        set_next_seq(*seq + 1);
        std::string_view indexed;
        int rc = key_fits(claim->claim_id) ? txn.get(claim_id_idx_, claim->claim_id, indexed) : MDB_NOTFOUND;
        if (rc != MDB_SUCCESS || codec::read_seq(indexed) != seq)
          problem(name + ": " + shown_seq(k) + ": claim id " + shown(claim->claim_id) +
                  " is not indexed under this seq in claim_id_idx");
        return;
      }
      case Layout::ClaimIdIndex: {
        if (!text_key(k)) return problem(name + ": key " + shown(k) + ": not a 1..511-byte key");
        auto seq = codec::read_seq(v);
        if (v.size() != 8 || !seq) return problem(name + ": key " + shown(k) + ": value is not an 8-byte seq");
        if (!stored(*seq)) problem(name + ": key " + shown(k) + ": points at seq " + std::to_string(*seq) + ", which holds no claim");
        return;
      }
      case Layout::Summary: {
        auto seq = codec::read_seq(k);
        if (k.size() != 8 || !seq) return problem(name + ": " + shown_seq(k) + ": key is not an 8-byte seq");
        auto summary = codec::decode_summary(v);
        if (!summary) return problem(name + ": " + shown_seq(k) + ": record does not decode: " + summary.error());
        if (!stored(*seq)) problem(name + ": " + shown_seq(k) + ": summary of a claim that is not stored");
        return;
      }
      case Layout::EntityRecord: {
        if (!text_key(k)) return problem(name + ": key " + shown(k) + ": not a 1..511-byte key");
        auto entity = codec::decode_entity(v);
        if (!entity) problem(name + ": key " + shown(k) + ": record does not decode: " + entity.error());
        return;
      }
      case Layout::MetaBlobs: {
        auto wrong = [&](std::string what) { problem(name + ": key " + shown(k) + ": " + what); };
        if (k == kMetaNextSeq) {
          if (v.size() != 8) return wrong("value of " + std::to_string(v.size()) + " bytes, expected 8");
          uint64_t next = 0;
          std::memcpy(&next, v.data(), 8);  // little-endian host
          set_next_seq(next);
        } else if (k == kMetaSchema) {
          if (v.size() != 4) wrong("value of " + std::to_string(v.size()) + " bytes, expected 4");
        } else if (k == kMetaAliases) {
          if (auto d = codec::decode_aliases(v); !d) wrong("record does not decode: " + d.error());
        } else if (k == kMetaMetadata) {
          if (auto d = codec::decode_metadata(v); !d) wrong("record does not decode: " + d.error());
        }  // kMetaKeyOrderLoad is reported before the walk
        return;
      }
      case Layout::StatusCode: {
        if (!text_key(k)) return problem(name + ": key " + shown(k) + ": not a 1..511-byte key");
        if (v.size() != 1 || static_cast<uint8_t>(v[0]) > kMaxStatusCode)
          return problem(name + ": key " + shown(k) + ": value is not a status code");
        std::string_view seq;
        if (txn.get(claim_id_idx_, k, seq) != MDB_SUCCESS) ++report_.purged_leftovers;
        return;
      }
      case Layout::PlainCounter:
      case Layout::ConfCounter: {
        size_t want = db.layout == Layout::PlainCounter ? 8 : 16;
        if (!text_key(k)) return problem(name + ": key " + shown(k) + ": not a 1..511-byte key");
        if (v.size() != want)
          problem(name + ": key " + shown(k) + ": value of " + std::to_string(v.size()) + " bytes, expected " +
                  std::to_string(want));
        return;
      }
      case Layout::ClaimIndex:
        if (!text_key(k)) return problem(name + ": key " + shown(k) + ": not a 1..511-byte key");
        return check_claim_ref(db, "key " + shown(k), v);
      case Layout::TimestampIndex:
        if (k.size() != 8) return problem(name + ": key " + shown(k) + ": not an 8-byte timestamp");
        return check_claim_ref(db, "timestamp key", v);
      case Layout::EntityIndex:
        if (!text_key(k)) return problem(name + ": key " + shown(k) + ": not a 1..511-byte key");
        if (!text_key(v)) problem(name + ": key " + shown(k) + ": value " + shown(v) + " is not a 1..511-byte id");
        return;
    }
  }

  VerifyReport& report_;
  uint64_t more_ = 0;
  uint64_t next_seq_ = 0;
  MDB_dbi claim_id_idx_ = 0;
  std::vector<uint64_t> claim_seqs_;
};

uint64_t read_only_map_size(uint64_t file_size) {
  constexpr uint64_t kGiB = 1073741824ull;
  uint64_t want = file_size + file_size / 2;
  return std::max(kGiB, (want + kGiB - 1) / kGiB * kGiB);
}

// "SIGSEGV" for 11; the number when the system has no name for it.
std::string signal_name(int sig) {
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(sig);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

VerifyReport verify_walk(const std::string& path, const WalkProgress& walked) {
  VerifyReport report;
  Walker walker(report);
  auto extent = read_data_file_extent(path + "/data.mdb");
  if (!extent) {
    walker.problem("data.mdb: " + extent.error().display());
    return report;
  }
  EnvSettings settings{OpenKind::ReadOnly, read_only_map_size(extent->file_size), 0, 32, MDB_RDONLY};
  auto env = open_environment(path, settings, "open");
  if (!env) {
    walker.problem(env.error().display());
    return report;
  }
  // Each database is opened in a read transaction of its own: a failed open
  // (a damaged main page) puts its transaction in the error state, and the
  // other databases are still worth walking.
  MDB_dbi dbis[std::size(kDatabases)] = {};
  bool present[std::size(kDatabases)] = {};
  for (size_t i : kWalkOrder) {
    Txn open_txn;
    int rc = Txn::begin((*env)->get(), false, open_txn);
    if (rc == MDB_SUCCESS) rc = mdb_dbi_open(open_txn.get(), kDatabases[i].name, 0, &dbis[i]);
    if (rc == MDB_SUCCESS) rc = open_txn.commit();  // the handle stays valid for the walk
    present[i] = rc == MDB_SUCCESS;
    if (!present[i]) walker.problem(std::string(kDatabases[i].name) + ": cannot be opened: " + lmdb_text(rc));
    if (present[i] && kDatabases[i].layout == Layout::ClaimIdIndex) walker.set_claim_id_idx(dbis[i]);
  }
  Txn txn;
  if (int rc = Txn::begin((*env)->get(), false, txn); rc != MDB_SUCCESS) {
    walker.problem("begin read: " + lmdb_text(rc));
    walker.finish();
    return report;
  }
  // First, ahead of what it explains (claims without their indexes).
  constexpr size_t kMeta = db_index("meta_blobs");
  std::string_view marker;
  if (present[kMeta] && txn.get(dbis[kMeta], kMetaKeyOrderLoad, marker) == MDB_SUCCESS)
    walker.problem("meta_blobs: key key_order_load: a load into the empty store is under way or was interrupted: "
                   "its claims may lack their indexes (a writable open drops them)");
  uint64_t total = 0, done = 0;
  for (size_t i = 0; i < std::size(kDatabases); ++i)
    if (present[i]) total += txn.entries(dbis[i]).value_or(0);
  for (size_t i : kWalkOrder) {
    const size_t walked_before = report.checked.size();
    const bool whole = !present[i] || walker.walk(txn, dbis[i], kDatabases[i]);
    if (walked && report.checked.size() > walked_before) {
      done += report.checked.back().second;
      walked(done, std::max(done, total));
    }
    if (whole) continue;
    // A walk that LMDB stopped leaves the transaction in its error state;
    // the next database is read in a fresh one.
    if (int rc = Txn::begin((*env)->get(), false, txn); rc != MDB_SUCCESS) {
      walker.problem("begin read: " + lmdb_text(rc));
      break;
    }
  }
  walker.finish();
  return report;
}

VerifyReport verify_in_child(const std::string& path, progress::Progress* progress) {
  VerifyReport report;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    report.problems.push_back(std::string("could not start the walk: pipe: ") + std::strerror(errno));
    return report;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    report.problems.push_back(std::string("could not start the walk: fork: ") + std::strerror(err));
    return report;
  }
  if (pid == 0) {
    // The child: the fork handler of env.cpp has made every inherited
    // environment unusable here, so the walk opens its own. It must not touch
    // the host's state (a log sink may call into an interpreter that was not
    // prepared for this fork), and it leaves with _exit, running no exit handlers.
    zorlet_core::log::set_sink(nullptr);
    ::close(fds[0]);
    int status = 2;
    try {
      // "P done total\n" per database walked, then "R" and the report.
      WalkProgress walked;
      if (progress)
        walked = [&](uint64_t done, uint64_t total) {
          write_all(fds[1], "P " + std::to_string(done) + " " + std::to_string(total) + "\n");
        };
      VerifyReport walk = verify_walk(path, walked);
      status = write_all(fds[1], "R" + verify_report_to_json(walk)) ? 0 : 3;
    } catch (...) {
      status = 4;
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  std::string out;
  char buf[65536];
  bool stopped = false;
  size_t framed = 0;  // bytes of `out` taken as progress lines
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    size_t eol;
    while (framed < out.size() && out[framed] == 'P' && (eol = out.find('\n', framed)) != std::string::npos) {
      unsigned long long done = 0, total = 0;
      std::sscanf(out.c_str() + framed, "P %llu %llu", &done, &total);
      framed = eol + 1;
      if (!stopped && !progress->report(done, total)) {
        stopped = true;
        ::kill(pid, SIGKILL);
      }
    }
  }
  ::close(fds[0]);
  out.erase(0, framed);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (stopped) {
    report.problems.push_back("the walk was stopped by its progress callback");
    return report;
  }
  if (WIFSIGNALED(status)) {
    report.problems.push_back("the walk died from " + signal_name(WTERMSIG(status)) +
                              " while reading the store: its pages are damaged");
    return report;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    report.problems.push_back("the walk ended with exit status " + std::to_string(WEXITSTATUS(status)));
    return report;
  }
  if (out.empty() || out[0] != 'R') {
    report.problems.push_back("the walk's report is unreadable: it does not start with its mark");
    return report;
  }
  auto parsed = verify_report_from_json(std::string_view(out).substr(1));
  if (!parsed) {
    report.problems.push_back("the walk's report is unreadable: " + parsed.error().display());
    return report;
  }
  return std::move(*parsed);
}

std::string verify_report_to_json(const VerifyReport& report) {
  zorlet_core::json::Json doc = zorlet_core::json::Json::object();
  doc["problems"] = report.problems;
  doc["checked"] = zorlet_core::json::Json::array();
  for (const auto& [name, entries] : report.checked) doc["checked"].push_back({name, entries});
  doc["purged_leftovers"] = report.purged_leftovers;
  doc["partly_indexed_claims"] = report.partly_indexed_claims;
  return zorlet_core::json::to_text(doc);
}

Result<VerifyReport> verify_report_from_json(std::string_view text) {
  auto doc = zorlet_core::json::parse(text);
  if (!doc) return zorlet_core::errors::fail("verify report", doc.error());
  try {
    VerifyReport report;
    report.problems = doc->at("problems").get<std::vector<std::string>>();
    for (const auto& item : doc->at("checked"))
      report.checked.emplace_back(item.at(0).get<std::string>(), item.at(1).get<uint64_t>());
    report.purged_leftovers = doc->at("purged_leftovers").get<uint64_t>();
    report.partly_indexed_claims = doc->at("partly_indexed_claims").get<uint64_t>();
    return report;
  } catch (const zorlet_core::json::Json::exception& e) {
    return zorlet_core::errors::fail("verify report", e.what());
  }
}

}  // namespace zorlet_store::backend::lmdb
