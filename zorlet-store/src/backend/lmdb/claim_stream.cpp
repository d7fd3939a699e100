// Claim lookups as streams: the rows of one selection (backend.h) over one
// read transaction held for the stream's life, as the scans of scan.cpp hold
// theirs (the same registry, close and fork rules, in `SnapshotCursor`).
//
// A lookup's seqs are read once, when the stream is made, by the lookup's own
// `selection_seqs`; each batch then walks the next of them with the lookup's
// own rule (`keep_matching`, claim_walk.h), so a stream and its dict lookup
// cannot differ in rows or order. With no selection, the walk is the `claims`
// database in key order, which is all_claims()'s walk. Only the seqs are held
// between batches: eight bytes per candidate, and no claim.
#include <algorithm>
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

class StoredClaimStream final : public ClaimStream {
 public:
  StoredClaimStream(const LmdbBackend& b, MDB_env* env, std::shared_ptr<LiveScans> registry,
                    ClaimSelection selection)
      : b_(b),
        selection_(std::move(selection)),
        cursor_(env, b.dbs().claims, "claims", std::move(registry), operation_of(selection_.by)) {
    if (selection_.by == ClaimSelection::By::All) return;
    cursor_.read([&](const Txn& txn) {
      seqs_ = b_.selection_seqs(txn, selection_);
      return !seqs_.empty();
    });
  }

  size_t next(ClaimSink& out, size_t max) override {
    if (max == 0) return 0;
    if (selection_.summary_only) {
      StreamedSummaries sink(out);
      return next_into(sink, max);
    }
    StreamedClaims sink(out);
    return next_into(sink, max);
  }

 private:
  template <class Out>
  size_t next_into(Out& out, size_t max) {
    if (selection_.by == ClaimSelection::By::All) {
      // all_claims()'s walk: `claims` in key order, each entry a candidate.
      cursor_.walk([&](const Txn& txn, std::string_view key, std::string_view) {
        const uint64_t skipped = out.skipped();
        if (auto seq = codec::read_seq(key)) keep_if_matching(b_, txn, *seq, selection_.filters, out);
        cursor_.skipped(out.skipped() - skipped);
        return out.kept() < max;
      });
      return out.kept();
    }
    out.expect(std::min(max, seqs_.size() - pos_));
    cursor_.read([&](const Txn& txn) {
      pos_ = keep_matching(b_, txn, seqs_, pos_, selection_.filters, max, out);
      cursor_.skipped(out.skipped());
      return pos_ < seqs_.size();
    });
    return out.kept();
  }

  const LmdbBackend& b_;
  const ClaimSelection selection_;
  SnapshotCursor cursor_;
  std::vector<uint64_t> seqs_;  // the candidates of a lookup, read in the snapshot
  size_t pos_ = 0;              // the next of them to walk
};

}  // namespace

std::unique_ptr<ClaimStream> LmdbBackend::stream_claims(const ClaimSelection& selection) {
  MDB_env* e = env();
  return std::make_unique<StoredClaimStream>(*this, e, scans_, selection);
}

}  // namespace zorlet_store::backend::lmdb
