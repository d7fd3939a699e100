// Memory for the transient state of one write chunk: the entries it gathers,
// the keys and records it builds, the orderings it sorts.
//
// A chunk of 100000 claims builds millions of small pieces that all die
// together when the chunk commits. Taken from the general heap they would sit
// between LMDB's dirty pages and the claims of the next chunk, and the heap
// could not give their space back to the system after the batch returns.
// Here they come from large blocks mapped straight from the system, handed out
// by bumping a pointer and unmapped whole when the arena goes, so a finished
// chunk leaves no memory behind.
#pragma once

#include <sys/mman.h>

#include <cstring>
#include <memory_resource>
#include <new>
#include <string_view>

namespace zorlet_store::backend::lmdb {

// Blocks mapped from the system and unmapped on release; never from the heap.
class MappedBlocks final : public std::pmr::memory_resource {
 private:
  void* do_allocate(size_t bytes, size_t) override {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;  // page aligned, which satisfies any alignment asked of a block
  }
  void do_deallocate(void* p, size_t bytes, size_t) override { ::munmap(p, bytes); }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

// Growing lists (a chunk's entries): small ones from the heap, large ones
// mapped, so that a list's space goes back to the system when it grows or
// dies. A list in a bump arena would leave every outgrown buffer behind.
class LargeBlocksMapped final : public std::pmr::memory_resource {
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
  MappedBlocks blocks_;
};

class ChunkArena {
 public:
  ChunkArena() = default;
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
  MappedBlocks blocks_;  // declared first: the pool releases into it
  std::pmr::monotonic_buffer_resource pool_{kFirstBlock, &blocks_};
  LargeBlocksMapped lists_;
};

}  // namespace zorlet_store::backend::lmdb
