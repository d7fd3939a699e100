// The appending writer of an assembly (assemble_writer.h): producers fill
// blocks through their streams, the writer thread writes the blocks in the
// order handed over.
#include "backend/lmdb/assemble_writer.h"

#include <cstring>
#include <system_error>

namespace zorlet_store::backend::lmdb {

using zorlet_core::errors::fail;

// ---- Stream ----

AppendWriter::Stream::~Stream() {
  // A block still being filled when its stream goes is returned to the free list without being
  // sent, so entries added since the last send or commit are never written; `mu_` is held because
  // `free_` is shared with the writer thread.
  if (!filling_) return;
  std::lock_guard lock(w_.mu_);
  w_.recycle(std::move(filling_));
}

Result<void> AppendWriter::Stream::add(MDB_dbi dbi, std::string_view key, bool key_mapped, std::string_view value,
                                       bool value_mapped, unsigned flags) {
  // Only unmapped bytes are copied into the block's arena; mapped ones are kept as pointers and
  // must stay readable until the block is written. For example, an unmapped 8-byte key with a
  // mapped 20-byte value gives `copied` = 8.
  const size_t copied = (key_mapped ? 0 : key.size()) + (value_mapped ? 0 : value.size());
  // A full block, or one whose arena cannot take the copied bytes, is sent uncommitted before a
  // fresh block is taken.
  if (filling_ && (filling_->entries.size() == kBlockEntries || filling_->arena_size - filling_->used < copied))
    if (auto r = send(false); !r) return r;
  if (!filling_) {
    // `take_block` gives an arena of at least `copied` bytes, so an entry larger than
    // `kArenaBytes` still fits in a fresh block.
    filling_ = w_.take_block(copied);
    // No block means the writer has already failed; that failure is returned instead.
    if (!filling_) {
      std::lock_guard lock(w_.mu_);
      return w_.failure();
    }
  }
  Block& b = *filling_;
  auto place = [&](std::string_view bytes, bool mapped) {
    if (mapped || bytes.empty()) return bytes.data();
    char* at = b.arena.get() + b.used;
    std::memcpy(at, bytes.data(), bytes.size());
    b.used += bytes.size();
    return static_cast<const char*>(at);
  };
  const char* k = place(key, key_mapped);
  const char* v = place(value, value_mapped);
  b.entries.push_back({k, v, key.size(), value.size(), dbi, flags});
  return {};
}

// With nothing being filled, a commit still hands over an empty block so that the commit reaches
// the writer; a plain send has nothing to do.
Result<void> AppendWriter::Stream::send(bool commit) {
  if (!filling_) {
    if (!commit) return {};
    filling_ = w_.take_block(0);
    if (!filling_) {
      std::lock_guard lock(w_.mu_);
      return w_.failure();
    }
  }
  filling_->commit = commit;
  return w_.hand_over(std::move(filling_));
}

Result<void> AppendWriter::Stream::commit() { return send(true); }

// ---- The writer ----

AppendWriter::AppendWriter(MDB_env* env, const Dbs& dbs) : env_(env), dbs_(dbs) {
  // If the thread cannot be started, `thread_` stays unjoinable and `hand_over` writes on the
  // caller's thread.
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: each block is written on the thread that hands it over.
  }
}

AppendWriter::~AppendWriter() {
  // Cancelling first drops the queued blocks and has the open transaction aborted rather than
  // committed; only then is the thread told to quit.
  cancel(ZorletError::storage("assemble", "the writer was stopped", 0));
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
}

std::string_view AppendWriter::name_of(MDB_dbi dbi) const {
  for (const DatabaseDef& db : kDatabases)
    if (dbs_.*db.handle == dbi) return db.name;
  return "a database";
}

std::unexpected<ZorletError> AppendWriter::failure() const { return std::unexpected(*failure_); }

std::unique_ptr<AppendWriter::Block> AppendWriter::take_block(size_t bytes) {
  std::unique_lock lock(mu_);
  // Producers wait here until a free block exists, a new one may be made under the `kBlocks` cap,
  // or the writer fails, so they cannot run ahead of the writer.
  changed_.wait(lock, [&] { return !free_.empty() || blocks_ < kBlocks || failure_; });
  if (failure_) return nullptr;
  std::unique_ptr<Block> block;
  if (!free_.empty()) {
    block = std::move(free_.front());
    free_.pop_front();
  } else {
    block = std::make_unique<Block>();
    block->entries.reserve(kBlockEntries);
    ++blocks_;
  }
  lock.unlock();
  // A request for 10 bytes still gets `kArenaBytes`; a larger request gets its own size.
  const size_t want = std::max(bytes, kArenaBytes);
  if (block->arena_size < want) {
    block->arena = std::make_unique<char[]>(want);
    block->arena_size = want;
  }
  return block;
}

void AppendWriter::recycle(std::unique_ptr<Block> block) {
  block->entries.clear();
  block->used = 0;
  block->commit = false;
  // An arena grown past `kArenaBytes` for a large entry is freed, so that the free list keeps no
  // oversized arenas.
  if (block->arena_size > kArenaBytes) {
    block->arena.reset();
    block->arena_size = 0;
  }
  free_.push_back(std::move(block));
}

Result<void> AppendWriter::hand_over(std::unique_ptr<Block> block) {
  if (!threaded()) {
    bool failed;
    {
      std::lock_guard lock(mu_);
      failed = failure_.has_value();
    }
    Result<void> r = failed ? Result<void>() : write(*block);
    // A failed write aborts the open transaction before the failure is recorded; later blocks are
    // then skipped and recycled.
    if (!r) end_txn();
    std::lock_guard lock(mu_);
    if (!r && !failure_) failure_ = r.error();
    recycle(std::move(block));
    if (failure_) return failure();
    return {};
  }
  {
    std::lock_guard lock(mu_);
    if (failure_) {
      recycle(std::move(block));
      return failure();
    }
    // Blocks from every stream are written in the order they reach this queue.
    queued_.push_back(std::move(block));
  }
  changed_.notify_all();
  return {};
}

Result<void> AppendWriter::finish() {
  Stream last(*this);
  if (auto r = last.commit(); !r) return r;
  std::unique_lock lock(mu_);
  // `writing_` tells a block still being written apart from an empty queue, so this returns only
  // once the final commit is done.
  changed_.wait(lock, [&] { return (queued_.empty() && !writing_) || failure_; });
  if (failure_) return failure();
  return {};
}

void AppendWriter::cancel(const ZorletError& why) {
  {
    std::lock_guard lock(mu_);
    // Only the first failure is kept.
    if (!failure_) failure_ = why;
    while (!queued_.empty()) {
      recycle(std::move(queued_.front()));
      queued_.pop_front();
    }
  }
  changed_.notify_all();
  if (!threaded()) end_txn();
}

void AppendWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // A failure wakes the thread only while a transaction is open; once it has ended, the thread
    // waits for `quit_`.
    changed_.wait(lock, [&] { return quit_ || !queued_.empty() || (failure_ && txn_); });
    if (failure_) {
      // Stopped: nothing more is written; the open transaction goes, on
      // this thread, which began it.
      while (!queued_.empty()) {
        recycle(std::move(queued_.front()));
        queued_.pop_front();
      }
      lock.unlock();
      end_txn();
      lock.lock();
      changed_.notify_all();
      if (quit_) break;
      continue;
    }
    if (queued_.empty()) break;  // quit_, with everything written
    std::unique_ptr<Block> block = std::move(queued_.front());
    queued_.pop_front();
    // Set under `mu_` before the lock is released, for `finish`.
    writing_ = true;
    lock.unlock();
    Result<void> r = write(*block);
    if (!r) end_txn();
    lock.lock();
    writing_ = false;
    if (!r && !failure_) failure_ = r.error();
    recycle(std::move(block));
    changed_.notify_all();
  }
  lock.unlock();
  end_txn();
}

namespace {

// A stretch of a block's entries put in one guarded run: from `next` until
// `end`, a failure, or `bytes` reaching `commit_at`. `next` is left at the
// entry that failed, or past the last one put.
struct PutRun {
  const AppendWriter::Entry* next;
  const AppendWriter::Entry* end;
  MDB_cursor* const* cursors;  // by handle
  uint64_t bytes;
  uint64_t commit_at;
};

int put_run(void* context) {
  PutRun& run = *static_cast<PutRun*>(context);
  for (; run.next != run.end; ++run.next) {
    const AppendWriter::Entry& e = *run.next;
    MDB_val k{e.key_size, const_cast<char*>(e.key)}, v{e.value_size, const_cast<char*>(e.value)};
    int rc = mdb_cursor_put(run.cursors[e.dbi], &k, &v, e.flags);
    // An append flag fails when the entry is not in append order. The put is then retried without
    // flags, with the values rebuilt rather than reused after the failed call.
    if (rc == MDB_KEYEXIST && e.flags != 0) {
      k = {e.key_size, const_cast<char*>(e.key)};
      v = {e.value_size, const_cast<char*>(e.value)};
      rc = mdb_cursor_put(run.cursors[e.dbi], &k, &v, 0);
    }
    if (rc != MDB_SUCCESS) return rc;
    // Each entry counts its key and value plus 16, so an 8-byte key with a 20-byte value adds 44.
    run.bytes += e.key_size + e.value_size + 16;
    if (run.bytes >= run.commit_at) {
      // The entry that reached the limit was put, so `next` moves past it before the run stops for
      // a commit.
      ++run.next;
      break;
    }
  }
  return MDB_SUCCESS;
}

}  // namespace

// Puts the block's entries in guarded runs (one guard per run rather than
// per entry: the guard costs about as much as an append), committing between
// runs.
Result<void> AppendWriter::write(Block& block) {
  const Entry* at = block.entries.data();
  const Entry* const end = at + block.entries.size();
  while (at != end) {
    if (!txn_) {
      if (int rc = Txn::begin(env_, true, txn_); rc != MDB_SUCCESS) return fail_lmdb("assemble: begin_write", rc);
      cursors_.clear();
    }
    for (const Entry* e = at; e != end; ++e) {
      // `raw_` is rebuilt from `cursors_` whenever `cursors_` grows, so that the two stay
      // index-aligned by handle.
      if (cursors_.size() <= e->dbi) {
        cursors_.resize(e->dbi + 1);
        raw_.assign(e->dbi + 1, nullptr);
        for (size_t i = 0; i < cursors_.size(); ++i) raw_[i] = cursors_[i].get();
      }
      if (raw_[e->dbi]) continue;
      if (int rc = Cursor::open(txn_, e->dbi, cursors_[e->dbi]); rc != MDB_SUCCESS)
        return fail_lmdb("put " + std::string(name_of(e->dbi)), rc);
      raw_[e->dbi] = cursors_[e->dbi].get();
    }
    // Every table this block's remaining entries use has a cursor by now, so `put_run` needs no
    // lookups.
    PutRun run{at, end, raw_.data(), bytes_, kCommitBytes};
    const int rc = txn_.noting_faults([&] { return guarded_run(put_run, &run); });
    at = run.next;
    bytes_ = run.bytes;
    if (rc != MDB_SUCCESS)
      return fail_lmdb(txn_.abandoned() ? "assemble: put" : "put " + std::string(name_of(at->dbi)), rc);
    // `bytes_` carries over between blocks, so the commit threshold can span several blocks.
    if (bytes_ >= kCommitBytes)
      if (auto r = commit_txn(); !r) return r;
  }
  if (block.commit) return commit_txn();
  return {};
}

Result<void> AppendWriter::commit_txn() {
  // The count and cursors are reset before the commit, so a failed commit also leaves the next
  // transaction to start fresh.
  bytes_ = 0;
  cursors_.clear();
  raw_.clear();
  // An empty committing block after an earlier commit finds no transaction open.
  if (!txn_) return {};
  if (int rc = txn_.commit(); rc != MDB_SUCCESS) return fail_lmdb("assemble: commit", rc);
  return {};
}

void AppendWriter::end_txn() {
  bytes_ = 0;
  cursors_.clear();
  raw_.clear();
  txn_.abort();
}

}  // namespace zorlet_store::backend::lmdb
