// The persistent layout in one place: the 24 named databases with their key
// and value layouts, the key cuts, the causal predicates that feed
// `causal_adj`, and the map-size rule of every kind of open.
//
// Everything that writes or reads these databases takes the names, cuts and
// predicate lists from here; the byte encodings themselves live in codec.h.
#pragma once

#include <lmdb.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/lmdb/codec.h"
#include "zorlet_core/errors.h"

namespace zorlet_store::backend::lmdb {

using zorlet_core::errors::Result;

// The handles of the 24 databases; `kDatabases` lists them in creation order.
struct Dbs {
  MDB_dbi claims = 0, claim_id_idx = 0, entities = 0, meta_blobs = 0, status_overrides = 0, pred_type_counts = 0,
          src_type_counts = 0, entity_type_counts = 0, pred_id_counts = 0, claim_summaries = 0,
          entity_pred_counts = 0, entity_src_counts = 0, pred_pair_counts = 0, content_id_idx = 0,
          entity_claims_idx = 0, adjacency_idx = 0, timestamp_idx = 0, source_idx = 0, predicate_idx = 0,
          namespace_idx = 0, project_idx = 0, entity_type_idx = 0, text_idx = 0, causal_adj = 0;
};

// One database: its name, whether it holds sorted duplicates under a key, and
// the layout of its keys and values ("seq" is a u64 big-endian sequence
// number, "|" the 0x1F separator of composite keys).
struct DatabaseSpec {
  const char* name;
  MDB_dbi Dbs::*handle;
  bool dup;
  std::string_view key;
  std::string_view value;
};

inline constexpr DatabaseSpec kDatabases[] = {
    {"claims", &Dbs::claims, false, "seq", "0x01 zstd(claim record)"},
    {"claim_id_idx", &Dbs::claim_id_idx, false, "claim id", "seq"},
    {"entities", &Dbs::entities, false, "entity id", "entity record"},
    {"meta_blobs", &Dbs::meta_blobs, false, "meta key", "next_seq | schema_version | aliases | metadata"},
    {"status_overrides", &Dbs::status_overrides, false, "claim id", "status code (1 byte)"},
    {"pred_type_counts", &Dbs::pred_type_counts, false, "predicate type", "plain counter"},
    {"src_type_counts", &Dbs::src_type_counts, false, "source type", "plain counter"},
    {"entity_type_counts", &Dbs::entity_type_counts, false, "entity type", "plain counter"},
    {"pred_id_counts", &Dbs::pred_id_counts, false, "predicate id", "plain counter"},
    {"claim_summaries", &Dbs::claim_summaries, false, "seq", "summary record"},
    {"entity_pred_counts", &Dbs::entity_pred_counts, false, "entity|predicate id", "plain counter"},
    {"entity_src_counts", &Dbs::entity_src_counts, false, "entity|source id", "confidence counter"},
    {"pred_pair_counts", &Dbs::pred_pair_counts, false, "cut(predicate|subject|object)", "confidence counter"},
    {"content_id_idx", &Dbs::content_id_idx, true, "content id", "seq"},
    {"entity_claims_idx", &Dbs::entity_claims_idx, true, "entity id", "seq"},
    {"adjacency_idx", &Dbs::adjacency_idx, true, "entity id", "entity id"},
    {"timestamp_idx", &Dbs::timestamp_idx, true, "i64 big-endian timestamp", "seq"},
    {"source_idx", &Dbs::source_idx, true, "source id", "seq"},
    {"predicate_idx", &Dbs::predicate_idx, true, "predicate id", "seq"},
    {"namespace_idx", &Dbs::namespace_idx, true, "namespace", "seq"},
    {"project_idx", &Dbs::project_idx, true, "project", "seq"},
    {"entity_type_idx", &Dbs::entity_type_idx, true, "entity type", "entity id"},
    {"text_idx", &Dbs::text_idx, true, "token", "entity id"},
    {"causal_adj", &Dbs::causal_adj, true, "subject|predicate id", "object id"},
};
static_assert(std::size(kDatabases) * sizeof(MDB_dbi) == sizeof(Dbs), "every handle of Dbs is listed once");

// Opens or creates the 24 databases in one write transaction.
Result<Dbs> create_databases(MDB_env* env);

// The name of the database behind `handle` in `dbs`, for diagnostics.
std::string_view database_name(const Dbs& dbs, MDB_dbi handle);

// ---- Meta keys of `meta_blobs` ----
inline constexpr std::string_view kMetaNextSeq = "next_seq";              // u64 little-endian
inline constexpr std::string_view kMetaSchema = "schema_version";         // u32 little-endian
inline constexpr std::string_view kMetaAliases = "aliases";               // alias groups record
inline constexpr std::string_view kMetaMetadata = "metadata";             // registry record

// ---- Key cuts ----
// Object-side entries (entity_claims_idx, adjacency_idx) and causal keys and
// values are written only up to this many bytes.
inline constexpr size_t kObjectIndexLimit = 490;
// entity_pred_counts keeps the object side cut to this many bytes (at a
// character boundary).
inline constexpr size_t kObjectPredCut = 490;
// entity_src_counts keeps the object side cut to this many bytes.
inline constexpr size_t kObjectSrcCut = 470;
// pred_pair_counts cuts its whole key to this many bytes.
inline constexpr size_t kPredPairCut = 500;
// Entity ids, entity types and text tokens of the entity indexes.
inline constexpr size_t kEntityKeyCut = 490;

// ---- The analytics counter entries of a claim ----
// Calls `plain(table, key)` for each entity_pred_counts key and
// `conf(table, key)` for each entity_src_counts and pred_pair_counts key of
// one claim, in write order:
//   entity_pred_counts  subject|predicate, and cut(object, 490)|predicate
//   entity_src_counts   subject|source,    and cut(object, 470)|source
//   pred_pair_counts    cut(predicate|subject|object, 500)
// (the object-side keys only when object and subject differ). The write path
// and the counter rebuild both build their keys here, so a rebuilt table is
// byte for byte what the writes left.
enum class CounterTable : uint8_t { EntityPred, EntitySrc, PredPair };
template <class Plain, class Conf>
void for_each_analytics_key(std::string_view subject, std::string_view predicate, std::string_view object,
                            std::string_view source, Plain&& plain, Conf&& conf) {
  const bool distinct = object != subject;
  plain(CounterTable::EntityPred, codec::composite(subject, predicate));
  if (distinct) plain(CounterTable::EntityPred, codec::composite(codec::cut_utf8(object, kObjectPredCut), predicate));
  conf(CounterTable::EntitySrc, codec::composite(subject, source));
  if (distinct) conf(CounterTable::EntitySrc, codec::composite(codec::cut_utf8(object, kObjectSrcCut), source));
  std::string pair = codec::composite(predicate, subject, object);
  pair.resize(codec::cut_utf8(pair, kPredPairCut).size());
  conf(CounterTable::PredPair, std::move(pair));
}

// ---- Causal predicates ----
// The 13 predicates whose claims add an edge to `causal_adj`, in the order
// the causal index is rebuilt.
inline constexpr std::string_view kCausalPredicates[] = {
    "activates", "inhibits", "upregulates", "downregulates", "regulates", "promotes", "suppresses",
    "increases", "decreases", "causes",     "prevents",    "enables",     "blocks",
};
bool writes_causal_edge(std::string_view predicate);

// ---- Map sizes ----
// A writable open maps the larger of 10 GiB and four times data.mdb; a
// read-only open and a merge source the larger of 1 GiB and 1.5 times
// data.mdb; always in whole GiB.
enum class MapUse : uint8_t { Writable, ReadOnly };
uint64_t map_size_for(const std::string& dir, MapUse use);

}  // namespace zorlet_store::backend::lmdb
