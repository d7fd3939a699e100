// A whole load (insert_bulk, insert_arrow) into a store that holds no claims,
// built in key order (key_order_load.cpp).
#pragma once

#include <cstdint>

#include "backend.h"
#include "backend/lmdb/env.h"
#include "backend/lmdb/schema.h"
#include "write_report.h"

namespace zorlet_store::backend::lmdb {

class LmdbBackend;

// Whether a whole load into `b` takes the key-order route: every database a
// claim writes is empty, and ZORLET_KEY_ORDER_LOAD is not "0" (which sends
// every load through the batch insert).
bool key_order_fits(LmdbBackend& b);

// The load, with the batch insert's answer and report.
uint64_t insert_claims_key_order(LmdbBackend& b, ClaimChunks& chunks, WriteReport& report);

// A load's first commit puts its marker into meta_blobs and its last one
// removes it. Whether `txn` sees the marker: a load is under way, or was
// killed part-way and left claim records without their indexes.
bool load_interrupted(const Txn& txn, const Dbs& dbs);
// Called by a writable open that holds the store's only share: when the
// marker is there, empties every database a claim writes (claims, their
// indexes, summaries and counters; entities, the registry, alias groups and
// status overrides stay) and removes it, with a warning in the log.
Result<void> drop_interrupted_load(LmdbBackend& b);

}  // namespace zorlet_store::backend::lmdb
