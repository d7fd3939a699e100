// Assembling a store from stores: the passes past the claims (entity-valued
// indexes, entities with their indexes, status overrides, alias groups).
#include <algorithm>
#include <deque>
#include <tuple>

#include "backend/lmdb/assemble_passes.h"
#include "backend/lmdb/lmdb_backend.h"
#include "zorlet_core/log.h"

namespace zorlet_store::backend::lmdb {

using zorlet_core::errors::fail;
using zorlet_core::types::EntityData;

namespace {

// Entity type and token entries gathered before they are sorted and put.
constexpr size_t kEntityEntries = size_t{1} << 21;

struct Ends {
  std::string subject, predicate, object;
};

// The subject, predicate and object of a source's claim, when it decodes.
std::optional<Ends> ends_of(const AssembleSource& s, uint64_t seq) {
  const auto key = codec::seq_key(seq);
  std::string_view v;
  if (s.txn.get(s.store.dbs.claims, codec::view(key), v) != MDB_SUCCESS) return std::nullopt;
  auto f = codec::counter_fields(v);
  if (!f) return std::nullopt;
  return Ends{std::string(f->subject_id), std::string(f->predicate_id), std::string(f->object_id)};
}

// Calls `visit(Ends)` for each kept claim of `s` naming `entity`.
template <class Visit>
Result<void> kept_claims_of(const AssembleSource& s, std::string_view entity, Visit&& visit) {
  std::vector<uint64_t> seqs;
  int rc = for_each_dup(s.txn, s.store.dbs.entity_claims_idx, entity, [&](std::string_view v) {
    if (auto seq = codec::read_seq(v); seq && s.kept.test(*seq)) seqs.push_back(*seq);
  });
  if (rc != MDB_SUCCESS) return fail_lmdb("read source entity_claims_idx", rc);
  for (uint64_t seq : seqs)
    if (auto ends = ends_of(s, seq)) visit(*ends);
  return {};
}

// The entries the kept claims of `s` give under `key` of adjacency_idx (the
// other end of each claim between `key` and another entity) or of
// causal_adj (`key` is subject|predicate; the objects), as the write path
// builds them (schema.h's for_each_entry).
Result<void> kept_entries(const AssembleSource& s, std::string_view key, bool causal, std::deque<std::string>& out) {
  if (!causal)
    return kept_claims_of(s, key, [&](const Ends& e) {
      if (e.object.size() > kObjectIndexLimit || e.object == e.subject) return;
      if (e.subject == key) out.push_back(e.object);
      if (e.object == key) out.push_back(e.subject);
    });
  const size_t cut = key.rfind(codec::kSep);  // causal predicates hold no separator
  if (cut == std::string_view::npos) return {};
  const std::string_view subject = key.substr(0, cut), predicate = key.substr(cut + 1);
  return kept_claims_of(s, subject, [&](const Ends& e) {
    if (e.subject == subject && e.predicate == predicate && writes_causal_edge(predicate) &&
        e.object.size() <= kObjectIndexLimit && subject.size() + 1 + predicate.size() <= kObjectIndexLimit)
      out.push_back(e.object);
  });
}

}  // namespace

// Each key's values: the union over the sources, each value once.
Result<void> Assembler::copy_entity_index(MDB_dbi Dbs::*table, std::string_view name, bool causal) {
  auto merge = merge_of(table, name, true);
  if (!merge) return fail(merge.error());
  const MDB_dbi dbi = b_.dbs().*table;
  std::vector<std::string_view> values;
  std::deque<std::string> made;
  std::string_view key;
  auto flush = [&]() -> Result<void> {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    for (std::string_view v : values)
      if (auto r = index_out_.put(dbi, key, v, MDB_APPENDDUP); !r) return r;
    values.clear();
    made.clear();
    return {};
  };
  auto walked = merge->each_group([&]() -> Result<void> {
    if (merge->key() != key && !values.empty())
      if (auto r = flush(); !r) return r;
    key = merge->key();
    const AssembleSource& s = *sources_[merge->store()];
    if (!s.dirty) return merge->values([&](std::string_view v) { values.push_back(v); });
    const size_t before = made.size();
    if (auto r = kept_entries(s, key, causal, made); !r) return r;
    for (size_t i = before; i < made.size(); ++i) values.push_back(made[i]);
    return {};
  });
  if (!walked) return walked;
  if (!values.empty())
    if (auto r = flush(); !r) return r;
  return index_out_.commit();
}

// The first source's record of each entity, with the external ids of every
// later source put over its own (as the batch upsert adds them); the type
// and text index entries and the per-type count of each entity made.
Result<void> Assembler::copy_entities() {
  auto merge = merge_of(&Dbs::entities, "entities", false);
  if (!merge) return fail(merge.error());
  const Dbs& d = b_.dbs();
  std::vector<std::tuple<MDB_dbi, std::string, std::string>> index;  // (database, key, entity id)
  auto put_index = [&]() -> Result<void> {
    std::sort(index.begin(), index.end());
    index.erase(std::unique(index.begin(), index.end()), index.end());
    for (const auto& [table, key, id] : index)
      if (auto r = index_out_.put(table, key, id, MDB_APPENDDUP); !r) return r;
    index.clear();
    return {};
  };
  std::optional<EntityData> entity;
  auto finish = [&]() -> Result<void> {
    if (!entity) return {};
    if (auto r = index_out_.put(d.entities, entity->id, codec::encode_entity(*entity), MDB_APPEND); !r) return r;
    if (!entity->entity_type.empty()) {
      index.emplace_back(d.entity_type_idx, entity->entity_type, entity->id);
      if (counters_) ++counts_->entity_type[entity->entity_type];
    }
    for (std::string& token : registration_tokens(entity->display_name, entity->id))
      index.emplace_back(d.text_idx, std::move(token), entity->id);
    entity.reset();
    if (index.size() >= kEntityEntries) return put_index();
    return {};
  };
  std::string_view key;
  auto walked = merge->each_group([&]() -> Result<void> {
    if (merge->key() != key)
      if (auto r = finish(); !r) return r;
    key = merge->key();
    auto row = codec::decode_entity(merge->value());
    if (!row) return {};
    if (row->id.size() > kEntityKeyCut || row->entity_type.size() > kEntityKeyCut) {
      warn_oversized_entity(row->id);
      return {};
    }
    if (!entity) {
      if (row->display_name.empty()) row->display_name = row->id;
      entity = std::move(*row);
      return {};
    }
    for (const auto& [k, value] : row->external_ids) entity->external_ids[k] = value;
    return {};
  });
  if (!walked) return walked;
  if (auto r = finish(); !r) return r;
  if (auto r = put_index(); !r) return r;
  if (counters_)
    if (auto r = put_counts(counts_->entity_type, d.entity_type_counts, index_out_); !r) return r;
  return index_out_.commit();
}

// A source's status override applies to a claim kept from that source or an
// earlier one (merge_from applies a source's overrides once its claims are
// in); of those that apply, the last source's stays.
Result<void> Assembler::copy_overrides() {
  auto merge = merge_of(&Dbs::status_overrides, "status_overrides", false);
  if (!merge) return fail(merge.error());
  std::vector<uint64_t> listed(sources_.size()), applied(sources_.size());
  std::vector<std::pair<size_t, char>> found;  // (source, status code) of one claim id
  std::string_view key;
  auto settle = [&]() -> Result<void> {
    if (found.empty()) return {};
    size_t from = sources_.size();  // the source the claim is kept from
    for (size_t i = 0; i < sources_.size() && from == sources_.size() && key_fits(key); ++i) {
      const AssembleSource& s = *sources_[i];
      std::string_view v;
      if (s.txn.get(s.store.dbs.claim_id_idx, key, v) != MDB_SUCCESS) continue;
      if (auto seq = codec::read_seq(v); seq && v.size() == 8 && s.kept.test(*seq)) from = i;
    }
    std::optional<char> last;
    for (const auto& [source, code] : found)
      if (source >= from) {
        ++applied[source];
        last = code;
      }
    found.clear();
    if (!last) return {};
    b_.note_status(std::string(key), static_cast<ClaimStatus>(*last));
    return claims_out_.put(b_.dbs().status_overrides, key, std::string_view(&*last, 1), MDB_APPEND);
  };
  auto walked = merge->each_group([&]() -> Result<void> {
    if (merge->key() != key)
      if (auto r = settle(); !r) return r;
    key = merge->key();
    const std::string_view v = merge->value();
    if (v.empty() || static_cast<uint8_t>(v[0]) > 6) return {};  // not a status code
    ++listed[merge->store()];
    found.emplace_back(merge->store(), v[0]);
    return {};
  });
  if (!walked) return walked;
  if (auto r = settle(); !r) return r;
  if (auto r = claims_out_.commit(); !r) return r;
  if (merge_log_)
    for (size_t i = 0; i < sources_.size(); ++i)
      if (listed[i] > 0)
        zorlet_core::log::info(kLogTarget, "merge_from: transferred " + std::to_string(applied[i]) + " status overrides");
  return {};
}

// The alias claims of every source that decode, duplicates and refused ones
// included, in source order and sequence order: merge_from applies each claim
// it reads.
Result<void> Assembler::replay_aliases() {
  static constexpr std::string_view kSameAs = "same_as", kNotSameAs = "not_same_as";
  for (const auto& s : sources_) {
    std::vector<uint64_t> seqs;
    for (std::string_view predicate : {kSameAs, kNotSameAs}) {
      int rc = for_each_dup(s->txn, s->store.dbs.predicate_idx, predicate, [&](std::string_view v) {
        if (auto seq = codec::read_seq(v); seq && s->present.test(*seq)) seqs.push_back(*seq);
      });
      if (rc != MDB_SUCCESS) return fail_lmdb("read source predicate_idx", rc);
    }
    std::sort(seqs.begin(), seqs.end());
    seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
    for (uint64_t seq : seqs) {
      auto e = ends_of(*s, seq);
      if (!e) continue;
      if (e->predicate == kSameAs) b_.unite_aliases(e->subject, e->object);
      else if (e->predicate == kNotSameAs) b_.split_alias(e->subject);
    }
  }
  return {};
}

}  // namespace zorlet_store::backend::lmdb
