// Memory for the transient state of one write chunk: the entries it gathers,
// the keys and records it builds, the orderings it sorts.
//
// A chunk of 100000 claims builds millions of small pieces that all die
// together when the chunk commits. Taken from the general heap they would sit
// between LMDB's dirty pages and the claims of the next chunk, and the heap
// could not give their space back to the system after the batch returns.
// Here they come from large blocks mapped straight from the system and handed
// out by bumping a pointer. A batch keeps its blocks for its next chunk (a
// fresh mapping costs a page fault per page touched) and unmaps them all when
// it ends, so a finished batch leaves no memory behind.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <memory_resource>
#include <mutex>
#include <new>
#include <string_view>

namespace zorlet_store::backend::lmdb {

// Blocks mapped from the system, never from the heap. A block given back is
// kept for the next request of its size until `release` unmaps every kept one.
// One writer uses it at a time (writes hold the store's exclusive access),
// from two threads while a batch compresses its records: blocks are large and
// few, so one lock serves.
class BlockCache final : public std::pmr::memory_resource {
 public:
  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  ~BlockCache() override { release(); }

  void release() {
    std::lock_guard lock(mutex_);
    for (auto& [bytes, p] : kept_) ::munmap(p, bytes);
    kept_.clear();
  }

  // Releases the cache when a batch (or a single write) ends, however it ends.
  class Scope {
   public:
    explicit Scope(BlockCache& cache) : cache_(cache) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { cache_.release(); }

   private:
    BlockCache& cache_;
  };

 private:
  // Blocks come in powers of two from 64 KiB, so that the arenas of
  // different databases, which ask for different sizes, reuse each other's.
  static size_t block_size(size_t bytes) { return std::bit_ceil(std::max(bytes, size_t{64} << 10)); }

  void* do_allocate(size_t bytes, size_t) override {
    const size_t size = block_size(bytes);
    {
      std::lock_guard lock(mutex_);
      if (auto it = kept_.find(size); it != kept_.end()) {
        void* p = it->second;
        kept_.erase(it);
        return p;
      }
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;  // page aligned, which satisfies any alignment asked of a block
  }
  void do_deallocate(void* p, size_t bytes, size_t) override {
    std::lock_guard lock(mutex_);
    kept_.emplace(block_size(bytes), p);
  }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }

  std::mutex mutex_;
  std::multimap<size_t, void*> kept_;
};

// Growing lists (a chunk's entries): small ones from the heap, large ones
// from mapped blocks, so that a list's space goes back when it grows or dies.
// A list in a bump arena would leave every outgrown buffer behind.
class ListBlocks final : public std::pmr::memory_resource {
 public:
  explicit ListBlocks(std::pmr::memory_resource& blocks) : blocks_(blocks) {}

 private:
  static constexpr size_t kMapFrom = size_t{64} << 10;
  void* do_allocate(size_t bytes, size_t align) override {
    return bytes < kMapFrom ? std::pmr::new_delete_resource()->allocate(bytes, align) : blocks_.allocate(bytes, align);
  }
  void do_deallocate(void* p, size_t bytes, size_t align) override {
    if (bytes < kMapFrom) std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    else blocks_.deallocate(p, bytes, align);
  }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
  std::pmr::memory_resource& blocks_;
};

class ChunkArena {
 public:
  explicit ChunkArena(BlockCache& blocks) : pool_(kFirstBlock, &blocks), lists_(blocks) {}
  ChunkArena(const ChunkArena&) = delete;
  ChunkArena& operator=(const ChunkArena&) = delete;

  // For pieces that live as long as the arena and never grow.
  std::pmr::memory_resource* resource() { return &pool_; }
  // For lists that grow while the arena lives.
  std::pmr::memory_resource* lists() { return &lists_; }

  // A copy of `bytes` that lives as long as the arena.
  std::string_view copy(std::string_view bytes) {
    if (bytes.empty()) return {};
    char* p = static_cast<char*>(pool_.allocate(bytes.size(), 1));
    std::memcpy(p, bytes.data(), bytes.size());
    return {p, bytes.size()};
  }

 private:
  static constexpr size_t kFirstBlock = size_t{1} << 20;
  std::pmr::monotonic_buffer_resource pool_;
  ListBlocks lists_;
};

}  // namespace zorlet_store::backend::lmdb
