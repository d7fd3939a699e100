// Claim lookups as streams: the rows of one selection (backend.h) over one
// read transaction held for the stream's life, as the scans of scan.cpp hold
// theirs (the same registry, close and fork rules, in `SnapshotCursor`).
//
// A lookup's seqs are read once, when the stream is made, by the lookup's own
// `selection_seqs`; each batch then walks the next of them with the lookup's
// own rule (`keep_matching`, claim_walk.h), so a stream and its dict lookup
// cannot differ in rows or order. A selection of several ids is that many
// lookups, walked one after the other in the one transaction, each with its
// own rule (alias group, index check). With no selection, the walk is the `claims`
// database in key order, which is all_claims()'s walk. Only the seqs are held
// between batches: eight bytes per candidate, and no claim.
//
// A batch of a selection first looks up the stored values of the candidates
// it may walk (as many as it has rows left to fill) in ascending seq order,
// and then walks them in the lookups' order (seq_reader.h): the rows and
// their order are the walk's, the page reads those of one pass up the store.
#include <algorithm>
#include <span>
#include <utility>

#include "backend/lmdb/claim_walk.h"
#include "backend/lmdb/lmdb_backend.h"

namespace zorlet_store::backend::lmdb {

namespace {

std::string_view operation_of(ClaimSelection::By by) {
  using By = ClaimSelection::By;
  switch (by) {
    case By::Entity: return "stream claims_for";
    case By::Source: return "stream claims_by_source_id";
    case By::Content: return "stream claims_by_content_id";
    case By::Predicate: return "stream claims_by_predicate_id";
    case By::TimeRange: return "stream claims_in_range";
    case By::All: break;
  }
  return "stream all_claims";
}

// The lookups of a selection: one per id of a several-id selection, else the
// selection itself.
std::vector<ClaimSelection> lookups_of(const ClaimSelection& selection) {
  if (selection.keys.empty()) return {selection};
  std::vector<ClaimSelection> lookups(selection.keys.size());
  for (size_t i = 0; i < lookups.size(); ++i) {
    lookups[i].by = selection.by;
    lookups[i].key = selection.keys[i];
    lookups[i].filters = selection.filters;
    lookups[i].summary_only = selection.summary_only;
  }
  return lookups;
}

class StoredClaimStream final : public ClaimStream {
 public:
  StoredClaimStream(const LmdbBackend& b, MDB_env* env, std::shared_ptr<LiveScans> registry,
                    const ClaimSelection& selection)
      : b_(b),
        all_(selection.by == ClaimSelection::By::All),
        summary_only_(selection.summary_only),
        lookups_(lookups_of(selection)),
        cursor_(env, b.dbs(), b.dbs().claims, std::move(registry), operation_of(selection.by)) {
    // Each lookup's index rule reads its selection, which stays in place:
    // lookups_ is never resized.
    indexed_.reserve(lookups_.size());
    for (const ClaimSelection& s : lookups_) indexed_.emplace_back(b, s);
    seqs_.resize(lookups_.size());
    if (all_) return;
    cursor_.read([&](const Txn& txn) {
      for (size_t i = 0; i < lookups_.size(); ++i) {
        // An entity's group is resolved once, by its index rule.
        seqs_[i] = lookups_[i].by == ClaimSelection::By::Entity ? b_.entity_claim_seqs(txn, indexed_[i].group())
                                                                 : b_.selection_seqs(txn, lookups_[i]);
        left_ += seqs_[i].size();
      }
      return left_ != 0;
    });
  }

  size_t next(ClaimSink& out, size_t max) override {
    if (max == 0) return 0;
    if (summary_only_) {
      StreamedSummaries sink(out);
      return next_into(out, sink, max);
    }
    StreamedClaims sink(out);
    return next_into(out, sink, max);
  }

 private:
  template <class Out>
  size_t next_into(ClaimSink& sink, Out& out, size_t max) {
    const ClaimFilters& filters = lookups_.front().filters;
    if (all_) {
      // all_claims()'s walk: `claims` in key order, each entry a candidate.
      cursor_.walk([&](const Txn& txn, std::string_view key, std::string_view) {
        const uint64_t skipped = out.skipped();
        if (auto seq = codec::read_seq(key)) keep_if_matching(b_, txn, *seq, filters, indexed_.front(), out);
        cursor_.skipped(out.skipped() - skipped);
        return out.kept() < max;
      });
      return out.kept();
    }
    out.expect(std::min(max, left_));
    cursor_.read([&](const Txn& txn) {
      while (lookup_ < lookups_.size() && out.kept() < max) {
        // Each candidate gives at most one row: those the batch may still
        // need are read ahead, then walked.
        size_t window = upcoming(max - out.kept());
        out.read_ahead(b_, txn, ahead_);
        for (; lookup_ < lookups_.size(); ++lookup_, pos_ = 0) {
          const std::vector<uint64_t>& seqs = seqs_[lookup_];
          if (pos_ < seqs.size() && window == 0) break;
          sink.from_key(lookup_);
          const size_t from = pos_, end = std::min(seqs.size(), pos_ + window);
          pos_ = keep_matching(b_, txn, std::span(seqs).first(end), pos_, filters, indexed_[lookup_], 0, out);
          window -= pos_ - from;
          left_ -= pos_ - from;
          if (pos_ < seqs.size()) break;
        }
      }
      cursor_.skipped(out.skipped());
      return lookup_ < lookups_.size();
    });
    return out.kept();
  }

  // Lists in `ahead_` the seqs of the next `n` candidates (fewer at the end),
  // in walk order, and answers how many.
  size_t upcoming(size_t n) {
    ahead_.clear();
    for (size_t l = lookup_, p = pos_; l < lookups_.size() && ahead_.size() < n; ++l, p = 0) {
      const auto rest = std::span(seqs_[l]).subspan(p);
      const auto taken = rest.first(std::min(rest.size(), n - ahead_.size()));
      ahead_.insert(ahead_.end(), taken.begin(), taken.end());
    }
    return ahead_.size();
  }

  const LmdbBackend& b_;
  const bool all_;
  const bool summary_only_;
  const std::vector<ClaimSelection> lookups_;
  std::vector<IndexedBy> indexed_;           // one per lookup, reading it
  SnapshotCursor cursor_;
  std::vector<std::vector<uint64_t>> seqs_;  // each lookup's candidates, read in the snapshot
  size_t lookup_ = 0;                        // the lookup being walked
  size_t pos_ = 0;                           // the next of its candidates
  size_t left_ = 0;                          // candidates not walked yet
  std::vector<uint64_t> ahead_;              // the candidates read ahead for the batch
};

}  // namespace

std::unique_ptr<ClaimStream> LmdbBackend::stream_claims(const ClaimSelection& selection) {
  MDB_env* e = env();
  return std::make_unique<StoredClaimStream>(*this, e, scans_, selection);
}

}  // namespace zorlet_store::backend::lmdb
