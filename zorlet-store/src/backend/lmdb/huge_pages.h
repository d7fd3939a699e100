// An allocator for large, short-lived arrays that are filled once, front to
// back: the counter rebuild's occurrence lists and their sort buffers, some
// hundreds of megabytes at a million claims that live for a tenth of a
// second.
//
// Taken from malloc, each such array is a fresh mapping whose every 4 KiB
// page faults once on its first write: some sixty thousand faults, an eighth
// of the rebuild's processor time. Mapped here, a large array is aligned to
// 2 MiB and marked for transparent huge pages, so where the system allows
// them (the "madvise" or "always" setting) a fault maps 2 MiB at once. Where
// it does not, the mapping behaves as malloc's would. Small arrays go to the
// ordinary heap.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace zorlet_store::backend::lmdb {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// `bytes` rounded up to whole huge pages.
inline size_t huge_page_span(size_t bytes) { return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1); }

// Maps `bytes` (at least kHugePageBytes) at a 2 MiB boundary: maps one huge
// page more than asked and gives back the unaligned head and the tail.
inline void* map_huge(size_t bytes) {
  const size_t span = huge_page_span(bytes);
  void* raw = ::mmap(nullptr, span + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePageBytes - 1) & ~(uintptr_t{kHugePageBytes} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  if (size_t tail = start + span + kHugePageBytes - (aligned + span); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + span), tail);
  (void)::madvise(reinterpret_cast<void*>(aligned), span, MADV_HUGEPAGE);  // advice only: 4 KiB pages still work
  return reinterpret_cast<void*>(aligned);
}

template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePageBytes) return static_cast<T*>(::operator new(bytes));
    return static_cast<T*>(map_huge(bytes));
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePageBytes) ::operator delete(p);
    else ::munmap(p, huge_page_span(bytes));
  }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

template <class T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;

}  // namespace zorlet_store::backend::lmdb
