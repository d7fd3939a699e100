// The forms a claim lookup of the persistent backend answers in, behind one
// interface, so each lookup's walk and its rules (visibility, filters, status
// overrides, the tombstone overlay, order) are written once:
//
//   OwnedClaims     decodes each stored claim into a `Claim` (the backend's
//                   contract answers);
//   ViewClaims      keeps each inflated record in a `ClaimBatch` and reads it
//                   in place (the answers the Python layer turns into dicts);
//   StreamedClaims  hands each kept claim, read in place, to a `ClaimSink` and
//                   keeps nothing (a stream's batch, claim_stream.cpp);
//   StreamedSummaries  the same from the claim's summary record, so the claim
//                   is not inflated (a stream asking for summary fields only).
//
// A walk loads one candidate at a time, looks at it as a `ClaimView`, may
// change its status, and then keeps or drops it. `keep_matching` is the walk
// over a lookup's seqs that every claim lookup and stream shares.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "backend/lmdb/lmdb_backend.h"
#include "backend/lmdb/seq_reader.h"

namespace zorlet_store::backend::lmdb {

// The filters of claims_for: a type must match exactly; the confidence must
// reach the bound (a NaN on either side fails).
inline bool passes_filters(const ClaimView& c, const ClaimFilters& f) {
  if (f.predicate_type && *f.predicate_type != c.predicate_type) return false;
  if (f.source_type && *f.source_type != c.source_type) return false;
  return !f.min_confidence || c.confidence >= *f.min_confidence;
}

// An index led to `seq` and `claims` has no entry there. A purge leaves such
// entries behind, but so does a damaged page of `claims` that hides
// records: the entries around `seq` are looked at, and unless they are sound
// claim records in order (or `seq` is beyond every claim ever written) the
// call is reported damaged.
void check_missing_claim(const LmdbBackend& b, const Txn& txn, uint64_t seq);

// Whether the claim an index entry led to is one that index was written for.
// An entry may outlive its claim (a purge leaves them), but one that leads to
// another claim is damage of the index (a changed sequence number that still
// sorts in place): it is reported, and the claim is not shown. A range walk
// meets its claims in ascending timestamp order, so a claim out of the range
// or out of that order is damage too. A summary carries no content id and no
// timestamp: a summary-only walk checks the fields it has.
class IndexedBy {
 public:
  IndexedBy(const LmdbBackend& b, const ClaimSelection& s)
      : s_(s), dbi_(index_of(b.dbs(), s.by)) {
    if (s.by == ClaimSelection::By::Entity) group_ = b.alias_group_of(s.key);
    if (group_.size() == 1) only_ = *group_.begin();
  }
  // A move keeps group_'s nodes, which only_ views; a copy would not.
  IndexedBy(IndexedBy&&) = default;
  IndexedBy(const IndexedBy&) = delete;

  // The alias group of an entity selection, resolved when this was made.
  const StringSet& group() const { return group_; }

  bool operator()(const ClaimView& c, uint64_t seq) {
    if (holds(c)) return true;
    report_damage(dbi_, "an entry leads to claim " + std::to_string(seq) + ", which it does not index");
    return false;
  }

 private:
  static MDB_dbi index_of(const Dbs& d, ClaimSelection::By by) {
    using By = ClaimSelection::By;
    switch (by) {
      case By::Entity: return d.entity_claims_idx;
      case By::Source: return d.source_idx;
      case By::Content: return d.content_id_idx;
      case By::Predicate: return d.predicate_idx;
      case By::TimeRange: return d.timestamp_idx;
      case By::All: break;
    }
    return d.claims;
  }

  bool in_group(std::string_view id) const {
    return only_ ? *only_ == id : group_.contains(std::string(id));
  }

  bool holds(const ClaimView& c) {
    using By = ClaimSelection::By;
    switch (s_.by) {
      case By::All: return true;
      case By::Entity: return in_group(c.subject.id) || in_group(c.object.id);
      case By::Source: return c.source_id == s_.key;
      case By::Content: return s_.summary_only || c.content_id == s_.key;
      case By::Predicate: return c.predicate_id == s_.key;
      case By::TimeRange:
        if (s_.summary_only) return true;
        if (c.timestamp < s_.min_ts || c.timestamp > s_.max_ts || c.timestamp < last_stamp_) return false;
        last_stamp_ = c.timestamp;
        return true;
    }
    return true;
  }

  const ClaimSelection& s_;
  MDB_dbi dbi_;
  StringSet group_;
  std::optional<std::string_view> only_;  // a one-member group's member, in group_'s node (never moves)
  int64_t last_stamp_ = INT64_MIN;
};

// The rule of every claim lookup for one candidate: kept, with the tombstone
// overlay, when it loads, is one its index was written for, is visible and
// passes `filters`.
// `keep_matching` walks `seqs` from `pos` by that rule until `out` holds
// `until` claims (0: no bound), and returns where it stopped: a stream
// resumes there with its next batch.
template <class Out>
void keep_if_matching(const LmdbBackend& b, const Txn& txn, uint64_t seq, const ClaimFilters& filters,
                      IndexedBy& indexed, Out& out) {
  if (!out.load(b, txn, seq)) return;
  ClaimView& c = out.candidate();
  if (!indexed(c, seq) || !b.view().visible(c.claim_id, c.ns) || !passes_filters(c, filters)) {
    out.drop();
    return;
  }
  b.apply_tombstone_overlay(c);
  out.keep();
}

template <class Out>
size_t keep_matching(const LmdbBackend& b, const Txn& txn, std::span<const uint64_t> seqs, size_t pos,
                     const ClaimFilters& filters, IndexedBy& indexed, uint64_t until, Out& out) {
  for (; pos < seqs.size() && (until == 0 || out.kept() < until); ++pos)
    keep_if_matching(b, txn, seqs[pos], filters, indexed, out);
  return pos;
}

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

// What a stream's two sinks share: each kept candidate is handed on to the
// sink at once, and only counted here.
class StreamedBase {
 public:
  explicit StreamedBase(ClaimSink& sink) : sink_(sink) {}
  void expect(size_t rows) { sink_.expect(rows); }
  ClaimView& candidate() { return view_; }
  void keep() {
    sink_.add(view_);
    ++kept_;
  }
  void drop() {}
  size_t kept() const { return kept_; }
  void reserve(size_t) {}

 protected:
  ClaimSink& sink_;
  ClaimView view_;
  size_t kept_ = 0;
  uint64_t skipped_ = 0;  // stored entries that did not decode, reported when the snapshot ends
};

class StreamedClaims : public StreamedBase {
 public:
  using StreamedBase::StreamedBase;
  bool load(const LmdbBackend& b, const Txn& txn, uint64_t seq) {
    std::string_view value;
    const int rc = claims_.get(txn, b.dbs().claims, seq, value);
    if (rc == MDB_NOTFOUND) check_missing_claim(b, txn, seq);
    return rc == MDB_SUCCESS && load_value(value);
  }
  // The candidate from a stored claim value, its record kept in a scratch
  // arena that the next candidate reuses.
  bool load_value(std::string_view value) {
    scratch_.reuse();
    auto view = codec::view_claim(value, scratch_);
    if (!view) {
      ++skipped_;
      return false;
    }
    view_ = *view;
    return true;
  }
  void read_ahead(const LmdbBackend& b, const Txn& txn, std::span<const uint64_t> seqs) {
    claims_.read_ahead(txn, b.dbs().claims, seqs);
  }
  uint64_t skipped() const { return skipped_; }

 private:
  SeqReader claims_{256};
  ByteArena scratch_;
};

class StreamedSummaries : public StreamedBase {
 public:
  explicit StreamedSummaries(ClaimSink& sink) : StreamedBase(sink), full_(sink) {}
  // The summary stored under `seq`, read in place in the snapshot; a claim
  // written in bulk-load mode before its summary was backfilled is read
  // whole instead.
  bool load(const LmdbBackend& b, const Txn& txn, uint64_t seq) {
    std::string_view value;
    // Only the summary fields are read from a summary row, so the others
    // are left as they are.
    if (summaries_.get(txn, b.dbs().claim_summaries, seq, value) == MDB_SUCCESS) {
      if (codec::view_summary(value, view_)) return true;
      ++skipped_;
    }
    if (!full_.load(b, txn, seq)) return false;
    view_ = full_.candidate();
    return true;
  }
  // A summary missing or not decoding is read whole, as an ask of its own.
  void read_ahead(const LmdbBackend& b, const Txn& txn, std::span<const uint64_t> seqs) {
    summaries_.read_ahead(txn, b.dbs().claim_summaries, seqs);
  }
  uint64_t skipped() const { return skipped_ + full_.skipped(); }

 private:
  SeqReader summaries_{64};
  StreamedClaims full_;
};

}  // namespace zorlet_store::backend::lmdb
