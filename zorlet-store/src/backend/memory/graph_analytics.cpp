// In-memory graph traversal and analytics, computed from the claim log on
// every call: there are no counter tables and no causal index here.
//
// Aggregations keep their keys in first-seen order (acceptance order of the
// claims that created them), so ties after the stable sorts come out in that
// order.
#include <algorithm>
#include <deque>
#include <unordered_set>

#include "backend/memory/memory_backend.h"
#include "zorlet_core/normalization.h"
#include "zorlet_core/vocabulary.h"

namespace zorlet_store::backend::memory {

using zorlet_core::normalization::normalize_entity_id;

namespace {

// A map that remembers the order in which its keys first appeared.
template <class V>
class Ordered {
 public:
  // Inserts a default V on a key's first use and records its slot, so entries() lists keys in
  // first-use order; the key is held both in the slot map and in the entry.
  V& operator[](const std::string& key) {
    auto [it, fresh] = slot_.try_emplace(key, entries_.size());
    if (fresh) entries_.emplace_back(key, V{});
    return entries_[it->second].second;
  }
  const std::vector<std::pair<std::string, V>>& entries() const { return entries_; }

 private:
  std::unordered_map<std::string, std::size_t> slot_;
  std::vector<std::pair<std::string, V>> entries_;
};

// Holds a count and a sum of confidences, read back as the mean sum / count.
struct Tally {
  uint64_t count = 0;
  double sum = 0.0;
  void add(double confidence) {
    ++count;
    sum += confidence;
  }
};

}  // namespace

// ---- Graph ----

std::vector<std::string> MemoryBackend::neighbors(const std::string& entity_id) {
  const std::string r = resolve_id(entity_id);
  const StringSet group = canonical_group(r);
  StringSet seen;
  std::vector<std::string> out;
  // Only the resolved id's own list is walked; the group decides which end is the other: when the
  // subject is in the group the object is taken, otherwise the subject. Each neighbour comes out
  // once, in claim order.
  for (const Claim* c : claim_log_.for_entity(r)) {
    if (!visible(*c)) continue;
    const std::string& other = group.contains(c->subject.id) ? c->object.id : c->subject.id;
    if (seen.insert(other).second) out.push_back(other);
  }
  return out;
}

// Comes from the log's adjacency, which covers every stored claim, hidden ones included.
AdjacencyMap MemoryBackend::get_adjacency_list() { return claim_log_.adjacency(); }

std::vector<std::pair<Claim, uint64_t>> MemoryBackend::bfs_claims(const std::string& entity_id, uint64_t max_depth) {
  std::vector<std::pair<Claim, uint64_t>> out;
  const StringSet group = alias_group_of(entity_id);
  // A depth of zero returns nothing; otherwise each visible claim touching the frontier is
  // reported with the level at which it was met, starting at 1.
  if (max_depth == 0) return out;
  // The whole group starts visited, so its members never enter a later frontier.
  StringSet visited = group;
  StringSet frontier = group;
  for (uint64_t depth = 1; !frontier.empty(); ++depth) {
    StringSet next;
    for (const Claim* c : claim_log_.for_entities(frontier)) {
      if (!visible(*c)) continue;
      out.emplace_back(overlaid(*c), depth);
      // Only visible claims expand the search; each newly seen end joins the next level.
      for (const std::string* end : {&c->subject.id, &c->object.id})
        if (visited.insert(*end).second) next.insert(*end);
    }
    frontier = std::move(next);
    // The loop also stops earlier once a level finds no new entity.
    if (depth == max_depth) break;
  }
  return out;
}

bool MemoryBackend::path_exists(const std::string& a, const std::string& b, uint64_t max_depth) {
  // Hidden claims still connect: this answers over every stored edge.
  const std::string x = resolve_id(a);
  const std::string y = resolve_id(b);
  // Equal resolved ids answer true even for a depth of zero.
  if (x == y) return true;
  if (max_depth == 0) return false;
  StringSet visited{x};
  StringSet frontier{x};
  // levels counts expansions: with max_depth 1 only the ends of x's own claims are checked, with 2
  // also the ends of their claims. Ends are compared exactly as stored, without resolving.
  for (uint64_t levels = 0; !frontier.empty();) {
    StringSet next;
    for (const Claim* c : claim_log_.for_entities(frontier)) {
      for (const std::string* end : {&c->subject.id, &c->object.id}) {
        // Returns as soon as y is met as either end of any claim.
        if (*end == y) return true;
        if (visited.insert(*end).second) next.insert(*end);
      }
    }
    frontier = std::move(next);
    if (++levels == max_depth) break;
  }
  return false;
}

std::vector<CausalEdge> MemoryBackend::outgoing_causal_edges(const std::string& entity_id,
                                                             const StringSet& predicates) {
  std::vector<CausalEdge> out;
  if (predicates.empty()) return out;
  // Only claims naming the id as subject count, in append order.
  const std::string id = normalize_entity_id(entity_id);
  for (const Claim* c : claim_log_.for_entity(id)) {
    if (c->subject.id != id || !predicates.contains(c->predicate.id) || !visible(*c)) continue;
    out.push_back(CausalEdge{c->object.id, c->predicate.id, c->confidence});
  }
  return out;
}

std::vector<ClosureEntry> MemoryBackend::transitive_closure(const std::string& entity_id, const StringSet& predicates,
                                                            uint64_t max_depth) {
  // Depth is capped at 5 whatever is asked.
  const uint64_t cap = std::min<uint64_t>(max_depth, 5);
  const std::string s = resolve_id(entity_id);
  StringSet visited{s};
  std::deque<ClosureEntry> queue;
  std::vector<ClosureEntry> out;
  // The first hop keeps each edge's own predicate and confidence, at depth 1.
  for (auto& e : outgoing_causal_edges(s, predicates))
    if (!visited.contains(e.target)) queue.push_back({std::move(e.target), std::move(e.predicate), 1, e.confidence});
  while (!queue.empty()) {
    ClosureEntry entry = std::move(queue.front());
    queue.pop_front();
    // The first path to reach a target in breadth-first order decides it.
    if (!visited.insert(entry.target).second) continue;
    // Entries at the cap are still reported but not expanded.
    if (entry.depth < cap) {
      for (auto& e : outgoing_causal_edges(entry.target, predicates)) {
        if (visited.contains(e.target)) continue;
        // The path's predicate is composed with the next edge's, and confidence multiplies: s to a
        // at 0.8 then a to b at 0.5 gives b at depth 2 with 0.4.
        std::string_view composed = zorlet_core::vocabulary::compose_predicates(entry.predicate, e.predicate);
        // A composition that comes out as associated_with ends that path.
        if (composed == "associated_with") continue;
        queue.push_back({std::move(e.target), std::string(composed), entry.depth + 1, entry.confidence * e.confidence});
      }
    }
    // Direct targets of the start are walked through but never returned; only depth 2 and beyond
    // are.
    if (entry.depth > 1) out.push_back(std::move(entry));
  }
  return out;
}

// ---- Analytics: visible claims only, ids compared exactly as passed ----

std::unordered_map<std::string, uint64_t> MemoryBackend::predicate_counts() {
  std::unordered_map<std::string, uint64_t> counts;
  // Full scan of the log, visible claims only, keyed by predicate id.
  for (const Claim& c : claim_log_.claims())
    if (visible(c)) ++counts[c.predicate.id];
  return counts;
}

// Claims naming the entity as subject or object, each once. The entity index
// lists exactly these, in acceptance order, so no full scan is needed.
std::vector<SourceCount> MemoryBackend::entity_source_counts(const std::string& entity_id) {
  Ordered<Tally> by_source;
  for (const Claim* c : claim_log_.for_entity(entity_id))
    if (visible(*c)) by_source[c->provenance.source_id].add(c->confidence);
  std::vector<SourceCount> out;
  // Each source's mean confidence is its sum over its count; the stable sort by count, descending,
  // keeps first-seen order for ties.
  for (const auto& [source, t] : by_source.entries()) out.push_back({source, t.count, t.sum / t.count});
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
  return out;
}

std::vector<PredicateCount> MemoryBackend::entity_predicate_counts(const std::string& entity_id) {
  Ordered<uint64_t> by_predicate;
  for (const Claim* c : claim_log_.for_entity(entity_id))
    if (visible(*c)) ++by_predicate[c->predicate.id];
  std::vector<PredicateCount> out;
  // Same ordering rule as the source counts: count descending, first-seen order among equal
  // counts.
  for (const auto& [predicate, n] : by_predicate.entries()) out.push_back({predicate, n});
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
  return out;
}

std::vector<Contradiction> MemoryBackend::find_contradictions(const std::string& pred_a, const std::string& pred_b) {
  struct PairTally {
    const Claim* first = nullptr;  // names the pair
    Tally a;
    Tally b;
  };
  // "len(subject):subject object" names a pair unambiguously.
  auto pair_key = [](const Claim& c) {
    // The length prefix keeps splits apart: subject ab with object c gives 2:abc, subject a with
    // object bc gives 1:abc. The pair is directed, so (x, y) and (y, x) are different keys.
    return std::to_string(c.subject.id.size()) + ':' + c.subject.id + c.object.id;
  };
  Ordered<PairTally> pairs;
  std::unordered_set<std::string> recorded;
  for (const Claim* c : claim_log_.by_predicate_id(pred_a)) {
    if (!visible(*c)) continue;
    std::string key = pair_key(*c);
    PairTally& t = pairs[key];
    // The first visible pred_a claim for a pair supplies the ids reported for it.
    if (t.first == nullptr) t.first = c;
    t.a.add(c->confidence);
    recorded.insert(std::move(key));
  }
  for (const Claim* c : claim_log_.by_predicate_id(pred_b)) {
    if (!visible(*c)) continue;
    std::string key = pair_key(*c);
    // Only pairs already seen under pred_a take pred_b counts, so pairs met only under pred_b
    // never enter `pairs`. If pred_a equals pred_b, every claim counts on both sides.
    if (recorded.contains(key)) pairs[key].b.add(c->confidence);
  }
  std::vector<Contradiction> out;
  for (const auto& [key, t] : pairs.entries()) {
    // Pairs with no pred_b claim are dropped.
    if (t.b.count == 0) continue;
    out.push_back({t.first->subject.id, t.first->object.id, t.a.count, t.b.count, t.a.sum / t.a.count,
                   t.b.sum / t.b.count});
  }
  // Sorted by the pair's total claim count, descending; ties keep first-seen order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& x, const auto& y) { return x.count_a + x.count_b > y.count_a + y.count_b; });
  return out;
}

std::vector<std::string> MemoryBackend::find_single_source_entities(uint64_t min_claims) {
  struct Sources {
    std::string first;
    uint64_t count = 0;  // claims from `first`
    bool several = false;
  };
  Ordered<Sources> entities;
  // The first claim end sets the source; a second, different source marks the entity as having
  // several, after which its count no longer changes.
  auto add = [&](const std::string& entity, const std::string& source) {
    Sources& s = entities[entity];
    if (s.count == 0) {
      s.first = source;
      s.count = 1;
    } else if (s.first == source) {
      ++s.count;
    } else {
      s.several = true;
    }
  };
  // Both ends of each visible claim count, so a claim whose subject and object are the same id
  // counts twice for it.
  for (const Claim& c : claim_log_.claims()) {
    if (!visible(c)) continue;
    add(c.subject.id, c.provenance.source_id);
    add(c.object.id, c.provenance.source_id);
  }
  std::vector<std::string> out;
  for (const auto& [entity, s] : entities.entries())
    if (!s.several && s.count >= min_claims) out.push_back(entity);
  return out;
}

std::vector<Gap> MemoryBackend::gap_analysis(const std::string& entity_type, const std::vector<std::string>& expected,
                                             uint64_t limit) {
  Ordered<StringSet> present;
  // An entity enters `present` only through a visible claim carrying an expected predicate with
  // that entity type on that end, so entities of the type with none of these predicates never
  // appear in the result. A repeated predicate walks the same list again without changing the
  // sets.
  for (const std::string& p : expected) {
    for (const Claim* c : claim_log_.by_predicate_id(p)) {
      if (!visible(*c)) continue;
      if (c->subject.entity_type == entity_type) present[c->subject.id].insert(p);
      if (c->object.entity_type == entity_type) present[c->object.id].insert(p);
    }
  }
  std::vector<std::string> wanted;  // `expected` without repeats, first occurrence kept
  for (const std::string& p : expected)
    if (std::find(wanted.begin(), wanted.end(), p) == wanted.end()) wanted.push_back(p);
  std::vector<Gap> out;
  for (const auto& [entity, has] : present.entries()) {
    Gap g{entity, {}};
    for (const std::string& p : wanted)
      if (!has.contains(p)) g.missing.push_back(p);
    // Entities holding every expected predicate are left out.
    if (!g.missing.empty()) out.push_back(std::move(g));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Gap& a, const Gap& b) { return a.missing.size() > b.missing.size(); });
  // A limit of zero means no cap; the cut comes after the sort by number missing, descending.
  if (limit != 0 && out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace zorlet_store::backend::memory
