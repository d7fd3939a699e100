// Writing the counter rebuild's claim summaries beside its counting.
//
// A batch of summaries is put and committed in a write transaction of its
// own, and the commit spends most of its time waiting for the disk to take
// the batch's pages: about a quarter of a rebuild at a million claims when
// the calling thread waits for it. A writer thread puts and commits each
// batch while the calling thread and the read helpers go on with the next,
// so that wait passes beside the counting instead of before it.
//
// Batches are committed one at a time, in the order handed over, so the
// table grows in seq order as before. At most one batch waits while another
// is written, which bounds the memory to two batches besides the one being
// filled. Where no thread can be started, each batch is written on the
// calling thread when it is handed over.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backend/lmdb/env.h"
#include "zorlet_core/errors.h"

namespace zorlet_store::backend::lmdb {

// Encoded summaries in seq order, their bytes in one buffer.
class SummaryBatch {
 public:
  void add(uint64_t seq, std::string_view summary) {
    entries_.push_back({seq, static_cast<uint32_t>(summary.size())});
    bytes_.append(summary);
  }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  void clear() {
    entries_.clear();
    bytes_.clear();
  }

  // Calls `visit(seq, summary)` for each summary in order until it fails.
  template <class Visit>
  Result<void> for_each(Visit&& visit) const {
    size_t at = 0;
    for (const auto& [seq, length] : entries_) {
      if (auto r = visit(seq, std::string_view(bytes_).substr(at, length)); !r) return r;
      at += length;
    }
    return {};
  }

 private:
  std::vector<std::pair<uint64_t, uint32_t>> entries_;  // seq and length; a summary is far below 4 GiB
  std::string bytes_;
};

// Puts `batch` into `dbi` in a write transaction of its own and commits it;
// `commit_ctx` names a failed commit. A key already present is overwritten.
Result<void> write_summary_batch(MDB_env* env, MDB_dbi dbi, const SummaryBatch& batch, const char* commit_ctx);

class SummaryWriter {
 public:
  // Without `threaded` (a thread budget of 1), or when no thread can be
  // started, each batch is committed on the calling thread as it is submitted.
  SummaryWriter(MDB_env* env, MDB_dbi dbi, bool threaded = true);
  // Waits for the batches handed over and stops the thread; failures not
  // collected by `finish` are dropped.
  ~SummaryWriter();
  SummaryWriter(const SummaryWriter&) = delete;
  SummaryWriter& operator=(const SummaryWriter&) = delete;

  // Takes `batch`'s summaries to be committed and leaves it empty (an empty
  // batch is not written). Waits while an earlier batch is still waiting.
  // Answers the first failure of any batch so far; after one, nothing more
  // is written.
  Result<void> submit(SummaryBatch& batch);

  // Waits until every batch handed over is committed; the first failure.
  Result<void> finish();

 private:
  void run();
  // The first failure; the caller holds mu_. An exception thrown on the
  // thread is thrown again here.
  Result<void> outcome();

  MDB_env* env_;
  MDB_dbi dbi_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<SummaryBatch> waiting_;  // handed over, not yet taken by the thread
  SummaryBatch spare_;                   // the batch written last, to be filled again
  bool writing_ = false;                 // the thread holds a batch
  bool closing_ = false;
  Result<void> status_;
  std::exception_ptr fault_;
  std::thread thread_;  // declared last: started once the members it reads exist
};

}  // namespace zorlet_store::backend::lmdb
