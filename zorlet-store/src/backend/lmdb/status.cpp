// Status changes, purge and alias reset.
//
// A status change never rewrites the (compressed, immutable) claim: it puts
// one byte, the status code, under the claim id in `status_overrides`. The
// in-memory `tombstoned_ids` follows only after the commit, so a lookup can
// never hide a claim whose retraction did not reach the disk.
//
// A purge is the one physical removal: of the entries a claim produces
// (`for_each_entry`) it deletes `claims[seq]`, `claim_id_idx[claim_id]` and
// `claim_summaries[seq]`, nothing else. Every
// other index keeps its entries; lookups skip sequence numbers whose claim
// record is gone, and `compact` reclaims the space.
#include <algorithm>
#include <span>

#include "backend/lmdb/lmdb_backend.h"
#include "zorlet_core/log.h"

namespace zorlet_store::backend::lmdb {

using zorlet_core::errors::fail;

namespace {

// Claims per purge transaction: bounds the size of one write.
constexpr size_t kPurgeChunk = 10000;

constexpr std::string_view kSameAs = "same_as";

bool has_claim(const Txn& txn, MDB_dbi claim_id_idx, std::string_view claim_id) {
  std::string_view seq;
  return key_fits(claim_id) && txn.get(claim_id_idx, claim_id, seq) == MDB_SUCCESS;
}

int put_status(Txn& txn, MDB_dbi status_overrides, std::string_view claim_id, ClaimStatus status) {
  const char code = static_cast<char>(status);
  return txn.put(status_overrides, claim_id, std::string_view(&code, 1));
}

// Every sequence number under `source_id` in `source_idx`, in index order.
Result<std::vector<uint64_t>> source_seqs(MDB_env* env, MDB_dbi source_idx, std::string_view source_id) {
  std::vector<uint64_t> seqs;
  Txn txn;
  if (int rc = Txn::begin(env, false, txn); rc != MDB_SUCCESS) return fail_lmdb("purge read_txn", rc);
  WalkStep failed = WalkStep::Open;
  int rc = for_each_dup(
      txn, source_idx, source_id,
      [&](std::string_view v) {
        if (auto seq = codec::read_seq(v)) seqs.push_back(*seq);
      },
      &failed);
  if (rc != MDB_SUCCESS)
    return fail_lmdb(failed == WalkStep::Next ? "purge source_idx item" : "purge source_idx iter", rc);
  return seqs;
}

// Deletes the entries of `claim` (stored under `seq`) that make it visible:
// its record, its id entry while that still names this claim, and its
// summary. Deletion failures are ignored: the claim record is what makes a
// claim visible, and its absence is what lookups test.
void delete_visible_entries(Txn& txn, const Dbs& dbs, const Claim& claim, std::string_view seq) {
  for_each_entry(claim, seq, {}, true, [&](ClaimEntry e, const EntryBytes& key, const EntryBytes&) {
    const MDB_dbi dbi = dbs.*kDatabases[entry_of(e).db].handle;
    const std::string_view k = bytes_of(key);
    std::string_view indexed;
    switch (e) {
      case ClaimEntry::Record:
      case ClaimEntry::Summary:
        txn.del(dbi, k);
        break;
      case ClaimEntry::ClaimId:
        if (key_fits(k) && txn.get(dbi, k, indexed) == MDB_SUCCESS &&
            codec::read_seq(indexed) == codec::read_seq(seq)) txn.del(dbi, k);
        break;
      default:
        break;  // kept; lookups skip sequence numbers without a record
    }
  });
}

}  // namespace

Result<bool> LmdbBackend::update_claim_status(const std::string& claim_id, ClaimStatus status) {
  MDB_env* e = env();
  Txn txn;
  if (int rc = Txn::begin(e, true, txn); rc != MDB_SUCCESS) return fail_lmdb("begin_write", rc);
  // The existence test runs in the writing transaction itself, so no other
  // writer can remove the claim between the test and the put.
  if (!has_claim(txn, dbs_.claim_id_idx, claim_id)) return false;
  if (int rc = put_status(txn, dbs_.status_overrides, claim_id, status); rc != MDB_SUCCESS)
    return fail_lmdb("put status", rc);
  if (int rc = txn.commit(); rc != MDB_SUCCESS) return fail_lmdb("commit", rc);
  note_status(claim_id, status);
  return true;
}

Result<uint64_t> LmdbBackend::update_claim_status_batch(std::vector<std::pair<std::string, ClaimStatus>> updates) {
  MDB_env* e = env();
  if (updates.empty()) return 0;
  Txn txn;
  if (int rc = Txn::begin(e, true, txn); rc != MDB_SUCCESS) return fail_lmdb("begin_write", rc);
  std::vector<size_t> written;
  written.reserve(updates.size());
  for (size_t i = 0; i < updates.size(); ++i) {
    const auto& [claim_id, status] = updates[i];
    if (!has_claim(txn, dbs_.claim_id_idx, claim_id)) continue;
    if (put_status(txn, dbs_.status_overrides, claim_id, status) == MDB_SUCCESS) written.push_back(i);
  }
  if (int rc = txn.commit(); rc != MDB_SUCCESS) return fail_lmdb("commit", rc);
  // List order, so that an id listed twice ends with its last status here too.
  for (size_t i : written) note_status(updates[i].first, updates[i].second);
  return written.size();
}

Result<uint64_t> LmdbBackend::purge_source(const std::string& source_id) {
  MDB_env* e = env();
  // Defence only: NativeStore decides the read-only rule for every caller.
  if (read_only_) return fail(ZorletError::read_only());
  auto seqs = source_seqs(e, dbs_.source_idx, source_id);
  if (!seqs) return fail(seqs.error());
  if (seqs->empty()) return 0;

  uint64_t purged = 0;
  bool same_as_purged = false;
  std::span<const uint64_t> rest(*seqs);
  while (!rest.empty()) {
    std::span<const uint64_t> chunk = rest.first(std::min(rest.size(), kPurgeChunk));
    rest = rest.subspan(chunk.size());
    Txn txn;
    if (int rc = Txn::begin(e, true, txn); rc != MDB_SUCCESS) return fail_lmdb("purge write_txn", rc);
    for (uint64_t seq : chunk) {
      auto key = codec::seq_key(seq);
      std::string_view value;
      if (txn.get(dbs_.claims, codec::view(key), value) != MDB_SUCCESS) continue;  // purged already
      auto claim = codec::decompress_claim(value);
      if (!claim) continue;
      delete_visible_entries(txn, dbs_, *claim, codec::view(key));
      same_as_purged = same_as_purged || claim->predicate.id == kSameAs;
      ++purged;
    }
    if (int rc = txn.commit(); rc != MDB_SUCCESS) return fail_lmdb("purge commit", rc);
  }
  if (same_as_purged) {
    zorlet_core::log::info(kLogTarget, "purge_source: same_as claims purged, rebuilding aliases");
    if (auto r = clear_aliases(); !r) return fail(r.error());
  }
  return purged;
}

Result<void> LmdbBackend::clear_aliases() {
  MDB_env* e = env();
  // Defence only: NativeStore decides the read-only rule for every caller.
  if (read_only_) return fail(ZorletError::read_only());
  reset_aliases();
  if (auto r = flush_in_memory_state(); !r) return r;

  std::vector<Claim> same_as;
  {
    Txn txn;
    if (int rc = Txn::begin(e, false, txn); rc != MDB_SUCCESS) return fail_lmdb("clear_aliases read", rc);
    same_as = load_claims(txn, dup_seqs(txn, dbs_.predicate_idx, kSameAs));
  }
  // "not_same_as" claims are not replayed: the groups become exactly the
  // union of the remaining "same_as" claims, whatever their status.
  for (const Claim& claim : same_as) unite_aliases(claim.subject.id, claim.object.id);
  return flush_in_memory_state();
}

}  // namespace zorlet_store::backend::lmdb
