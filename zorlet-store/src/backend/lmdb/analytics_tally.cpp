#include "backend/lmdb/analytics_tally.h"

#include <algorithm>
#include <array>
#include <future>
#include <numeric>
#include <string>

#include "backend/lmdb/env.h"
#include "backend/lmdb/huge_pages.h"

namespace zorlet_store::backend::lmdb {

namespace {

// Whether every byte of `text` sorts above the separator.
bool above_separator(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<uint8_t>(c) > codec::kSep; });
}

// One occurrence of a key: the ranks of its parts, and the claim's
// confidence where the table sums them (entity_pred_counts does not, and its
// occurrences are half the size without).
template <size_t Parts, bool Summed>
struct Occurrence {
  std::array<uint32_t, Parts> part;
  double confidence;
};
template <size_t Parts>
struct Occurrence<Parts, false> {
  std::array<uint32_t, Parts> part;
  static constexpr double confidence = 0.0;
};

// Orders occurrences by their parts, keeping claim order among equal keys:
// one stable counting pass per part, from the last part to the first, over
// `ranks` buckets.
template <size_t Parts, bool Summed>
void sort_by_parts(HugeVector<Occurrence<Parts, Summed>>& v, size_t ranks) {
  HugeVector<Occurrence<Parts, Summed>> spare(v.size());
  std::vector<size_t> start(ranks + 1);
  for (size_t d = Parts; d-- > 0;) {
    std::fill(start.begin(), start.end(), 0);
    for (const auto& o : v) ++start[o.part[d] + 1];
    std::partial_sum(start.begin(), start.end(), start.begin());
    for (const auto& o : v) spare[start[o.part[d]]++] = o;
    v.swap(spare);
  }
}

}  // namespace

bool AnalyticsTally::ranks_order_keys() const {
  std::vector<uint8_t> whole(ids_.size());
  for (uint32_t id = 0; id < ids_.size(); ++id) whole[id] = above_separator(ids_.text(id));
  for (const ClaimIds& c : claims_) {
    if (!whole[c.subject] || !whole[c.object] || !whole[c.predicate] || !whole[c.source]) return false;
    if (!analytics_keys_uncut(ids_.text(c.subject).size(), ids_.text(c.predicate).size(), ids_.text(c.object).size()))
      return false;
  }
  return true;
}

void AnalyticsTally::finish(unsigned helpers) {
  by_ranks_ = ranks_order_keys();
  if (by_ranks_) {
    count_by_ranks(helpers);
  } else {
    count_by_key_texts();
    claims_ = {};
  }
}

// With every text above the separator, a|b sorts before c|d exactly when
// (a, b) sorts before (c, d): where a and c first differ the bytes decide
// alike, and where a ends first its separator sorts below c's next byte. The
// same holds for three parts, so keys sort as their parts' ranks do.
//
// entity_src_counts and pred_pair_counts are ordered on helper threads (as
// many as `helpers` allows) while
// the caller orders entity_pred_counts and then goes on to write it: the
// tasks read `claims_`, `ids_` and `rank_`, which outlive them because
// `ranked_` is destroyed first and its destruction waits for them.
void AnalyticsTally::count_by_ranks(unsigned helpers) {
  const size_t n = ids_.size();
  text_of_rank_.resize(n);
  std::iota(text_of_rank_.begin(), text_of_rank_.end(), 0u);
  std::sort(text_of_rank_.begin(), text_of_rank_.end(),
            [&](uint32_t a, uint32_t b) { return ids_.text(a) < ids_.text(b); });
  rank_.resize(n);
  for (uint32_t r = 0; r < n; ++r) rank_[text_of_rank_[r]] = r;

  // Two-part keys longer than LMDB takes are left out, as the write path
  // leaves them out.
  auto fits = [this](uint32_t a, uint32_t b) {
    return ids_.text(a).size() + 1 + ids_.text(b).size() <= kMaxKeySize;
  };
  auto fold = [](const auto& sorted) {
    // Room for every occurrence to be a key of its own: only the pages the
    // counters fill are touched, and the list is never copied as it grows.
    RankedList out;
    out.reserve(sorted.size());
    for (size_t i = 0; i < sorted.size();) {
      Ranked r{{}, 0, 0.0};
      std::copy(sorted[i].part.begin(), sorted[i].part.end(), r.part);
      size_t j = i;
      for (; j < sorted.size() && sorted[j].part == sorted[i].part; ++j) {
        r.count += 1;
        r.sum += sorted[j].confidence;  // in claim order, as the write path adds them
      }
      out.push_back(r);
      i = j;
    }
    return out;
  };
  // Each side of a claim in write order: the subject's key, then the
  // object's when it differs.
  auto entity_table = [this, n, fits, fold]<bool BySource>() {
    HugeVector<Occurrence<2, BySource>> v;
    v.reserve(claims_.size() * 2);
    for (const ClaimIds& c : claims_) {
      const uint32_t other = BySource ? c.source : c.predicate;
      auto occurrence = [&](uint32_t side) {
        if constexpr (BySource) return Occurrence<2, true>{{rank_[side], rank_[other]}, c.confidence};
        else return Occurrence<2, false>{{rank_[side], rank_[other]}};
      };
      if (fits(c.subject, other)) v.push_back(occurrence(c.subject));
      if (c.object != c.subject && fits(c.object, other)) v.push_back(occurrence(c.object));
    }
    sort_by_parts(v, n);
    return fold(v);
  };
  auto pair_table = [this, n, fold] {
    HugeVector<Occurrence<3, true>> v;
    v.reserve(claims_.size());
    for (const ClaimIds& c : claims_)
      v.push_back({{rank_[c.predicate], rank_[c.subject], rank_[c.object]}, c.confidence});
    sort_by_parts(v, n);
    return fold(v);
  };

  // The n-th task on a thread of its own while the rebuild may have n
  // helpers, else run by its first get() on the calling thread: never left
  // to the library's choice.
  const auto policy = [helpers](unsigned n) { return helpers >= n ? std::launch::async : std::launch::deferred; };
  ranked_[static_cast<size_t>(CounterTable::EntitySrc)] =
      std::async(policy(1), [entity_table] { return entity_table.template operator()<true>(); }).share();
  ranked_[static_cast<size_t>(CounterTable::PredPair)] = std::async(policy(2), pair_table).share();
  std::promise<RankedList> entity_pred;
  entity_pred.set_value(entity_table.template operator()<false>());
  ranked_[static_cast<size_t>(CounterTable::EntityPred)] = entity_pred.get_future().share();
}

void AnalyticsTally::count_by_key_texts() {
  std::string scratch;
  for (const ClaimIds& c : claims_) {
    for_each_analytics_key_view(
        ids_.text(c.subject), ids_.text(c.predicate), ids_.text(c.object), ids_.text(c.source), scratch,
        [&](CounterTable, std::string_view key) {
          if (key_fits(key)) ++entity_pred_[key];
        },
        [&](CounterTable table, std::string_view key) {
          if (!key_fits(key)) return;
          codec::ConfCounter& counter = (table == CounterTable::EntitySrc ? entity_src_ : pred_pair_)[key];
          counter.count += 1;
          counter.sum += c.confidence;
        });
  }
  entity_pred_.sort_by_key();
  entity_src_.sort_by_key();
  pred_pair_.sort_by_key();
}

void AnalyticsTally::for_each(CounterTable table, const Visit& visit) const {
  if (by_ranks_) {
    const size_t parts = table == CounterTable::PredPair ? 3 : 2;
    std::string key;
    for (const Ranked& r : ranked_[static_cast<size_t>(table)].get()) {
      key.assign(ids_.text(text_of_rank_[r.part[0]]));
      for (size_t i = 1; i < parts; ++i) {
        key.push_back(codec::kSep);
        key.append(ids_.text(text_of_rank_[r.part[i]]));
      }
      if (!visit(key, r.count, r.sum)) return;
    }
    return;
  }
  if (table == CounterTable::EntityPred) {
    for (const auto& e : entity_pred_.entries())
      if (!visit(e.key, e.value, 0.0)) return;
    return;
  }
  for (const auto& e : (table == CounterTable::EntitySrc ? entity_src_ : pred_pair_).entries())
    if (!visit(e.key, e.value.count, e.value.sum)) return;
}

}  // namespace zorlet_store::backend::lmdb
