// Reading stored claims on helper threads while the calling thread takes
// them in sequence order: inflating and skimming a claim costs more than
// what the counter rebuild and the assembly of stores do with it, and claims
// are independent. Taking them stays on one thread, so every confidence sum
// is added in the same order as before.
#pragma once

#include <array>
#include <atomic>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "backend/lmdb/codec.h"
#include "zorlet_core/errors.h"

namespace zorlet_store::backend::lmdb {

using zorlet_core::errors::Result;

// The texts of one claim that a reader keeps: its counter fields and its
// encoded summary.
enum ClaimText : uint8_t { kPredicateType, kPredicateId, kSourceType, kSubject, kObject, kSource, kSummary, kTexts };

// ---- Reading claims on several threads, counting them on one ----
//
// Inflating and skimming a claim costs more than counting it, and claims are
// independent, so helper threads read runs of claims while the calling
// thread counts the runs in sequence order (reading runs itself whenever the
// next one is not ready). Counting stays on one thread, so every sum is
// added in the same order as before.

struct StoredClaim {
  uint64_t seq;
  std::string_view value;  // in the map; valid while the scan's read transaction is
};

using ClaimTexts = std::array<std::string_view, kTexts>;

// A run of claims read: their texts copied into one buffer, since the
// inflated record they are skimmed from is reused by the next claim. A few
// of these are reused for all the runs of a scan.
struct ReadRun {
  struct Claim {
    uint64_t seq;
    std::string_view value;               // the stored value read
    double confidence;
    size_t at;                            // first text in `text`
    std::array<uint32_t, kTexts> length;  // a record is at most 256 MiB, so a text fits
    bool decoded;                         // false: the value does not decode (no texts)
    bool as_written;                      // the value is as this build writes it (codec.h)
  };

  std::string text;
  std::vector<Claim> claims;
  std::exception_ptr fault;
  std::atomic<size_t> ready{0};  // 1 + the number of the run it holds, once read

  ClaimTexts texts_of(const Claim& c) const {
    ClaimTexts out;
    size_t at = c.at;
    for (size_t i = 0; i < kTexts; ++i) {
      out[i] = std::string_view(text).substr(at, c.length[i]);
      at += c.length[i];
    }
    return out;
  }
};

constexpr size_t kRunClaims = 1024;
// Runs read ahead of the counting at most: what bounds the memory of a scan.
constexpr size_t kRunsAhead = 8;

// Reads `stored` into `run`; an undecodable claim is listed without texts.
inline void read_run(std::span<const StoredClaim> stored, ReadRun& run) {
  run.text.clear();
  run.claims.clear();
  run.fault = nullptr;
  run.claims.reserve(stored.size());
  for (const StoredClaim& s : stored) {
    bool as_written = false;
    auto f = codec::counter_fields(s.value, as_written);
    if (!f) {
      run.claims.push_back({s.seq, s.value, 0.0, run.text.size(), {}, false, false});
      continue;
    }
    ReadRun::Claim c{s.seq, s.value, f->confidence, run.text.size(), {}, true, as_written};
    const std::string_view parts[kSummary] = {f->predicate_type, f->predicate_id, f->source_type,
                                              f->subject_id,     f->object_id,    f->source_id};
    for (size_t i = 0; i < kSummary; ++i) {
      c.length[i] = static_cast<uint32_t>(parts[i].size());
      run.text.append(parts[i]);
    }
    c.length[kSummary] = static_cast<uint32_t>(codec::append_summary(run.text, *f));
    run.claims.push_back(c);
  }
}

// Helper threads beside the calling one: one fewer than the store's thread
// budget (threads.h), at most three, and none for a scan too small to share.
inline unsigned helper_threads(size_t claims, unsigned threads) {
  if (claims < 4 * kRunClaims) return 0;
  return std::min(std::max(threads, 1u) - 1, 3u);
}

// Reads `stored` in runs on up to `helpers` extra threads and hands each run
// to `count` on the calling thread, in order. Stops at the first failure of
// `count`, which it returns.
//
// Run i is read into slot i % kRunsAhead, and only once run i - kRunsAhead
// has been counted, so a slot is never read into while it is counted. The
// calling thread reads runs itself while the one it waits for is not ready.
template <class Count>
Result<void> read_in_order(std::span<const StoredClaim> stored, unsigned helpers, Count&& count) {
  const size_t runs = (stored.size() + kRunClaims - 1) / kRunClaims;
  std::array<ReadRun, kRunsAhead> slot;
  std::atomic<size_t> next{0};     // the next run to read
  std::atomic<size_t> counted{0};  // runs counted so far
  std::atomic<bool> stopping{false};
  auto read = [&](size_t i) {
    ReadRun& r = slot[i % kRunsAhead];
    try {
      read_run(stored.subspan(i * kRunClaims, std::min(kRunClaims, stored.size() - i * kRunClaims)), r);
    } catch (...) {
      r.fault = std::current_exception();
    }
    r.ready.store(i + 1, std::memory_order_release);
    r.ready.notify_all();
  };
  auto help = [&] {
    for (;;) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= runs) break;
      for (size_t c = counted.load(std::memory_order_acquire); i >= c + kRunsAhead && !stopping;
           c = counted.load(std::memory_order_acquire))
        counted.wait(c, std::memory_order_acquire);
      if (stopping) break;
      read(i);
    }
    codec::release_claim_buffer();
  };
  // The helpers are released and joined before the slots go, on every path
  // out, a throwing `count` included.
  std::vector<std::jthread> pool;
  auto stop = [&] {
    stopping = true;
    next.store(runs, std::memory_order_relaxed);
    counted.fetch_add(runs + kRunsAhead, std::memory_order_release);
    counted.notify_all();
    pool.clear();
    codec::release_claim_buffer();
  };
  struct StopOnExit {
    decltype(stop)& run;
    ~StopOnExit() { run(); }
  } stop_on_exit{stop};
  for (unsigned h = 0; h < helpers; ++h) {
    try {
      pool.emplace_back(help);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the calling thread reads what they do not
    }
  }
  Result<void> status;
  for (size_t i = 0; i < runs && status; ++i) {
    ReadRun& r = slot[i % kRunsAhead];
    for (size_t seen = r.ready.load(std::memory_order_acquire); seen != i + 1;
         seen = r.ready.load(std::memory_order_acquire)) {
      size_t j = next.load(std::memory_order_relaxed);
      if (j < runs && j < i + kRunsAhead) {
        if (next.compare_exchange_weak(j, j + 1, std::memory_order_relaxed)) read(j);
        continue;
      }
      r.ready.wait(seen, std::memory_order_acquire);
    }
    if (r.fault) std::rethrow_exception(r.fault);
    for (const ReadRun::Claim& c : r.claims)
      if (status = count(c, r.texts_of(c)); !status) break;
    counted.store(i + 1, std::memory_order_release);
    counted.notify_all();
  }
  return status;
}

}  // namespace zorlet_store::backend::lmdb
