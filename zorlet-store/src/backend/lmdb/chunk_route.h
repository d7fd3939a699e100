// Where the write path sends a chunk of claims. The chunk writer
// (claim_write.cpp) decides which claims are stored and under which numbers,
// and lists their entries (schema.h's for_each_entry) one database at a
// time; a route answers which ids are stored already, hands out the numbers
// and takes each database's list. Two routes walk the same description:
// the transaction route puts the entries into a write transaction (every
// ordinary write), and the key-order route gathers them into sorted runs
// that are appended once the whole load is in (key_order_load.h).
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <vector>

#include "backend/lmdb/chunk_arena.h"
#include "backend/lmdb/env.h"
#include "backend/lmdb/schema.h"
#include "write_report.h"

namespace zorlet_store::backend::lmdb {

// Claims per write transaction of a batch (and per chunk of a key-order load).
inline constexpr size_t kBatchChunk = 100000;

class ChunkRoute;

// The first claim of each id in `claims`, in order; the others go to
// `report` as skipped.
std::vector<const Claim*> first_of_each_id(const std::vector<Claim>& claims, WriteReport& report);

// Writes, through `route`, every claim of the run whose id is neither stored
// nor taken by an earlier claim of the run, under the route's next numbers,
// database by database (with the counter databases and summaries when
// `counters`). A claim that cannot be written goes to `report` (its
// standard-error line after `stderr_prefix`) and is skipped, as are the ids
// passed over. Checks and compression share the work with a second thread
// when `threads` allows; the lists live in `blocks`. Returns the claims stored.
Result<std::vector<const Claim*>> write_chunk(ChunkRoute& route, const std::vector<const Claim*>& claims, bool counters,
                                              unsigned threads, BlockCache& blocks, const char* stderr_prefix,
                                              WriteReport& report);

// One entry of a chunk: views into the claims, or into the chunk's arenas,
// alive until the chunk is written.
struct Entry {
  std::string_view key;
  std::string_view value;
  double confidence = 0.0;  // confidence counters only
  bool operator==(const Entry& o) const { return key == o.key && value == o.value; }
};

class ChunkRoute {
 public:
  virtual ~ChunkRoute() = default;
  // Whether a claim with this id is stored already (it is then skipped).
  virtual bool stored(std::string_view claim_id) = 0;
  // The number of the next claim stored, and taking it.
  virtual uint64_t take_seq() = 0;
  // The entries of kind `kind` of the chunk's stored claims, in claim order
  // (`mem` serves any list the route builds from them while it runs).
  virtual Result<void> take(ClaimEntry kind, const std::pmr::vector<Entry>& entries, std::pmr::memory_resource* mem) = 0;
  // Every database of the chunk was taken.
  virtual Result<void> chunk_done() = 0;
};

}  // namespace zorlet_store::backend::lmdb
