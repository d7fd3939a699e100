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
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "backend/lmdb/codec.h"
#include "zorlet_core/errors.h"

namespace zorlet_store::backend::lmdb {

using zorlet_core::errors::Result;
using zorlet_core::types::Claim;

// The handles of the 24 databases; `kDatabases` lists them in creation order.
struct Dbs {
  MDB_dbi claims = 0, claim_id_idx = 0, entities = 0, meta_blobs = 0, status_overrides = 0, pred_type_counts = 0,
          src_type_counts = 0, entity_type_counts = 0, pred_id_counts = 0, claim_summaries = 0,
          entity_pred_counts = 0, entity_src_counts = 0, pred_pair_counts = 0, content_id_idx = 0,
          entity_claims_idx = 0, adjacency_idx = 0, timestamp_idx = 0, source_idx = 0, predicate_idx = 0,
          namespace_idx = 0, project_idx = 0, entity_type_idx = 0, text_idx = 0, causal_adj = 0;
};

// How a database's entries are laid out, as the damage check (verify.cpp)
// reads them; "text" is a 1..511-byte key or value.
enum class EntryLayout : uint8_t {
  ClaimRecord,     // seq -> claim value (codec.h)
  MetaBlobs,       // meta key -> next_seq | schema_version | aliases | metadata
  ClaimIdIndex,    // text -> seq of a stored claim
  Summary,         // seq -> summary record
  EntityRecord,    // text -> entity record
  StatusCode,      // text -> one status code
  PlainCounter,    // text -> u64be
  ConfCounter,     // text -> count:u64le sum:f64le
  ClaimIndex,      // text => seq of a stored claim (or a purge leftover)
  TimestampIndex,  // i64be timestamp => seq
  EntityIndex,     // text => text
};

// What a database is to the store.
enum class DbRole : uint8_t {
  Primary,  // written by the calls that own it (claims, entities, registry, statuses)
  Index,    // written with every claim, read by lookups
  Summary,  // claim_summaries: written with every claim outside bulk-load mode, rebuilt
  Counter,  // a counter table: rebuild_counters replaces all of them in one transaction
};

// One database: its name, whether it holds sorted duplicates under a key, the
// layout of its keys and values ("seq" is a u64 big-endian sequence number,
// "|" the 0x1F separator of composite keys), the entry layout the damage
// check reads, and its role.
struct DatabaseDef {
  const char* name;
  MDB_dbi Dbs::*handle;
  bool dup;
  std::string_view key;
  std::string_view value;
  EntryLayout layout;
  DbRole role;
};

inline constexpr DatabaseDef kDatabases[] = {
    {"claims", &Dbs::claims, false, "seq", "0x01 zstd(claim record)", EntryLayout::ClaimRecord, DbRole::Primary},
    {"claim_id_idx", &Dbs::claim_id_idx, false, "claim id", "seq", EntryLayout::ClaimIdIndex, DbRole::Index},
    {"entities", &Dbs::entities, false, "entity id", "entity record", EntryLayout::EntityRecord, DbRole::Primary},
    {"meta_blobs", &Dbs::meta_blobs, false, "meta key", "next_seq | schema_version | aliases | metadata", EntryLayout::MetaBlobs,
     DbRole::Primary},
    {"status_overrides", &Dbs::status_overrides, false, "claim id", "status code (1 byte)", EntryLayout::StatusCode,
     DbRole::Primary},
    {"pred_type_counts", &Dbs::pred_type_counts, false, "predicate type", "plain counter", EntryLayout::PlainCounter,
     DbRole::Counter},
    {"src_type_counts", &Dbs::src_type_counts, false, "source type", "plain counter", EntryLayout::PlainCounter, DbRole::Counter},
    {"entity_type_counts", &Dbs::entity_type_counts, false, "entity type", "plain counter", EntryLayout::PlainCounter,
     DbRole::Counter},
    {"pred_id_counts", &Dbs::pred_id_counts, false, "predicate id", "plain counter", EntryLayout::PlainCounter, DbRole::Counter},
    {"claim_summaries", &Dbs::claim_summaries, false, "seq", "summary record", EntryLayout::Summary, DbRole::Summary},
    {"entity_pred_counts", &Dbs::entity_pred_counts, false, "entity|predicate id", "plain counter", EntryLayout::PlainCounter,
     DbRole::Counter},
    {"entity_src_counts", &Dbs::entity_src_counts, false, "entity|source id", "confidence counter", EntryLayout::ConfCounter,
     DbRole::Counter},
    {"pred_pair_counts", &Dbs::pred_pair_counts, false, "cut(predicate|subject|object)", "confidence counter",
     EntryLayout::ConfCounter, DbRole::Counter},
    {"content_id_idx", &Dbs::content_id_idx, true, "content id", "seq", EntryLayout::ClaimIndex, DbRole::Index},
    {"entity_claims_idx", &Dbs::entity_claims_idx, true, "entity id", "seq", EntryLayout::ClaimIndex, DbRole::Index},
    {"adjacency_idx", &Dbs::adjacency_idx, true, "entity id", "entity id", EntryLayout::EntityIndex, DbRole::Index},
    {"timestamp_idx", &Dbs::timestamp_idx, true, "i64 big-endian timestamp", "seq", EntryLayout::TimestampIndex, DbRole::Index},
    {"source_idx", &Dbs::source_idx, true, "source id", "seq", EntryLayout::ClaimIndex, DbRole::Index},
    {"predicate_idx", &Dbs::predicate_idx, true, "predicate id", "seq", EntryLayout::ClaimIndex, DbRole::Index},
    {"namespace_idx", &Dbs::namespace_idx, true, "namespace", "seq", EntryLayout::ClaimIndex, DbRole::Index},
    {"project_idx", &Dbs::project_idx, true, "project", "seq", EntryLayout::ClaimIndex, DbRole::Index},
    {"entity_type_idx", &Dbs::entity_type_idx, true, "entity type", "entity id", EntryLayout::EntityIndex, DbRole::Index},
    {"text_idx", &Dbs::text_idx, true, "token", "entity id", EntryLayout::EntityIndex, DbRole::Index},
    {"causal_adj", &Dbs::causal_adj, true, "subject|predicate id", "object id", EntryLayout::EntityIndex, DbRole::Index},
};
static_assert(std::size(kDatabases) * sizeof(MDB_dbi) == sizeof(Dbs), "every handle of Dbs is listed once");

// The position of the database called `name` in `kDatabases`.
consteval size_t db_index(std::string_view name) {
  for (size_t i = 0; i < std::size(kDatabases); ++i)
    if (kDatabases[i].name == name) return i;
  throw "no such database";
}

// The number of databases of `role`.
consteval size_t count_of(DbRole role) {
  size_t n = 0;
  for (const DatabaseDef& db : kDatabases) n += db.role == role;
  return n;
}

// Opens or creates the 24 databases in one write transaction. In LMDB's
// read-only mode (read-only media) they are opened in a read transaction
// instead, and a database the store lacks is an error, since nothing can
// create it.
Result<Dbs> create_databases(MDB_env* env);

// The name of the database behind `handle` in `dbs`, for diagnostics.
std::string_view database_name(const Dbs& dbs, MDB_dbi handle);

// ---- Meta keys of `meta_blobs` ----
inline constexpr std::string_view kMetaNextSeq = "next_seq";              // u64 little-endian
inline constexpr std::string_view kMetaSchema = "schema_version";         // u32 little-endian
inline constexpr std::string_view kMetaAliases = "aliases";               // alias groups record
inline constexpr std::string_view kMetaMetadata = "metadata";             // registry record
// Present while a load builds the store in key order (key_order_load.h):
// u64 little-endian, the load's first sequence number. A writable open that
// finds it empties the claim databases the load had begun.
inline constexpr std::string_view kMetaKeyOrderLoad = "key_order_load";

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

// ---- Causal predicates ----
// The 13 predicates whose claims add an edge to `causal_adj`, in the order
// the causal index is rebuilt.
inline constexpr std::string_view kCausalPredicates[] = {
    "activates", "inhibits", "upregulates", "downregulates", "regulates", "promotes", "suppresses",
    "increases", "decreases", "causes",     "prevents",    "enables",     "blocks",
};
bool writes_causal_edge(std::string_view predicate);

// ---- Entries left out by the key rule ----
// A claim whose object id is over kObjectIndexLimit bytes (and differs from
// the subject) gets no object-side entries: lookups by the object (claims_for,
// neighbours, paths, the object's counters) do not find it. A causal claim
// whose object or subject|predicate key is over the limit gets no causal edge.
// The claim itself, its subject side and its other indexes are stored.
inline bool object_side_written(const Claim& c) { return c.object.id.size() <= kObjectIndexLimit; }
inline bool causal_key_fits(const Claim& c) {
  return c.object.id.size() <= kObjectIndexLimit && c.subject.id.size() + 1 + c.predicate.id.size() <= kObjectIndexLimit;
}
// Whether the rule leaves out any entry of `c` (cheap: sizes first).
inline bool leaves_out_entries(const Claim& c) {
  if (object_side_written(c) && c.subject.id.size() + 1 + c.predicate.id.size() <= kObjectIndexLimit) return false;
  if (!object_side_written(c) && c.object.id != c.subject.id) return true;
  return writes_causal_edge(c.predicate.id);
}
// What the rule leaves out of `c` and what then misses it, for a log record.
std::string left_out_entries(const Claim& c);

// ---- The entries a claim produces ----
// Every entry one claim under sequence number `seq` adds, in listing order
// ("=>" a duplicate of a duplicate-sorted database). A batch writes them
// database by database in this order, except that `claims` comes last: its
// records are compressed meanwhile.
//
//   claims             seq                          -> 0x01 zstd(claim record)
//   claim_id_idx       claim_id                     -> seq
//   content_id_idx     content_id                   => seq
//   entity_claims_idx  subject.id                   => seq
//                      object.id  (<= 490, != subject) => seq
//   adjacency_idx      subject.id => object.id, object.id => subject.id  (same guard)
//   causal_adj         subject.id|predicate.id      => object.id
//                      (causal predicates; object and key <= 490)
//   timestamp_idx      i64be(timestamp)             => seq
//   source_idx         source_id                    => seq
//   predicate_idx      predicate.id                 => seq
//   namespace_idx      namespace (non-empty)        => seq
//   project_idx        project (present, non-empty) => seq
// and, unless bulk-load mode is on:
//   pred_type_counts / pred_id_counts / src_type_counts (non-empty keys) += 1
//   claim_summaries    seq                          -> summary record
//   entity_pred_counts, entity_src_counts, pred_pair_counts (for_each_analytics_key)
//
// The writer, its size checks, purge and the causal rebuild all take the
// entries from `for_each_entry`, so a key is built in exactly one place.

// How an entry reaches its database.
enum class EntryOp : uint8_t {
  Append,     // seq-keyed record, appended in sequence order
  Put,        // key -> value; duplicates of one key arrive in claim (= sequence) order
  PutUnique,  // entity-valued duplicates: values sorted, repeats dropped
  Count,      // plain counter += 1
  ConfCount,  // confidence counter += (1, claim confidence)
};

// The kinds of entry, in listing order; `kClaimEntries` describes each.
enum class ClaimEntry : uint8_t {
  Record, ClaimId, ContentId, EntityClaims, Adjacency, CausalEdge, Timestamp, Source, Predicate, Namespace, Project,
  PredTypeCount, PredIdCount, SrcTypeCount, Summary, EntityPredCount, EntitySrcCount, PredPairCount,
};

struct EntryDef {
  size_t db;                 // position in kDatabases
  std::string_view context;  // the error context of a refused put, e.g. "put claim_id_idx"
  EntryOp op;
  bool counter;    // written only outside bulk-load mode
  bool tolerated;  // a refused put loses this entry alone (a causal edge)
};

inline constexpr EntryDef kClaimEntries[] = {
    {db_index("claims"), "put claims", EntryOp::Append, false, false},
    {db_index("claim_id_idx"), "put claim_id_idx", EntryOp::Put, false, false},
    {db_index("content_id_idx"), "put content_id_idx", EntryOp::Put, false, false},
    {db_index("entity_claims_idx"), "put entity_claims_idx", EntryOp::Put, false, false},
    {db_index("adjacency_idx"), "put adjacency_idx", EntryOp::PutUnique, false, false},
    {db_index("causal_adj"), "put causal_adj", EntryOp::PutUnique, false, true},
    {db_index("timestamp_idx"), "put timestamp_idx", EntryOp::Put, false, false},
    {db_index("source_idx"), "put source_idx", EntryOp::Put, false, false},
    {db_index("predicate_idx"), "put predicate_idx", EntryOp::Put, false, false},
    {db_index("namespace_idx"), "put namespace_idx", EntryOp::Put, false, false},
    {db_index("project_idx"), "put project_idx", EntryOp::Put, false, false},
    {db_index("pred_type_counts"), "put counter", EntryOp::Count, true, false},
    {db_index("pred_id_counts"), "put counter", EntryOp::Count, true, false},
    {db_index("src_type_counts"), "put counter", EntryOp::Count, true, false},
    {db_index("claim_summaries"), "put claim_summaries", EntryOp::Append, true, false},
    {db_index("entity_pred_counts"), "put counter", EntryOp::Count, true, false},
    {db_index("entity_src_counts"), "put conf counter", EntryOp::ConfCount, true, false},
    {db_index("pred_pair_counts"), "put conf counter", EntryOp::ConfCount, true, false},
};
static_assert(std::size(kClaimEntries) == static_cast<size_t>(ClaimEntry::PredPairCount) + 1);

inline constexpr const EntryDef& entry_of(ClaimEntry e) { return kClaimEntries[static_cast<size_t>(e)]; }

// The bytes of an entry: a view into the claim or into the caller's `seq` and
// `record` (alive as long as they are), or bytes built for this entry.
using EntryBytes = std::variant<std::string_view, std::string>;
inline std::string_view bytes_of(const EntryBytes& b) {
  return std::visit([](const auto& x) { return std::string_view(x); }, b);
}

// The analytics counter entries of a claim.
// Calls `plain(table, key)` for each entity_pred_counts key and
// `conf(table, key)` for each entity_src_counts and pred_pair_counts key of
// one claim, in listing order:
//   entity_pred_counts  subject|predicate, and cut(object, 490)|predicate
//   entity_src_counts   subject|source,    and cut(object, 470)|source
//   pred_pair_counts    cut(predicate|subject|object, 500)
// (the object-side keys only when object and subject differ). The write path
// and the counter rebuild both build their keys here, so a rebuilt table is
// byte for byte what the writes left.
enum class CounterTable : uint8_t { EntityPred, EntitySrc, PredPair };
// The pred_pair_counts key of a claim, as written and as looked up.
inline std::string pred_pair_key(std::string_view predicate, std::string_view subject, std::string_view object) {
  std::string pair = codec::composite(predicate, subject, object);
  pair.resize(codec::cut_utf8(pair, kPredPairCut).size());
  return pair;
}
// Whether every analytics key of a claim whose subject, predicate and object
// have these lengths is built uncut, as its parts joined by the separator
// (the rebuild's tally takes a faster path when all claims are so).
constexpr bool analytics_keys_uncut(size_t subject, size_t predicate, size_t object) {
  return object <= kObjectPredCut && object <= kObjectSrcCut && predicate + 1 + subject + 1 + object <= kPredPairCut;
}
// The same keys built into `scratch` and passed as views into it, each valid
// until the next key is built; a caller counting millions of keys reuses one
// buffer instead of allocating every key.
template <class Plain, class Conf>
void for_each_analytics_key_view(std::string_view subject, std::string_view predicate, std::string_view object,
                                 std::string_view source, std::string& scratch, Plain&& plain, Conf&& conf) {
  auto join = [&](std::string_view a, std::string_view b) -> std::string_view {
    scratch.assign(a).push_back(codec::kSep);
    scratch.append(b);
    return scratch;
  };
  const bool distinct = object != subject;
  plain(CounterTable::EntityPred, join(subject, predicate));
  if (distinct) plain(CounterTable::EntityPred, join(codec::cut_utf8(object, kObjectPredCut), predicate));
  conf(CounterTable::EntitySrc, join(subject, source));
  if (distinct) conf(CounterTable::EntitySrc, join(codec::cut_utf8(object, kObjectSrcCut), source));
  scratch.assign(predicate).push_back(codec::kSep);
  scratch.append(subject).push_back(codec::kSep);
  scratch.append(object);
  conf(CounterTable::PredPair, codec::cut_utf8(scratch, kPredPairCut));
}
template <class Plain, class Conf>
void for_each_analytics_key(std::string_view subject, std::string_view predicate, std::string_view object,
                            std::string_view source, Plain&& plain, Conf&& conf) {
  thread_local std::string scratch;  // kept, so a claim's keys cost only their own strings
  for_each_analytics_key_view(
      subject, predicate, object, source, scratch,
      [&](CounterTable table, std::string_view key) { plain(table, std::string(key)); },
      [&](CounterTable table, std::string_view key) { conf(table, std::string(key)); });
}

// Calls `visit(ClaimEntry, EntryBytes key, EntryBytes value)` for every entry
// of `c` in listing order; the counter entries only when `counters`; only the
// entries of kind `only` when one is given (the others are not even built).
// `seq` is the 8-byte sequence key and `record` the stored value of `claims`
// (callers that do not write it may pass it empty). Counter entries carry no
// value.
template <class Visit>
void for_each_entry(const Claim& c, std::string_view seq, std::string_view record, bool counters, Visit&& visit,
                    std::optional<ClaimEntry> only = std::nullopt) {
  using S = std::string_view;
  using E = ClaimEntry;
  const auto want = [only](E e) { return !only || *only == e; };
  if (want(E::Record)) visit(E::Record, EntryBytes{seq}, EntryBytes{record});
  if (want(E::ClaimId)) visit(E::ClaimId, EntryBytes{S(c.claim_id)}, EntryBytes{seq});
  if (want(E::ContentId)) visit(E::ContentId, EntryBytes{S(c.content_id)}, EntryBytes{seq});
  if (want(E::EntityClaims)) visit(E::EntityClaims, EntryBytes{S(c.subject.id)}, EntryBytes{seq});
  const bool object_side = object_side_written(c) && c.object.id != c.subject.id;
  if (object_side) {
    if (want(E::EntityClaims)) visit(E::EntityClaims, EntryBytes{S(c.object.id)}, EntryBytes{seq});
    if (want(E::Adjacency)) {
      visit(E::Adjacency, EntryBytes{S(c.subject.id)}, EntryBytes{S(c.object.id)});
      visit(E::Adjacency, EntryBytes{S(c.object.id)}, EntryBytes{S(c.subject.id)});
    }
  }
  if (want(E::CausalEdge) && writes_causal_edge(c.predicate.id) && causal_key_fits(c))
    visit(E::CausalEdge, EntryBytes{codec::composite(c.subject.id, c.predicate.id)}, EntryBytes{S(c.object.id)});
  if (want(E::Timestamp)) {
    const auto stamp = codec::timestamp_key(c.timestamp);
    visit(E::Timestamp, EntryBytes{std::string(codec::view(stamp))}, EntryBytes{seq});
  }
  if (want(E::Source)) visit(E::Source, EntryBytes{S(c.provenance.source_id)}, EntryBytes{seq});
  if (want(E::Predicate)) visit(E::Predicate, EntryBytes{S(c.predicate.id)}, EntryBytes{seq});
  if (want(E::Namespace) && !c.ns.empty()) visit(E::Namespace, EntryBytes{S(c.ns)}, EntryBytes{seq});
  if (want(E::Project) && c.provenance.project && !c.provenance.project->empty())
    visit(E::Project, EntryBytes{S(*c.provenance.project)}, EntryBytes{seq});
  if (!counters) return;
  const EntryBytes none{S()};
  if (want(E::PredTypeCount) && !c.predicate.predicate_type.empty())
    visit(E::PredTypeCount, EntryBytes{S(c.predicate.predicate_type)}, none);
  if (want(E::PredIdCount) && !c.predicate.id.empty()) visit(E::PredIdCount, EntryBytes{S(c.predicate.id)}, none);
  if (want(E::SrcTypeCount) && !c.provenance.source_type.empty())
    visit(E::SrcTypeCount, EntryBytes{S(c.provenance.source_type)}, none);
  if (want(E::Summary)) visit(E::Summary, EntryBytes{seq}, EntryBytes{codec::encode_summary(codec::summary_of(c))});
  if (!want(E::EntityPredCount) && !want(E::EntitySrcCount) && !want(E::PredPairCount)) return;
  for_each_analytics_key(
      c.subject.id, c.predicate.id, c.object.id, c.provenance.source_id,
      [&](CounterTable, std::string key) {
        if (want(E::EntityPredCount)) visit(E::EntityPredCount, EntryBytes{std::move(key)}, none);
      },
      [&](CounterTable table, std::string key) {
        const E e = table == CounterTable::EntitySrc ? E::EntitySrcCount : E::PredPairCount;
        if (want(e)) visit(e, EntryBytes{std::move(key)}, none);
      });
}

// ---- Map sizes ----
// A writable open maps the larger of 10 GiB and four times data.mdb; a
// read-only open and a merge source the larger of 1 GiB and 1.5 times
// data.mdb; always in whole GiB.
enum class MapUse : uint8_t { Writable, ReadOnly };
uint64_t map_size_for(const std::string& dir, MapUse use);

}  // namespace zorlet_store::backend::lmdb
