// The writing side of an assembly: one thread that owns the target's write
// transactions and does nothing but append. The passes read the sources,
// merge, renumber and encode on other threads and hand the writer entries in
// blocks through a bounded queue, so that work overlaps the appends instead
// of adding to them.
//
// Each producer fills blocks through its own Stream. The writer writes the
// blocks in the order they are handed over: one stream's entries in the order
// put, two streams' interleaved block by block, so no two streams may write
// the same database. Every database is appended in key order (MDB_APPEND /
// MDB_APPENDDUP); an append that meets a key out of order is put the ordinary
// way, so a wrong guess about order costs speed, never content. The writer
// commits every kCommitBytes of entries (a transaction keeps every page it
// writes in memory until its commit) and wherever a stream asks. The first
// failure, or a cancel, stops it: every later call that hands it anything
// answers that failure.
//
// Memory: at most kBlocks blocks exist, each of at most kBlockEntries
// entries and kArenaBytes of copied bytes (one entry larger than that gets a
// block of its own size, freed once written). Bytes that lie in a source's
// map, read in a transaction held for the whole assembly, go by reference
// (Mapped).
#pragma once

#include <lmdb.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/lmdb/env.h"
#include "backend/lmdb/schema.h"

namespace zorlet_store::backend::lmdb {

// Bytes that stay where they are until the assembly ends: not copied.
struct Mapped {
  std::string_view bytes;
};

class AppendWriter {
  struct Block;

 public:
  static constexpr uint64_t kCommitBytes = uint64_t{96} << 20;
  static constexpr size_t kBlocks = 12;
  static constexpr size_t kBlockEntries = 8192;
  static constexpr size_t kArenaBytes = size_t{1} << 20;

  // One producer's way in. Not shared between threads.
  class Stream {
   public:
    explicit Stream(AppendWriter& writer) : w_(writer) {}
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Queues one entry of `dbi`; `flags` is MDB_APPEND or MDB_APPENDDUP (or 0).
    Result<void> put(MDB_dbi dbi, std::string_view key, std::string_view value, unsigned flags) {
      return add(dbi, key, false, value, false, flags);
    }
    Result<void> put(MDB_dbi dbi, Mapped key, std::string_view value, unsigned flags) {
      return add(dbi, key.bytes, true, value, false, flags);
    }
    Result<void> put(MDB_dbi dbi, std::string_view key, Mapped value, unsigned flags) {
      return add(dbi, key, false, value.bytes, true, flags);
    }
    Result<void> put(MDB_dbi dbi, Mapped key, Mapped value, unsigned flags) {
      return add(dbi, key.bytes, true, value.bytes, true, flags);
    }
    // The end of a pass: hands over what is filled; the writer commits once
    // it has written it. Does not wait.
    Result<void> commit();

   private:
    Result<void> add(MDB_dbi dbi, std::string_view key, bool key_mapped, std::string_view value, bool value_mapped,
                     unsigned flags);
    Result<void> send(bool commit);

    AppendWriter& w_;
    std::unique_ptr<Block> filling_;
  };

  // Starts the thread; without one, blocks are written on the calling
  // thread as they fill, and only one stream may be used at a time.
  AppendWriter(MDB_env* env, const Dbs& dbs);
  // Cancels, and joins the thread (what was committed stays).
  ~AppendWriter();
  AppendWriter(const AppendWriter&) = delete;
  AppendWriter& operator=(const AppendWriter&) = delete;

  // Whether a thread of its own writes (streams may then be filled on
  // several threads at once).
  bool threaded() const { return thread_.joinable(); }
  // Waits until everything handed over is written and committed; answers
  // the first failure. The target may then be written on the calling thread.
  // What a stream holds that its last commit() did not hand over is not
  // written.
  Result<void> finish();
  // Stops: what is queued is dropped, the open transaction aborted, and every
  // later call answers `why` (or the failure met before).
  void cancel(const ZorletError& why);

 public:
  struct Entry {
    const char* key;
    const char* value;
    size_t key_size;
    size_t value_size;
    MDB_dbi dbi;
    unsigned flags;
  };

 private:
  struct Block {
    std::vector<Entry> entries;
    std::unique_ptr<char[]> arena;
    size_t arena_size = 0;
    size_t used = 0;
    bool commit = false;  // commit after the block
  };

  // A free block with room for `bytes` copied bytes; waits while kBlocks
  // exist and none is free. Null once stopped.
  std::unique_ptr<Block> take_block(size_t bytes);
  // Queues `block` (or writes it, without a thread).
  Result<void> hand_over(std::unique_ptr<Block> block);
  void recycle(std::unique_ptr<Block> block);  // under mu_
  std::unexpected<ZorletError> failure() const;  // under mu_
  void run();
  Result<void> write(Block& block);
  Result<void> commit_txn();
  void end_txn();
  std::string_view name_of(MDB_dbi dbi) const;

  MDB_env* env_;
  Dbs dbs_;
  // The writer's own: only the thread that writes touches them.
  Txn txn_;
  std::vector<Cursor> cursors_;  // by handle, in txn_
  std::vector<MDB_cursor*> raw_;  // theirs, by handle; null: not open
  uint64_t bytes_ = 0;           // put since the last commit
  // Shared, under mu_.
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Block>> queued_, free_;
  size_t blocks_ = 0;  // blocks made
  bool writing_ = false;
  bool quit_ = false;
  std::optional<ZorletError> failure_;
  std::thread thread_;
};

}  // namespace zorlet_store::backend::lmdb
