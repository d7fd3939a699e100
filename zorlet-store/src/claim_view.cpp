/*
 * Builds ClaimView records from stored claims and owns what they point into. view_of copies a
 * claim's fields into a view whose texts refer to that claim, and renders the payload to JSON only
 * into a string the caller supplies. ClaimBatch::add either takes over a Claim, boxing it and its
 * payload text so their addresses survive growth, or appends a view whose bytes were already kept
 * in the batch's ByteArena. The arena copies bytes into growing blocks and can drop its newest
 * bytes through mark and rewind.
 */
#include "claim_view.h"

#include <algorithm>

#include "zorlet_core/json.h"

namespace zorlet_store::backend {

namespace {

// An absent text stays absent rather than becoming an empty view, so a missing field and an empty
// one stay distinct.
OptTextView opt(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

EntityRefView entity_view(const zorlet_core::types::EntityRef& e) {
  return {e.id, e.entity_type, e.display_name, TextMapView(e.external_ids)};
}

}  // namespace

ClaimView view_of(const Claim& c, std::string* payload_text) {
  ClaimView v;
  v.claim_id = c.claim_id;
  v.content_id = c.content_id;
  v.subject = entity_view(c.subject);
  v.predicate_id = c.predicate.id;
  v.predicate_type = c.predicate.predicate_type;
  v.object = entity_view(c.object);
  v.confidence = c.confidence;
  const auto& p = c.provenance;
  v.source_type = p.source_type;
  v.source_id = p.source_id;
  v.method = opt(p.method);
  v.chain = TextListView(p.chain);
  v.model_version = opt(p.model_version);
  v.organization = opt(p.organization);
  v.project = opt(p.project);
  v.agent_id = opt(p.agent_id);
  v.source_version = opt(p.source_version);
  v.labels = TextMapView(p.labels);
  if (c.payload) {
    v.has_payload = true;
    v.schema_ref = c.payload->schema_ref;
    if (payload_text) {
      *payload_text = zorlet_core::json::to_text(c.payload->data);
      v.data_json = *payload_text;
    }
  }
  v.timestamp = c.timestamp;
  v.status = c.status;
  v.ns = c.ns;
  v.expires_at = c.expires_at;
  return v;
}

std::string_view ByteArena::keep(std::string_view bytes) {
  if (blocks_.empty() || blocks_.back().size - used_ < bytes.size()) {
    // Blocks double from a small first one: most lookups keep a few records.
    const size_t planned = std::min(kLargestBlock, kFirstBlock << std::min<size_t>(blocks_.size(), 8));
    const size_t size = std::max(planned, bytes.size());
    blocks_.push_back({std::make_unique_for_overwrite<char[]>(size), size});
    used_ = 0;
  }
  char* at = blocks_.back().bytes.get() + used_;
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  used_ += bytes.size();
  return {at, bytes.size()};
}

void ByteArena::reuse() {
  if (blocks_.size() > 1) {
    auto largest = std::max_element(blocks_.begin(), blocks_.end(),
                                    [](const Block& a, const Block& b) { return a.size < b.size; });
    Block keep = std::move(*largest);
    blocks_.clear();
    blocks_.push_back(std::move(keep));
  }
  used_ = 0;
}

void ByteArena::rewind(Mark m) {
  if (m.blocks == 0) {
    blocks_.clear();
    used_ = 0;
    return;
  }
  blocks_.resize(m.blocks);
  used_ = m.used;
}

ClaimBatch ClaimBatch::of(std::vector<Claim> claims) {
  ClaimBatch b;
  b.reserve(claims.size());
  for (Claim& c : claims) b.add(std::move(c));
  return b;
}

ClaimBatch ClaimBatch::of(std::vector<std::pair<Claim, uint64_t>> claims) {
  ClaimBatch b;
  b.reserve(claims.size());
  for (auto& [c, depth] : claims) b.add(std::move(c), depth);
  return b;
}

// Called before the claim's view is appended.
void ClaimBatch::note_depth(uint64_t depth) {
  // Must run before the view is pushed, so views_.size() counts only earlier views: three views at
  // depth 0, then one at depth 2, leave depths_ as 0,0,0,2, and from then on every add appends, 0
  // included.
  if (depth == 0 && depths_.empty()) return;  // every depth so far is 0
  depths_.resize(views_.size(), 0);
  depths_.push_back(depth);
}

void ClaimBatch::add(Claim claim, uint64_t depth) {
  const Claim& kept = *owned_.emplace_back(std::make_unique<Claim>(std::move(claim)));
  std::string* text = kept.payload ? payload_texts_.emplace_back(std::make_unique<std::string>()).get() : nullptr;
  note_depth(depth);
  views_.push_back(view_of(kept, text));
}

void ClaimBatch::add(const ClaimView& view, uint64_t depth) {
  note_depth(depth);
  views_.push_back(view);
}

}  // namespace zorlet_store::backend
