// The two backend contracts and the view settings the backends share: the
// claim store both backends implement in full, and the persistent-store
// administration only the LMDB backend has. The facade (store.h) is the only
// caller; it applies the read-only rules before forwarding.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "claim_view.h"
#include "metadata.h"
#include "progress.h"
#include "union_find.h"
#include "write_report.h"
#include "zorlet_core/errors.h"
#include "zorlet_core/json.h"
#include "zorlet_core/types.h"

namespace zorlet_store::backend {

using zorlet_core::errors::Result;
using zorlet_core::types::Claim;
using zorlet_core::types::ClaimStatus;
using zorlet_core::types::EntitySummary;
using zorlet_core::types::StoreStats;
using zorlet_core::types::StringMap;

using StringSet = std::unordered_set<std::string>;
using AdjacencyMap = std::unordered_map<std::string, StringSet>;
using OptText = std::optional<std::string>;

struct CausalEdge {
  std::string target;
  std::string predicate;
  double confidence = 0.0;
};

struct ClosureEntry {
  std::string target;
  std::string predicate;
  uint64_t depth = 0;
  double confidence = 0.0;
};

struct SourceCount {
  std::string source_id;
  uint64_t count = 0;
  double avg_confidence = 0.0;
};

struct PredicateCount {
  std::string predicate_id;
  uint64_t count = 0;
};

struct Contradiction {
  std::string subject_id;
  std::string object_id;
  uint64_t count_a = 0;
  uint64_t count_b = 0;
  double avg_confidence_a = 0.0;
  double avg_confidence_b = 0.0;
};

struct Gap {
  std::string entity_id;
  std::vector<std::string> missing;
};

// (entity id, entity type, display name, external ids): a row of the entity batch.
struct EntityRow {
  std::string id;
  std::string entity_type;
  std::string display_name;
  StringMap external_ids;
};

using EntityNames = std::unordered_map<std::string, std::pair<std::string, std::string>>;

// Settings and retraction state that decide which stored claims scans return.
struct ViewState {
  std::vector<std::string> namespace_filter;  // empty = every namespace visible
  bool include_retracted = false;
  std::unordered_set<std::string> tombstoned_ids;

  // Hidden when retracted (and retracted claims are not asked for), or when a
  // namespace filter is set that does not list the claim's namespace. The
  // cheap emptiness tests come first so unfiltered stores pay nothing.
  bool visible(std::string_view claim_id, std::string_view ns) const {
    if (!include_retracted && !tombstoned_ids.empty() && tombstoned_ids.contains(std::string(claim_id)))
      return false;
    if (namespace_filter.empty()) return true;
    for (const auto& allowed : namespace_filter)
      if (allowed == ns) return true;
    return false;
  }
  bool is_tombstoned(std::string_view claim_id) const {
    return !tombstoned_ids.empty() && tombstoned_ids.contains(std::string(claim_id));
  }
  bool filters_off() const { return namespace_filter.empty() && tombstoned_ids.empty(); }
};

// Appends to `base` the inverse claims derived from it for the canonical id:
// for each claim whose object is exactly `canonical` and whose predicate has
// an inverse, a claim "inv:{id}" with subject and object swapped, the inverse
// predicate and method "inverse_derived", unless that triple is already known.
void append_inverse_claims(std::vector<Claim>& base, const std::string& canonical);

// A walk over one snapshot of stored rows, in the order of the whole read it
// mirrors: `EntityScan` yields what list_entities() without a type or
// minimum yields (claims are streamed by `ClaimStream` below). It is read a
// batch at a time, so a full export holds one batch, never the whole store,
// and walks the store once.
//
// `next` runs under the store's shared access (as every read does): the
// view settings and the retraction overlay are applied as each batch is
// read. A scan may be destroyed at any time, on any thread.
template <class Row>
class RowScan {
 public:
  virtual ~RowScan() = default;
  // Replaces `out` with the next up to `max` rows and returns how many; 0
  // once the walk is over. Throws the internal fault when the store was
  // closed under the scan.
  virtual size_t next(std::vector<Row>& out, size_t max) = 0;
};
using EntityScan = RowScan<EntitySummary>;

// What a claim stream yields: the rows of one claim lookup, chosen by `by`
// (all_claims, claims_for, claims_by_source_id / _content_id / _predicate_id,
// claims_in_range), in that lookup's order, with its visibility rule and
// overlay, then kept only when they pass `filters` the way claims_for
// filters. A confidence bound is always applied for an entity (claims_for
// applies its own); elsewhere only when one is set.
struct ClaimFilters {
  OptText predicate_type, source_type;
  std::optional<double> min_confidence;
};

struct ClaimSelection {
  enum class By : uint8_t { All, Entity, Source, Content, Predicate, TimeRange };
  By by = By::All;
  std::string key;  // the entity, source, content or predicate id
  // Several ids, in place of `key`: the rows of each id's lookup in turn, in
  // the order given, read in the one snapshot (an id given twice gives its
  // rows twice). The stream tells its sink whose rows follow (`ClaimSink::from_key`).
  std::vector<std::string> keys;
  int64_t min_ts = INT64_MIN, max_ts = INT64_MAX;
  ClaimFilters filters;
  // Rows need only the summary fields (claim_id, namespace, subject and
  // object id and type, predicate_id, source_id, confidence): a backend may
  // leave the other fields of each view empty, and must when that saves
  // reading the whole claim. Never set with a type filter.
  bool summary_only = false;
};

// Where a claim stream puts its rows: each view is valid during the call only.
class ClaimSink {
 public:
  virtual ~ClaimSink() = default;
  virtual void add(const ClaimView& claim) = 0;
  // At most `rows` more claims will come in this batch (room can be made).
  virtual void expect(size_t rows) { (void)rows; }
  // The rows that follow, until the next call, are those of the selection's
  // id number `key` (0 for a selection of one id or none). Called at the
  // start of every batch and wherever the next id's rows begin.
  virtual void from_key(size_t key) { (void)key; }
};

// One snapshot of a selection, taken when the stream is made and read a batch
// at a time under the store's shared access, as `RowScan` is: the view
// settings and the overlay apply as each batch is read. May be destroyed at
// any time, on any thread.
class ClaimStream {
 public:
  virtual ~ClaimStream() = default;
  // Hands the next up to `max` rows to `out` and returns how many; fewer than
  // `max` only once the stream is over. Throws the internal fault when the
  // store was closed under the stream.
  virtual size_t next(ClaimSink& out, size_t max) = 0;
};

// Claims handed to a batch write a chunk at a time, so that a caller building
// them from another form (Python objects) holds one chunk of built claims at
// a time rather than the whole batch. `next` fills `chunk` (given empty) and
// answers whether there was one; the writer stops asking after a failure.
class ClaimChunks {
 public:
  virtual ~ClaimChunks() = default;
  virtual bool next(std::vector<Claim>& chunk) = 0;
};

// A whole list as one chunk.
class OneChunk final : public ClaimChunks {
 public:
  explicit OneChunk(std::vector<Claim> claims) : claims_(std::move(claims)) {}
  bool next(std::vector<Claim>& chunk) override {
    if (given_) return false;
    given_ = true;
    chunk = std::move(claims_);
    return true;
  }

 private:
  std::vector<Claim> claims_;
  bool given_ = false;
};

// The claim store: what both backends implement in full.
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  virtual StoreStats stats() = 0;

  // Claim writes and status changes. Refused and skipped claims go to the
  // report; the forms without one keep them unreported.
  virtual bool insert_claim(Claim claim, WriteReport& report) = 0;
  bool insert_claim(Claim claim) {
    WriteReport unreported("insert_claim");
    return insert_claim(std::move(claim), unreported);
  }
  // Writes the chunks in order, each in transactions of at most 100000
  // claims; an id stored already, or earlier in the batch, is skipped.
  virtual uint64_t insert_claims_batch(ClaimChunks& chunks, WriteReport& report) = 0;
  uint64_t insert_claims_batch(ClaimChunks& chunks) {
    WriteReport unreported("insert_claims_batch");
    return insert_claims_batch(chunks, unreported);
  }
  uint64_t insert_claims_batch(std::vector<Claim> claims) {
    OneChunk one(std::move(claims));
    return insert_claims_batch(one);
  }
  virtual Result<bool> update_claim_status(const std::string& claim_id, ClaimStatus status) = 0;
  virtual Result<uint64_t> update_claim_status_batch(std::vector<std::pair<std::string, ClaimStatus>> updates) = 0;

  // Claim reads: never an error; failures give empty answers.
  virtual std::optional<Claim> get_claim(const std::string& claim_id) = 0;
  virtual bool claim_exists(const std::string& claim_id) = 0;
  virtual uint64_t count_claims() = 0;
  virtual std::vector<Claim> all_claims(uint64_t offset, uint64_t limit) = 0;
  virtual std::vector<Claim> most_recent_claims(uint64_t n) = 0;
  // The rows of list_entities(), one snapshot taken now.
  virtual std::unique_ptr<EntityScan> scan_entities() = 0;
  // The rows of `selection`, one snapshot taken now.
  virtual std::unique_ptr<ClaimStream> stream_claims(const ClaimSelection& selection) = 0;
  virtual std::vector<Claim> claims_for(const std::string& entity_id, const OptText& predicate_type,
                                        const OptText& source_type, double min_confidence, uint64_t limit) = 0;
  // claims_for, then (when asked) the inverse claims derived for the entity's
  // canonical id; the same for both backends.
  std::vector<Claim> claims_for_with_inverse(const std::string& entity_id, const OptText& predicate_type,
                                             const OptText& source_type, double min_confidence,
                                             bool include_inverse);
  virtual std::vector<Claim> claims_by_source_id(const std::string& source_id) = 0;
  virtual std::vector<Claim> claims_by_content_id(const std::string& content_id) = 0;
  virtual std::vector<Claim> claims_by_predicate_id(const std::string& predicate_id) = 0;
  virtual std::vector<Claim> claims_in_range(int64_t min_ts, int64_t max_ts) = 0;
  virtual std::vector<std::string> get_claim_provenance_chain(const std::string& claim_id) = 0;

  // The lookups above that answer with claim dicts, as batches of views
  // (claim_view.h): the same claims, in the same order, with the same status
  // as the owned forms. get_claim's batch holds the claim or nothing;
  // bfs_claims's carries each claim's depth. These defaults wrap the owned
  // forms; the persistent backend reads its records in place instead.
  virtual ClaimBatch get_claim_views(const std::string& claim_id);
  virtual ClaimBatch claims_for_views(const std::string& entity_id, const OptText& predicate_type,
                                      const OptText& source_type, double min_confidence, uint64_t limit);
  virtual ClaimBatch claims_by_source_id_views(const std::string& source_id);
  virtual ClaimBatch claims_by_content_id_views(const std::string& content_id);
  virtual ClaimBatch claims_by_predicate_id_views(const std::string& predicate_id);
  virtual ClaimBatch claims_in_range_views(int64_t min_ts, int64_t max_ts);
  virtual ClaimBatch bfs_claims_views(const std::string& entity_id, uint64_t max_depth);
  virtual uint32_t corroboration_count(const std::string& content_id) = 0;

  // Entities.
  virtual void upsert_entity(const std::string& id, const std::string& entity_type, const std::string& display_name,
                             const std::optional<StringMap>& external_ids, int64_t timestamp) = 0;
  virtual Result<void> upsert_entities_batch(const std::vector<EntityRow>& rows, int64_t timestamp) = 0;
  virtual bool update_display_name(const std::string& id, const std::string& new_display) = 0;
  virtual std::optional<EntitySummary> get_entity(const std::string& id) = 0;
  virtual EntityNames get_entities_batch(const std::vector<std::string>& ids) = 0;
  virtual std::vector<EntitySummary> list_entities(const OptText& entity_type, uint64_t min_claims, uint64_t offset,
                                                   uint64_t limit) = 0;
  virtual uint64_t count_entities(const OptText& entity_type, uint64_t min_claims) = 0;
  virtual std::vector<EntitySummary> search_entities(const std::string& query, uint64_t top_k) = 0;

  // Graph.
  virtual std::vector<std::string> neighbors(const std::string& entity_id) = 0;
  virtual std::vector<std::pair<Claim, uint64_t>> bfs_claims(const std::string& entity_id, uint64_t max_depth) = 0;
  virtual bool path_exists(const std::string& a, const std::string& b, uint64_t max_depth) = 0;
  virtual AdjacencyMap get_adjacency_list() = 0;
  virtual std::vector<ClosureEntry> transitive_closure(const std::string& entity_id, const StringSet& predicates,
                                                       uint64_t max_depth) = 0;
  virtual std::vector<CausalEdge> outgoing_causal_edges(const std::string& entity_id, const StringSet& predicates) = 0;

  // Analytics.
  virtual std::unordered_map<std::string, uint64_t> predicate_counts() = 0;
  virtual std::vector<PredicateCount> entity_predicate_counts(const std::string& entity_id) = 0;
  virtual std::vector<SourceCount> entity_source_counts(const std::string& entity_id) = 0;
  virtual std::vector<Contradiction> find_contradictions(const std::string& pred_a, const std::string& pred_b) = 0;
  virtual std::vector<std::string> find_single_source_entities(uint64_t min_claims) = 0;
  virtual std::vector<Gap> gap_analysis(const std::string& entity_type, const std::vector<std::string>& expected,
                                        uint64_t limit) = 0;

  // Where lookups start: the asked id normalised, then the read-only find of
  // the alias groups (no path compression).
  std::string resolve_id(std::string_view entity_id) const;
  // The read-only alias group of a canonical id (normalised once more); it
  // holds at least the id itself.
  StringSet canonical_group(const std::string& canonical) const;
  // The alias group a lookup of `entity_id` reads: canonical_group(resolve_id(entity_id)).
  StringSet alias_group_of(std::string_view entity_id) const;

  // Alias groups and the registry live in memory in both backends.
  union_find::UnionFind& aliases() { return aliases_; }
  metadata::MetadataStore& metadata() { return metadata_; }

  // View settings.
  void set_namespace_filter(std::vector<std::string> namespaces) { view_.namespace_filter = std::move(namespaces); }
  const std::vector<std::string>& namespace_filter() const { return view_.namespace_filter; }
  void set_include_retracted(bool include) { view_.include_retracted = include; }
  bool include_retracted() const { return view_.include_retracted; }

 protected:
  union_find::UnionFind aliases_;
  metadata::MetadataStore metadata_;
  ViewState view_;
};

// The administration of a persistent store, which only the LMDB backend has:
// its lifecycle, reader slots, compaction, merging, physical removal, the
// counter tables and their maintenance. The facade answers these for an
// in-memory store in one place.
class StoreAdministration {
 public:
  virtual ~StoreAdministration() = default;

  virtual Result<void> close() = 0;
  virtual Result<void> checkpoint() = 0;
  virtual uint32_t schema_version() = 0;
  virtual Result<uint64_t> reader_check() = 0;
  virtual std::pair<uint32_t, uint32_t> reader_info() = 0;
  // The long calls report progress at their chunk boundaries (progress.h):
  // compact in bytes of the compacted copy, merge_from and rebuild_counters
  // in claims. The forms without a receiver report nothing.
  virtual Result<bool> compact(progress::Progress* progress) = 0;
  Result<bool> compact() { return compact(nullptr); }
  // Refused and skipped claims of the merge go to `report`.
  virtual Result<uint64_t> merge_from(const std::string& source_path, WriteReport& report,
                                      progress::Progress* progress) = 0;
  Result<uint64_t> merge_from(const std::string& source_path) {
    WriteReport unreported("merge_from");
    return merge_from(source_path, unreported, nullptr);
  }

  virtual Result<uint64_t> purge_source(const std::string& source_id) = 0;
  virtual Result<void> clear_aliases() = 0;

  virtual std::unordered_map<std::string, uint64_t> source_id_counts() = 0;
  virtual Result<void> rebuild_counters(progress::Progress* progress) = 0;
  Result<void> rebuild_counters() { return rebuild_counters(nullptr); }
  virtual Result<uint64_t> rebuild_causal_adj() = 0;
  virtual Result<uint64_t> backfill_pred_id_counts() = 0;
  virtual Result<uint64_t> backfill_claim_summaries() = 0;
  virtual Result<uint64_t> backfill_analytics_counters() = 0;

  // Bulk-load mode leaves the counter tables to a later backfill.
  virtual void set_bulk_load_mode(bool enabled) = 0;
  // The registry is saved at the next flush.
  virtual void mark_metadata_dirty() = 0;

  // Whether the store lives on disk, and its directory (for checks run from
  // another process); the directory throws the internal fault once closed.
  virtual bool is_persistent() const = 0;
  virtual std::optional<std::string> data_directory() const = 0;

  // Whether the store's files were opened for writing: false only for a
  // read-only open on read-only media, where no maintenance call can run.
  virtual bool has_write_access() const { return true; }
  // A failed write as its caller reads it: the persistent store names a full
  // disk and its directory (backend/lmdb/env.h, write_failure).
  virtual zorlet_core::errors::ZorletError write_failure(const zorlet_core::errors::ZorletError& error) const {
    return error;
  }
};

}  // namespace zorlet_store::backend
