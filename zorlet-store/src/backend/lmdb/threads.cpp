/*
 * Works out how many threads one call may use. A positive whole number in ZORLET_THREADS wins;
 * otherwise the count is the CPUs in the affinity mask, then hardware_concurrency, and never less
 * than 1.
 */
#include "backend/lmdb/threads.h"

#include <sched.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zorlet_store::backend::lmdb {

namespace {

// CPUs this process may run on.
unsigned affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

}  // namespace

unsigned thread_budget() {
  if (const char* text = std::getenv("ZORLET_THREADS")) {
    unsigned n = 0;
    const char* end = text + std::strlen(text);
    auto [at, ec] = std::from_chars(text, end, n);
    // Trailing text, "0" or a sign all fail here, so "4x" falls through to the CPU count.
    if (ec == std::errc() && at == end && n > 0) return n;
  }
  return affinity_cpus();
}

}  // namespace zorlet_store::backend::lmdb
