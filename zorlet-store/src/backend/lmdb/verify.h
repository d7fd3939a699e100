// Checking a store directory for damage without trusting it.
//
// The walk reads every database of the store in one read transaction and
// checks each entry against its database's layout (key and value sizes, that
// records decode, that index entries point at claims that exist). Bytes
// flipped inside a B-tree page can make LMDB itself crash, so callers run the
// walk in a child process (verify_in_child); a child that dies is a finding,
// never the caller's death.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/lmdb/env.h"
#include "progress.h"

namespace zorlet_store::backend::lmdb {

// At most this many problems are listed; the rest are counted.
inline constexpr size_t kMaxVerifyProblems = 100;

struct VerifyReport {
  std::vector<std::string> problems;  // at most kMaxVerifyProblems, then "... and N more problems"
  std::vector<std::pair<std::string, uint64_t>> checked;  // database name, entries visited
  // Index entries (and status overrides) of claims that purge_source removed:
  // left behind by design, reclaimed by compaction, not problems.
  uint64_t purged_leftovers = 0;
  // Claims stored without the index entries the key rule leaves out (an
  // object id over 490 bytes, schema.h): information, not problems.
  uint64_t partly_indexed_claims = 0;
  bool ok() const { return problems.empty(); }
};

// Told, after each database walked, the entries visited so far and the
// entries of every database the walk opened.
using WalkProgress = std::function<void(uint64_t done, uint64_t total)>;

// Walks the store in directory `path` in this process. Never writes.
VerifyReport verify_walk(const std::string& path, const WalkProgress& walked = {});

// Runs verify_walk(path) in a fork() child that shares nothing with this
// process's environments, and returns the child's report. A child that dies
// gives a report whose problems name the signal. The child sends its
// progress over the pipe before its report, and this process passes it on to
// `progress` in entries; a stop asked there ends the child at once.
VerifyReport verify_in_child(const std::string& path, progress::Progress* progress = nullptr);

// The report as JSON text (for the pipe from the child) and back.
std::string verify_report_to_json(const VerifyReport& report);
Result<VerifyReport> verify_report_from_json(std::string_view text);

}  // namespace zorlet_store::backend::lmdb
