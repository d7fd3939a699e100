/*
 * Commits batches of claim summaries, each in a write transaction of its own, either on the
 * calling thread or on one writer thread. `submit` puts a batch in a single waiting slot and gets
 * back the batch written last for reuse. `run` empties the slot, writes with the mutex released,
 * then records the first error or exception and keeps the batch as the spare. `status_` and
 * `fault_` are shared under `mu_`; once either is set, no further batch is written. `finish` waits
 * for the slot to empty and the write to end, then reports the first failure.
 */
#include "backend/lmdb/summary_writer.h"

#include <system_error>

#include "backend/lmdb/codec.h"

namespace zorlet_store::backend::lmdb {

using zorlet_core::errors::fail;

namespace {

constexpr const char* kCommitContext = "commit summaries";

// Appends a summary; a key already present (a table written before) takes
// the ordinary put.
Result<void> put_summary(Cursor& cur, uint64_t seq, std::string_view summary) {
  auto key = codec::seq_key(seq);
  // MDB_APPEND refuses a key not past the table's last one with MDB_KEYEXIST; the plain put then
  // overwrites that key or inserts it in order.
  int rc = cur.put(codec::view(key), summary, MDB_APPEND);
  if (rc == MDB_KEYEXIST) rc = cur.put(codec::view(key), summary);
  if (rc != MDB_SUCCESS) return fail_lmdb("put claim_summaries", rc);
  return {};
}

}  // namespace

Result<void> write_summary_batch(MDB_env* env, MDB_dbi dbi, const SummaryBatch& batch, const char* commit_ctx) {
  Txn txn;
  if (int rc = Txn::begin(env, true, txn); rc != MDB_SUCCESS) return fail_lmdb("begin_write", rc);
  {
    // Closed before the commit, which would otherwise free it under us.
    Cursor cur;
    if (int rc = Cursor::open(txn, dbi, cur); rc != MDB_SUCCESS) return fail_lmdb("put claim_summaries", rc);
    if (auto r = batch.for_each([&](uint64_t seq, std::string_view s) { return put_summary(cur, seq, s); }); !r)
      return r;
  }
  if (int rc = txn.commit(); rc != MDB_SUCCESS) return fail_lmdb(commit_ctx, rc);
  return {};
}

SummaryWriter::SummaryWriter(MDB_env* env, MDB_dbi dbi, bool threaded) : env_(env), dbi_(dbi) {
  if (!threaded) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: submit writes on the calling thread.
  }
}

SummaryWriter::~SummaryWriter() {
  // Without a thread nothing can be waiting, so there is nothing to join.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

Result<void> SummaryWriter::submit(SummaryBatch& batch) {
  if (batch.empty()) {
    std::lock_guard lock(mu_);
    return outcome();
  }
  if (!thread_.joinable()) {
    // After a failure `status_` keeps that error, and later batches are cleared unwritten.
    if (status_) status_ = write_summary_batch(env_, dbi_, batch, kCommitContext);
    batch.clear();
    return status_;
  }
  std::unique_lock lock(mu_);
  // Only one batch may wait: this blocks until the thread has taken the previous one.
  changed_.wait(lock, [&] { return !waiting_; });
  if (auto r = outcome(); !r) {
    batch.clear();
    return r;
  }
  waiting_ = std::move(batch);
  // The batch written last comes back to be filled again, its buffers
  // already grown.
  batch = std::move(spare_);
  batch.clear();
  lock.unlock();
  changed_.notify_all();
  return {};
}

Result<void> SummaryWriter::finish() {
  std::unique_lock lock(mu_);
  // `writing_` matters too, since the slot empties before that batch's commit ends.
  changed_.wait(lock, [&] { return !waiting_ && !writing_; });
  return outcome();
}

void SummaryWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return waiting_ || closing_; });
    // `closing_` alone does not end the loop: a batch still waiting is written first, so the
    // destructor's join waits for it.
    if (!waiting_) return;
    SummaryBatch batch = std::move(*waiting_);
    waiting_.reset();
    writing_ = true;
    // Read under the lock: once a failure is recorded, batches are still taken and recycled but
    // not written.
    const bool failed = !status_ || fault_;
    lock.unlock();
    // Wakes a `submit` blocked on the slot while this batch is written.
    changed_.notify_all();  // room for the next batch
    Result<void> r;
    std::exception_ptr fault;
    if (!failed) {
      try {
        r = write_summary_batch(env_, dbi_, batch, kCommitContext);
      } catch (...) {
        fault = std::current_exception();
      }
    }
    lock.lock();
    // Only the first error is kept; later ones are dropped.
    if (!r && status_) status_ = std::move(r);
    if (fault && !fault_) fault_ = fault;
    spare_ = std::move(batch);
    writing_ = false;
    changed_.notify_all();
  }
}

Result<void> SummaryWriter::outcome() {
  if (fault_) std::rethrow_exception(fault_);
  return status_;
}

}  // namespace zorlet_store::backend::lmdb
