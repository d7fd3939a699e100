// A whole load (insert_bulk, insert_arrow) into a store that holds no claims,
// built in key order (key_order_load.cpp).
#pragma once

#include <cstdint>

#include "backend.h"
#include "write_report.h"

namespace zorlet_store::backend::lmdb {

class LmdbBackend;

// Whether a whole load into `b` takes the key-order route: every database a
// claim writes is empty, and ZORLET_KEY_ORDER_LOAD is "1" (the route is
// opt-in; without it every load goes through the batch insert).
bool key_order_fits(LmdbBackend& b);

// The load, with the batch insert's answer and report.
uint64_t insert_claims_key_order(LmdbBackend& b, ClaimChunks& chunks, WriteReport& report);

}  // namespace zorlet_store::backend::lmdb
