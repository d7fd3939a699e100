#include "backend/lmdb/read_call.h"

#include <string>

#include "zorlet_core/log.h"

namespace zorlet_store::backend::lmdb {

namespace {

constexpr std::string_view kLogTarget = "zorlet_store::backend::lmdb";

// Lookups nest (a graph walk loads claims), so calls form a per-thread stack.
thread_local ReadCall* t_current = nullptr;

}  // namespace

ReadCall::ReadCall(MDB_env* env, const Dbs& dbs, std::string_view operation)
    : dbs_(dbs), operation_(operation), outer_(t_current) {
  t_current = this;
  if (int rc = Txn::begin(env, false, txn_); rc != MDB_SUCCESS)
    zorlet_core::log::warn(kLogTarget, std::string(operation_) + ": read failed, answering empty: " + lmdb_text(rc));
}

ReadCall::~ReadCall() {
  t_current = outer_;
  for (const auto& [dbi, count] : skips_)
    zorlet_core::log::warn(kLogTarget, std::string(operation_) + ": skipped " + std::to_string(count) +
                                           " stored entries of " + std::string(database_name(dbs_, dbi)) +
                                           " that could not be decoded");
}

void ReadCall::skipped(MDB_dbi dbi) {
  ReadCall* call = t_current;
  if (!call) return;
  for (auto& [known, count] : call->skips_)
    if (known == dbi) {
      ++count;
      return;
    }
  call->skips_.emplace_back(dbi, 1);
}

}  // namespace zorlet_store::backend::lmdb
