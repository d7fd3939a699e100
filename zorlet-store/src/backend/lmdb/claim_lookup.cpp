// Claim lookups, the visibility rule and the tombstone overlay.
//
// Every lookup checks the environment first (a closed store is a fault, not
// an answer) and runs as one ReadCall (read_call.h), which reports what the
// lookup cannot show: a lookup that cannot proceed answers with its empty
// result, and entries that do not decode are skipped and counted there.
//
// What scans return: `view().visible(claim_id, namespace)` decides, and every
// returned copy of a tombstoned claim shows status Tombstoned. Other status
// overrides (archived, verified, ...) are seen only by `get_claim`.
//
// The lookups that answer with claim dicts are written once as a walk over
// either answer form (claim_walk.h): owned claims, or views into a batch of
// kept records.
#include <algorithm>

#include "backend/lmdb/claim_walk.h"
#include "backend/lmdb/lmdb_backend.h"
#include "zorlet_core/vocabulary.h"

namespace zorlet_store::backend::lmdb {

namespace {

std::optional<uint64_t> seq_of_claim_id(const Txn& txn, MDB_dbi claim_id_idx, std::string_view claim_id) {
  std::string_view value;
  if (!key_fits(claim_id) || txn.get(claim_id_idx, claim_id, value) != MDB_SUCCESS) return std::nullopt;
  return codec::read_seq(value);
}

}  // namespace

// ---- Shared read helpers ----

std::optional<Claim> LmdbBackend::load_claim(const Txn& txn, uint64_t seq) const {
  auto key = codec::seq_key(seq);
  std::string_view value;
  if (txn.get(dbs_.claims, codec::view(key), value) != MDB_SUCCESS) return std::nullopt;
  auto claim = codec::decompress_claim(value);
  if (!claim) {
    ReadCall::skipped(dbs_.claims);
    return std::nullopt;
  }
  return std::move(*claim);
}

std::vector<Claim> LmdbBackend::load_claims(const Txn& txn, const std::vector<uint64_t>& seqs) const {
  std::vector<Claim> out;
  out.reserve(seqs.size());
  for (uint64_t seq : seqs)
    if (auto c = load_claim(txn, seq)) out.push_back(std::move(*c));
  return out;
}

std::vector<uint64_t> LmdbBackend::dup_seqs(const Txn& txn, MDB_dbi dbi, std::string_view key) const {
  std::vector<uint64_t> out;
  for_each_dup(txn, dbi, key, [&](std::string_view v) {
    if (auto seq = codec::read_seq(v)) out.push_back(*seq);
  });
  return out;
}

// Each claim once, at its first sighting. The sightings are listed whole and
// then thinned in place; seqs are dense from 0, so a bitmap up to the largest
// marks the seen ones in one bit each (a large alias group lists most of the
// store). A largest seq far beyond the list (a damaged entry) takes a hash set.
std::vector<uint64_t> LmdbBackend::entity_claim_seqs(const Txn& txn, const StringSet& ids) const {
  if (ids.size() == 1) return dup_seqs(txn, dbs_.entity_claims_idx, *ids.begin());
  std::vector<uint64_t> seqs;
  for (const std::string& id : ids)
    for_each_dup(txn, dbs_.entity_claims_idx, id, [&](std::string_view v) {
      if (auto seq = codec::read_seq(v)) seqs.push_back(*seq);
    });
  auto first_sightings = [&](auto&& first) {
    size_t kept = 0;
    for (uint64_t seq : seqs)
      if (first(seq)) seqs[kept++] = seq;
    seqs.resize(kept);
  };
  const uint64_t top = seqs.empty() ? 0 : *std::max_element(seqs.begin(), seqs.end());
  if (top / 64 <= seqs.size()) {  // the bitmap is no larger than the list
    std::vector<bool> seen(static_cast<size_t>(top) + 1);
    first_sightings([&](uint64_t seq) { return !seen[seq] && (seen[seq] = true); });
  } else {
    std::unordered_set<uint64_t> seen;
    first_sightings([&](uint64_t seq) { return seen.insert(seq).second; });
  }
  return seqs;
}

std::vector<Claim> LmdbBackend::claims_for_entities(const Txn& txn, const StringSet& ids) const {
  return load_claims(txn, entity_claim_seqs(txn, ids));
}

std::optional<codec::ClaimSummary> LmdbBackend::load_summary_by_seq(const Txn& txn, uint64_t seq) const {
  auto key = codec::seq_key(seq);
  std::string_view value;
  if (txn.get(dbs_.claim_summaries, codec::view(key), value) == MDB_SUCCESS)
    if (auto summary = codec::decode_summary(value)) return std::move(*summary);
  if (auto claim = load_claim(txn, seq)) return codec::summary_of(*claim);
  return std::nullopt;
}

void LmdbBackend::apply_tombstone_overlay(Claim& claim) const {
  if (view_.is_tombstoned(claim.claim_id)) claim.status = ClaimStatus::Tombstoned;
}

void LmdbBackend::apply_tombstone_overlay(ClaimView& claim) const {
  if (view_.is_tombstoned(claim.claim_id)) claim.status = ClaimStatus::Tombstoned;
}

namespace {

// The claims of `seqs` that pass the visibility rule, with the overlay, in order.
template <class Out>
void visible_into(const LmdbBackend& b, const Txn& txn, const std::vector<uint64_t>& seqs, Out& out) {
  out.reserve(seqs.size());
  keep_matching(b, txn, seqs, 0, ClaimFilters{}, 0, out);
}

// A claim lookup: the seqs of its selection, walked in one ReadCall. The
// streams of claim_stream.cpp walk the same seqs with the same rule.
template <class Out>
void select_into(const LmdbBackend& b, const ClaimSelection& selection, uint64_t limit, std::string_view operation,
                 Out& out) {
  MDB_env* e = b.env();
  ReadCall read(e, b.dbs(), operation);
  if (!read) return;
  Txn& txn = read.txn();
  const std::vector<uint64_t> seqs = b.selection_seqs(txn, selection);
  out.reserve(limit != 0 ? std::min<uint64_t>(limit, seqs.size()) : seqs.size());
  // Claims are decoded one at a time so that a limit stops the work early.
  keep_matching(b, txn, seqs, 0, selection.filters, limit, out);
}

template <class Out>
void by_str_index_into(const LmdbBackend& b, ClaimSelection::By by, const std::string& key,
                       std::string_view operation, Out& out) {
  ClaimSelection selection;
  selection.by = by;
  selection.key = key;
  select_into(b, selection, 0, operation, out);
}

template <class Out>
void get_claim_into(const LmdbBackend& b, const std::string& claim_id, Out& out) {
  ReadCall read(b.env(), b.dbs(), "get_claim");
  if (!read) return;
  Txn& txn = read.txn();
  auto seq = seq_of_claim_id(txn, b.dbs().claim_id_idx, claim_id);
  if (!seq || !out.load(b, txn, *seq)) return;
  ClaimView& claim = out.candidate();
  std::string_view status;
  if (txn.get(b.dbs().status_overrides, claim_id, status) == MDB_SUCCESS && !status.empty()) {
    auto code = static_cast<uint8_t>(status[0]);
    claim.status = zorlet_core::types::status_from_code(code).value_or(ClaimStatus::Active);
  }
  b.apply_tombstone_overlay(claim);
  out.keep();
}

template <class Out>
void claims_for_into(const LmdbBackend& b, const std::string& entity_id, const OptText& predicate_type,
                     const OptText& source_type, double min_confidence, uint64_t limit, Out& out) {
  ClaimSelection selection;
  selection.by = ClaimSelection::By::Entity;
  selection.key = entity_id;
  selection.filters = {predicate_type, source_type, min_confidence};
  select_into(b, selection, limit, "claims_for", out);
}

// Timestamp keys are big-endian two's complement without a sign flip, so in
// key order the non-negative timestamps come first and the negative ones
// after them. A range is therefore walked as up to two key runs, negative
// part first, which returns claims in ascending timestamp order and finds
// every claim of a range that spans zero.
std::vector<uint64_t> range_seqs(const Txn& txn, MDB_dbi timestamp_idx, int64_t min_ts, int64_t max_ts) {
  std::vector<uint64_t> seqs;
  Cursor cur;
  if (min_ts > max_ts || Cursor::open(txn, timestamp_idx, cur) != MDB_SUCCESS) return seqs;
  auto walk = [&](int64_t lo, int64_t hi) {
    auto lo_key = codec::timestamp_key(lo), hi_key = codec::timestamp_key(hi);
    std::string_view hi_view = codec::view(hi_key);
    std::string_view k = codec::view(lo_key), v;
    for (int rc = cur.get(MDB_SET_RANGE, k, v); rc == MDB_SUCCESS && k <= hi_view; rc = cur.get(MDB_NEXT, k, v))
      if (auto seq = codec::read_seq(v)) seqs.push_back(*seq);
  };
  if (min_ts < 0) walk(min_ts, std::min<int64_t>(max_ts, -1));
  if (max_ts >= 0) walk(std::max<int64_t>(min_ts, 0), max_ts);
  return seqs;
}

template <class Out>
void claims_in_range_into(const LmdbBackend& b, int64_t min_ts, int64_t max_ts, Out& out) {
  if (min_ts > max_ts) return;
  ClaimSelection selection;
  selection.by = ClaimSelection::By::TimeRange;
  selection.min_ts = min_ts;
  selection.max_ts = max_ts;
  select_into(b, selection, 0, "claims_in_range", out);
}

}  // namespace

std::vector<uint64_t> LmdbBackend::selection_seqs(const Txn& txn, const ClaimSelection& selection) const {
  using By = ClaimSelection::By;
  switch (selection.by) {
    case By::Entity: return entity_claim_seqs(txn, alias_group_of(selection.key));
    case By::Source: return dup_seqs(txn, dbs_.source_idx, selection.key);
    case By::Content: return dup_seqs(txn, dbs_.content_id_idx, selection.key);
    case By::Predicate: return dup_seqs(txn, dbs_.predicate_idx, selection.key);
    case By::TimeRange: return range_seqs(txn, dbs_.timestamp_idx, selection.min_ts, selection.max_ts);
    case By::All: break;
  }
  return {};  // All walks `claims` itself (claim_stream.cpp)
}

std::vector<Claim> LmdbBackend::visible_claims(const Txn& txn, const std::vector<uint64_t>& seqs) const {
  OwnedClaims out;
  visible_into(*this, txn, seqs, out);
  return std::move(out.claims);
}

std::vector<Claim> LmdbBackend::claims_by_str_index(ClaimSelection::By by, const std::string& key,
                                                    std::string_view operation) {
  OwnedClaims out;
  by_str_index_into(*this, by, key, operation, out);
  return std::move(out.claims);
}

// ---- Lookups ----

std::optional<Claim> LmdbBackend::get_claim(const std::string& claim_id) {
  OwnedClaims out;
  get_claim_into(*this, claim_id, out);
  if (out.claims.empty()) return std::nullopt;
  return std::move(out.claims.front());
}

ClaimBatch LmdbBackend::get_claim_views(const std::string& claim_id) {
  ViewClaims out;
  get_claim_into(*this, claim_id, out);
  return std::move(out.batch);
}

bool LmdbBackend::claim_exists(const std::string& claim_id) {
  ReadCall read(env(), dbs_, __func__);
  if (!read || !key_fits(claim_id)) return false;
  Txn& txn = read.txn();
  std::string_view value;
  return txn.get(dbs_.claim_id_idx, claim_id, value) == MDB_SUCCESS;
}

uint64_t LmdbBackend::count_claims() {
  ReadCall read(env(), dbs_, __func__);
  if (!read) return 0;
  Txn& txn = read.txn();
  return txn.entries(dbs_.claims).value_or(0);
}

std::vector<Claim> LmdbBackend::all_claims(uint64_t offset, uint64_t limit) {
  ReadCall read(env(), dbs_, __func__);
  if (!read) return {};
  Txn& txn = read.txn();
  Cursor cur;
  if (Cursor::open(txn, dbs_.claims, cur) != MDB_SUCCESS) return {};
  std::vector<Claim> out;
  uint64_t skipped = 0;
  std::string_view k, v;
  for (int rc = cur.get(MDB_FIRST, k, v); rc == MDB_SUCCESS; rc = cur.get(MDB_NEXT, k, v)) {
    if (limit != 0 && out.size() >= limit) break;
    auto c = codec::decompress_claim(v);
    if (!c) ReadCall::skipped(dbs_.claims);
    if (!c || !view_.visible(c->claim_id, c->ns)) continue;
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    apply_tombstone_overlay(*c);
    out.push_back(std::move(*c));
  }
  return out;
}

std::vector<Claim> LmdbBackend::most_recent_claims(uint64_t n) {
  MDB_env* e = env();
  if (n == 0) return {};
  ReadCall read(e, dbs_, __func__);
  if (!read) return {};
  Txn& txn = read.txn();
  Cursor cur;
  if (Cursor::open(txn, dbs_.claims, cur) != MDB_SUCCESS) return {};
  std::vector<Claim> out;
  std::string_view k, v;
  for (int rc = cur.get(MDB_LAST, k, v); rc == MDB_SUCCESS && out.size() < n; rc = cur.get(MDB_PREV, k, v)) {
    auto c = codec::decompress_claim(v);
    if (!c) ReadCall::skipped(dbs_.claims);
    if (!c || !view_.visible(c->claim_id, c->ns)) continue;
    apply_tombstone_overlay(*c);
    out.push_back(std::move(*c));
  }
  // The most recently inserted claims, shown newest timestamp first; equal
  // timestamps keep their descending insertion order.
  std::stable_sort(out.begin(), out.end(), [](const Claim& a, const Claim& b) { return a.timestamp > b.timestamp; });
  return out;
}

std::vector<Claim> LmdbBackend::claims_for(const std::string& entity_id, const OptText& predicate_type,
                                           const OptText& source_type, double min_confidence, uint64_t limit) {
  OwnedClaims out;
  claims_for_into(*this, entity_id, predicate_type, source_type, min_confidence, limit, out);
  return std::move(out.claims);
}

ClaimBatch LmdbBackend::claims_for_views(const std::string& entity_id, const OptText& predicate_type,
                                         const OptText& source_type, double min_confidence, uint64_t limit) {
  ViewClaims out;
  claims_for_into(*this, entity_id, predicate_type, source_type, min_confidence, limit, out);
  return std::move(out.batch);
}

std::vector<Claim> LmdbBackend::claims_by_source_id(const std::string& source_id) {
  return claims_by_str_index(ClaimSelection::By::Source, source_id, __func__);
}

std::vector<Claim> LmdbBackend::claims_by_content_id(const std::string& content_id) {
  return claims_by_str_index(ClaimSelection::By::Content, content_id, __func__);
}

std::vector<Claim> LmdbBackend::claims_by_predicate_id(const std::string& predicate_id) {
  return claims_by_str_index(ClaimSelection::By::Predicate, predicate_id, __func__);
}

ClaimBatch LmdbBackend::claims_by_source_id_views(const std::string& source_id) {
  ViewClaims out;
  by_str_index_into(*this, ClaimSelection::By::Source, source_id, "claims_by_source_id", out);
  return std::move(out.batch);
}

ClaimBatch LmdbBackend::claims_by_content_id_views(const std::string& content_id) {
  ViewClaims out;
  by_str_index_into(*this, ClaimSelection::By::Content, content_id, "claims_by_content_id", out);
  return std::move(out.batch);
}

ClaimBatch LmdbBackend::claims_by_predicate_id_views(const std::string& predicate_id) {
  ViewClaims out;
  by_str_index_into(*this, ClaimSelection::By::Predicate, predicate_id, "claims_by_predicate_id", out);
  return std::move(out.batch);
}

std::vector<Claim> LmdbBackend::claims_in_range(int64_t min_ts, int64_t max_ts) {
  OwnedClaims out;
  claims_in_range_into(*this, min_ts, max_ts, out);
  return std::move(out.claims);
}

ClaimBatch LmdbBackend::claims_in_range_views(int64_t min_ts, int64_t max_ts) {
  ViewClaims out;
  claims_in_range_into(*this, min_ts, max_ts, out);
  return std::move(out.batch);
}

std::vector<std::string> LmdbBackend::get_claim_provenance_chain(const std::string& claim_id) {
  ReadCall read(env(), dbs_, __func__);
  if (!read) return {};
  Txn& txn = read.txn();
  auto seq = seq_of_claim_id(txn, dbs_.claim_id_idx, claim_id);
  if (!seq) return {};
  auto claim = load_claim(txn, *seq);
  if (!claim) return {};
  return std::move(claim->provenance.chain);
}

uint32_t LmdbBackend::corroboration_count(const std::string& content_id) {
  // The specified answer of a count that cannot be read is 1: the asked
  // content is at least its own evidence.
  constexpr uint32_t kUnreadCount = 1;
  ReadCall read(env(), dbs_, __func__);
  if (!read) return kUnreadCount;
  Txn& txn = read.txn();
  if (!key_fits(content_id)) return 0;
  Cursor cur;
  if (Cursor::open(txn, dbs_.content_id_idx, cur) != MDB_SUCCESS) return 0;
  std::string_view k = content_id, v;
  if (cur.get(MDB_SET_KEY, k, v) != MDB_SUCCESS) return 0;
  size_t n = 0;
  if (cur.count(n) != MDB_SUCCESS) return 0;
  return static_cast<uint32_t>(n);
}

}  // namespace zorlet_store::backend::lmdb
