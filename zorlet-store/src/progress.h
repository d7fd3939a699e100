// How a long call tells its caller how far it has got, and how the caller
// stops it.
//
// A call reports at its chunk boundaries, on the thread that called it, once
// the chunk's work is committed: `done` units of `total` (kUnknownTotal when
// the amount is not known in advance, as for a stream). Each call names its
// unit (claims, entries, bytes). The reporter answers whether to go on; a
// call told to stop returns at that boundary with what it committed so far
// kept, as after any other failure between two chunks. Reports are cheap to
// make: throttling is the receiver's business.
#pragma once

#include <cstdint>

#include "zorlet_core/errors.h"

namespace zorlet_store::progress {

inline constexpr uint64_t kUnknownTotal = UINT64_MAX;

class Progress {
 public:
  virtual ~Progress() = default;
  // false: stop at this boundary.
  virtual bool report(uint64_t done, uint64_t total) = 0;
};

// Reports to `p` when there is one; true (go on) when there is none.
inline bool report(Progress* p, uint64_t done, uint64_t total) { return p == nullptr || p->report(done, total); }

// The failure of a call its progress receiver stopped.
inline zorlet_core::errors::ZorletError stopped(const char* call) {
  return zorlet_core::errors::ZorletError::provenance(call, "stopped by its progress callback");
}

}  // namespace zorlet_store::progress
