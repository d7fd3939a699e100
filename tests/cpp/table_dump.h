// Every (key, value) of one database of a store, in key order, read in a
// transaction of its own: what tests compare when two stores must hold the
// same bytes.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/lmdb/lmdb_backend.h"

namespace zorlet_test {

inline std::map<std::string, std::string> dump_table(zorlet_store::backend::lmdb::LmdbBackend& b, MDB_dbi dbi) {
  using zorlet_store::backend::lmdb::Cursor;
  using zorlet_store::backend::lmdb::Txn;
  std::map<std::string, std::string> out;
  Txn txn;
  EXPECT_EQ(Txn::begin(b.env(), false, txn), MDB_SUCCESS);
  Cursor cur;
  EXPECT_EQ(Cursor::open(txn, dbi, cur), MDB_SUCCESS);
  std::string_view k, v;
  for (int rc = cur.get(MDB_FIRST, k, v); rc == MDB_SUCCESS; rc = cur.get(MDB_NEXT, k, v))
    out.emplace(std::string(k), std::string(v));
  return out;
}

// The same with every duplicate of a duplicate-sorted database, in stored order.
inline std::vector<std::pair<std::string, std::string>> dump_pairs(zorlet_store::backend::lmdb::LmdbBackend& b,
                                                                    MDB_dbi dbi) {
  using zorlet_store::backend::lmdb::Txn;
  std::vector<std::pair<std::string, std::string>> out;
  Txn txn;
  EXPECT_EQ(Txn::begin(b.env(), false, txn), MDB_SUCCESS);
  EXPECT_EQ(zorlet_store::backend::lmdb::for_each_record(
                txn, dbi, [&](std::string_view k, std::string_view v) { out.emplace_back(k, v); }),
            MDB_SUCCESS);
  return out;
}

}  // namespace zorlet_test
