/*
 * Shared StorageBackend logic that both backends inherit: deriving inverse claims for an entity,
 * reading alias groups without path compression, and default view-batch lookups. Alias reads
 * normalise the asked id, then use the read-only find and group lookups on `aliases_`, so they
 * never change the union-find. Each `_views` default calls the matching pure virtual owned-claim
 * lookup and packs its result into a ClaimBatch, so a backend that overrides nothing still answers
 * every view form.
 */
#include "backend.h"

#include <set>
#include <tuple>

#include "zorlet_core/normalization.h"
#include "zorlet_core/vocabulary.h"

namespace zorlet_store::backend {

void append_inverse_claims(std::vector<Claim>& base, const std::string& canonical) {
  using Triple = std::tuple<std::string, std::string, std::string>;
  std::set<Triple> known;
  for (const Claim& c : base) known.emplace(c.subject.id, c.predicate.id, c.object.id);
  // Derived claims are gathered apart and appended at the end, because pushing into `base` inside
  // the range-for would invalidate its iterators.
  std::vector<Claim> derived;
  for (const Claim& c : base) {
    // This is an exact string comparison with no normalisation, so a claim whose object is an
    // alias rather than the canonical id itself gets no inverse.
    if (c.object.id != canonical) continue;
    auto inverse = zorlet_core::vocabulary::inverse_predicate(c.predicate.id);
    if (!inverse) continue;
    // The emplace fails for a triple already present, whether stored or derived earlier in this
    // pass. For example, claim c1 (a, P, b), with b canonical and Q the inverse of P, yields
    // "inv:c1" as (b, Q, a) unless (b, Q, a) was already known.
    if (!known.emplace(canonical, std::string(*inverse), c.subject.id).second) continue;
    // The copy keeps every other field of the source claim (confidence, source, timestamps); only
    // the id, direction, predicate and method change.
    Claim d = c;
    d.claim_id = "inv:" + c.claim_id;
    std::swap(d.subject, d.object);
    d.predicate.id = std::string(*inverse);
    d.provenance.method = "inverse_derived";
    derived.push_back(std::move(d));
  }
  base.insert(base.end(), std::make_move_iterator(derived.begin()), std::make_move_iterator(derived.end()));
}

std::string StorageBackend::resolve_id(std::string_view entity_id) const {
  return aliases_.find_readonly(zorlet_core::normalization::normalize_entity_id(entity_id));
}

StringSet StorageBackend::canonical_group(const std::string& canonical) const {
  return aliases_.get_group_readonly(zorlet_core::normalization::normalize_entity_id(canonical));
}

std::vector<Claim> StorageBackend::claims_for_with_inverse(const std::string& entity_id, const OptText& predicate_type,
                                                           const OptText& source_type, double min_confidence,
                                                           bool include_inverse) {
  std::vector<Claim> base = claims_for(entity_id, predicate_type, source_type, min_confidence, 0);
  // Inverses come only from the claims `claims_for` just returned, matched against the entity's
  // canonical id, not against the id as asked.
  if (include_inverse) append_inverse_claims(base, resolve_id(entity_id));
  return base;
}

StringSet StorageBackend::alias_group_of(std::string_view entity_id) const {
  std::string id = zorlet_core::normalization::normalize_entity_id(entity_id);
  // Most ids are named by no alias: such an id is its own root, and when it
  // is normal already (as a normalised ASCII id always is), its group is
  // found at once, without resolving and normalising it again.
  if (!aliases_.parent.contains(id) && zorlet_core::normalization::is_normal_entity_id(id)) {
    // Returns a copy of the stored group, so the caller may change it freely.
    if (auto g = aliases_.groups.find(id); g != aliases_.groups.end()) return g->second;
    // An id with no group entry forms a group of itself alone.
    return {std::move(id)};
  }
  // An aliased or non-normal id is resolved first, and its root is normalised again inside
  // `canonical_group`.
  return canonical_group(aliases_.find_readonly(id));
}

ClaimBatch StorageBackend::get_claim_views(const std::string& claim_id) {
  ClaimBatch batch;
  // A missing claim gives an empty batch rather than an error.
  if (auto c = get_claim(claim_id)) batch.add(std::move(*c));
  return batch;
}

ClaimBatch StorageBackend::claims_for_views(const std::string& entity_id, const OptText& predicate_type,
                                            const OptText& source_type, double min_confidence, uint64_t limit) {
  return ClaimBatch::of(claims_for(entity_id, predicate_type, source_type, min_confidence, limit));
}

ClaimBatch StorageBackend::claims_by_source_id_views(const std::string& source_id) {
  return ClaimBatch::of(claims_by_source_id(source_id));
}

ClaimBatch StorageBackend::claims_by_content_id_views(const std::string& content_id) {
  return ClaimBatch::of(claims_by_content_id(content_id));
}

ClaimBatch StorageBackend::claims_by_predicate_id_views(const std::string& predicate_id) {
  return ClaimBatch::of(claims_by_predicate_id(predicate_id));
}

ClaimBatch StorageBackend::claims_in_range_views(int64_t min_ts, int64_t max_ts) {
  return ClaimBatch::of(claims_in_range(min_ts, max_ts));
}

ClaimBatch StorageBackend::bfs_claims_views(const std::string& entity_id, uint64_t max_depth) {
  return ClaimBatch::of(bfs_claims(entity_id, max_depth));
}

}  // namespace zorlet_store::backend
