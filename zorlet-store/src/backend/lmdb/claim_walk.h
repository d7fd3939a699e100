// The two forms a claim lookup of the persistent backend answers in, behind
// one interface, so each lookup's walk and its rules (visibility, filters,
// status overrides, the tombstone overlay, order) are written once:
//
//   OwnedClaims  decodes each stored claim into a `Claim` (the backend's
//                contract answers);
//   ViewClaims   keeps each inflated record in a `ClaimBatch` and reads it in
//                place (the answers the Python layer turns into dicts).
//
// A walk loads one candidate at a time, looks at it as a `ClaimView`, may
// change its status, and then keeps or drops it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/lmdb/lmdb_backend.h"

namespace zorlet_store::backend::lmdb {

// An index led to `seq` and `claims` has no entry there. A purge leaves such
// entries behind, but so does a damaged page of `claims` that hides
// records: the entries around `seq` are looked at, and unless they are sound
// claim records in order (or `seq` is beyond every claim ever written) the
// call is reported damaged.
void check_missing_claim(const LmdbBackend& b, const Txn& txn, uint64_t seq);

class OwnedClaims {
 public:
  // Loads the claim stored under `seq` as the candidate; false when there is
  // none or it does not decode (counted against the running ReadCall).
  bool load(const LmdbBackend& b, const Txn& txn, uint64_t seq) {
    pending_ = b.load_claim(txn, seq);
    if (!pending_) return false;
    view_ = view_of(*pending_, nullptr);
    return true;
  }
  ClaimView& candidate() { return view_; }
  void keep(uint64_t depth = 0) {
    pending_->status = view_.status;
    claims.push_back(std::move(*pending_));
    if (depth != 0) {
      depths.resize(claims.size() - 1, 0);
      depths.push_back(depth);
    }
  }
  void drop() {}
  size_t kept() const { return claims.size(); }
  void reserve(size_t n) { claims.reserve(claims.size() + n); }

  std::vector<Claim> claims;
  std::vector<uint64_t> depths;  // bfs_claims only

 private:
  std::optional<Claim> pending_;
  ClaimView view_;
};

class ViewClaims {
 public:
  bool load(const LmdbBackend& b, const Txn& txn, uint64_t seq) {
    mark_ = batch.arena().mark();
    auto key = codec::seq_key(seq);
    std::string_view value;
    if (int rc = txn.get(b.dbs().claims, codec::view(key), value); rc != MDB_SUCCESS) {
      if (rc == MDB_NOTFOUND) check_missing_claim(b, txn, seq);
      return false;
    }
    auto view = codec::view_claim(value, batch.arena());
    if (!view) {
      ReadCall::skipped(b.dbs().claims);
      return false;
    }
    view_ = *view;
    return true;
  }
  ClaimView& candidate() { return view_; }
  void keep(uint64_t depth = 0) { batch.add(view_, depth); }
  // The record of a dropped candidate is the last thing kept: given back.
  void drop() { batch.arena().rewind(mark_); }
  size_t kept() const { return batch.size(); }
  void reserve(size_t n) { batch.reserve(batch.size() + n); }

  ClaimBatch batch;

 private:
  ByteArena::Mark mark_;
  ClaimView view_;
};

}  // namespace zorlet_store::backend::lmdb
