// The store facade behind each Python instance, and the only way into a
// store: owns exactly one backend, applies every read-only rule, gives the
// in-memory answers of the persistent-store administration, passes every
// failed write through the backend's one mapping of write failures (a full
// disk named), and forwards everything else.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend.h"
#include "graph.h"
#include "predict.h"

namespace zorlet_store::store {

using backend::ClaimChunks;
using backend::StorageBackend;
using backend::StoreAdministration;
using backend::OptText;
using backend::StringSet;
using zorlet_core::errors::Result;
using zorlet_core::errors::ZorletError;
using zorlet_core::types::Claim;
using zorlet_core::types::ClaimStatus;
using zorlet_core::types::EntitySummary;

// A batch write's name (for its log records) and its progress receiver,
// with the number of claims when known in advance.
struct WriteCall {
  const char* name = "insert_claims_batch";
  progress::Progress* progress = nullptr;
  uint64_t total = progress::kUnknownTotal;
};

class NativeStore {
 public:
  static Result<NativeStore> open(const std::string& path);  // `new`
  static Result<NativeStore> open_read_only(const std::string& path);
  static NativeStore in_memory();
  // A new store at `path` made from the stores at `sources`, as merging them
  // in order into an empty store would make it (backend/lmdb/assemble.h),
  // opened for writing.
  static Result<NativeStore> assemble(const std::string& path, const std::vector<std::string>& sources,
                                      progress::Progress* progress = nullptr);

  bool is_read_only() const { return read_only_; }
  // Whether the store lives on disk (an in-memory store has no directory).
  bool is_persistent() const { return admin_->is_persistent(); }
  // The directory of a persistent store, for checks run from another process
  // (nothing for an in-memory store); the internal fault once closed.
  std::optional<std::string> data_directory() const { return admin_->data_directory(); }

  // Lifecycle and administration of the persistent store.
  Result<void> close() { return told(admin_->close()); }
  Result<void> checkpoint() { return told(admin_->checkpoint()); }
  uint32_t schema_version() { return admin_->schema_version(); }
  zorlet_core::types::StoreStats stats() { return be().stats(); }
  Result<uint64_t> reader_check() { return admin_->reader_check(); }
  std::pair<uint32_t, uint32_t> reader_info() { return admin_->reader_info(); }
  // The long calls take an optional progress receiver (progress.h).
  Result<bool> compact(progress::Progress* progress = nullptr);
  Result<uint64_t> merge_from(const std::string& source_path, progress::Progress* progress = nullptr);

  // Claim writes and status changes. Each write that takes claims logs its
  // refused, skipped and partly indexed claims and its ids out of normal form
  // (write_report.h). The forms with a report fill the caller's instead (its
  // records carry the report's name), for a caller with notes of its own to
  // add, who logs it when the call ends.
  bool insert_claim(Claim claim);
  bool insert_claim(Claim claim, WriteReport& report);
  uint64_t insert_claims_batch(std::vector<Claim> claims);
  // A stop asked by the call's progress receiver ends the batch after the
  // chunks committed so far.
  uint64_t insert_claims_batch(ClaimChunks& chunks, const WriteCall& call = {});
  uint64_t insert_claims_batch(ClaimChunks& chunks, WriteReport& report, const WriteCall& call);
  Result<bool> update_claim_status(const std::string& claim_id, const std::string& status);
  Result<uint64_t> update_claim_status_batch(std::vector<std::pair<std::string, ClaimStatus>> updates);
  Result<bool> retract_claim(const std::string& claim_id);
  Result<std::vector<std::string>> retract_source(const std::string& source_id);
  Result<uint64_t> purge_source(const std::string& source_id);
  Result<void> clear_aliases();

  // Claim reads: never an error; failures give empty answers.
  std::optional<Claim> get_claim(const std::string& claim_id) { return be().get_claim(claim_id); }
  bool claim_exists(const std::string& claim_id) { return be().claim_exists(claim_id); }
  uint64_t count_claims() { return be().count_claims(); }
  std::vector<Claim> all_claims(uint64_t offset, uint64_t limit) { return be().all_claims(offset, limit); }
  std::vector<Claim> most_recent_claims(uint64_t n) { return be().most_recent_claims(n); }
  // list_entities() as a scan over one snapshot taken now (one read
  // transaction of the persistent store, held until the scan is destroyed or
  // exhausted, or the store closes).
  std::unique_ptr<backend::EntityScan> scan_entities() { return be().scan_entities(); }
  // The rows of one claim lookup (all_claims() among them) as a stream over
  // one snapshot taken now, under the same rules as the entity scan.
  std::unique_ptr<backend::ClaimStream> stream_claims(const backend::ClaimSelection& selection) {
    return be().stream_claims(selection);
  }
  std::vector<Claim> claims_for(const std::string& entity_id, const OptText& predicate_type,
                                const OptText& source_type, double min_confidence, uint64_t limit) {
    return be().claims_for(entity_id, predicate_type, source_type, min_confidence, limit);
  }
  std::vector<Claim> claims_for_with_inverse(const std::string& entity_id, const OptText& predicate_type,
                                             const OptText& source_type, double min_confidence,
                                             bool include_inverse) {
    return be().claims_for_with_inverse(entity_id, predicate_type, source_type, min_confidence, include_inverse);
  }
  std::vector<Claim> claims_by_source_id(const std::string& id) { return be().claims_by_source_id(id); }
  std::vector<Claim> claims_by_content_id(const std::string& id) { return be().claims_by_content_id(id); }
  std::vector<Claim> claims_by_predicate_id(const std::string& id) { return be().claims_by_predicate_id(id); }
  std::vector<Claim> claims_in_range(int64_t min_ts, int64_t max_ts) { return be().claims_in_range(min_ts, max_ts); }
  std::vector<std::string> get_claim_provenance_chain(const std::string& claim_id) {
    return be().get_claim_provenance_chain(claim_id);
  }
  uint32_t corroboration_count(const std::string& content_id) { return be().corroboration_count(content_id); }
  // The lookups above that answer with claim dicts, as batches of views
  // (claim_view.h) that the dicts are built from directly: the same claims,
  // order and status as the owned forms.
  backend::ClaimBatch get_claim_views(const std::string& claim_id) { return be().get_claim_views(claim_id); }
  backend::ClaimBatch claims_for_views(const std::string& entity_id, const OptText& predicate_type,
                                       const OptText& source_type, double min_confidence, uint64_t limit) {
    return be().claims_for_views(entity_id, predicate_type, source_type, min_confidence, limit);
  }
  backend::ClaimBatch claims_by_source_id_views(const std::string& id) { return be().claims_by_source_id_views(id); }
  backend::ClaimBatch claims_by_content_id_views(const std::string& id) { return be().claims_by_content_id_views(id); }
  backend::ClaimBatch claims_by_predicate_id_views(const std::string& id) {
    return be().claims_by_predicate_id_views(id);
  }
  backend::ClaimBatch claims_in_range_views(int64_t min_ts, int64_t max_ts) {
    return be().claims_in_range_views(min_ts, max_ts);
  }
  backend::ClaimBatch bfs_claims_views(const std::string& entity_id, uint64_t max_depth) {
    return be().bfs_claims_views(entity_id, max_depth);
  }

  // Entities.
  void upsert_entity(const std::string& id, const std::string& entity_type, const std::string& display_name,
                     const std::optional<zorlet_core::types::StringMap>& external_ids, int64_t timestamp);
  Result<void> upsert_entities_batch(const std::vector<backend::EntityRow>& rows, int64_t timestamp);
  bool update_display_name(const std::string& id, const std::string& new_display);
  std::optional<EntitySummary> get_entity(const std::string& id) { return be().get_entity(id); }
  backend::EntityNames get_entities_batch(const std::vector<std::string>& ids) { return be().get_entities_batch(ids); }
  std::vector<EntitySummary> list_entities(const OptText& entity_type, uint64_t min_claims, uint64_t offset,
                                           uint64_t limit) {
    return be().list_entities(entity_type, min_claims, offset, limit);
  }
  uint64_t count_entities(const OptText& entity_type, uint64_t min_claims) {
    return be().count_entities(entity_type, min_claims);
  }
  std::vector<EntitySummary> search_entities(const std::string& query, uint64_t top_k) {
    return be().search_entities(query, top_k);
  }

  // Alias lookups: the asked id is normalised first.
  std::string resolve(const std::string& entity_id);
  std::string resolve_readonly(const std::string& entity_id);
  StringSet get_alias_group(const std::string& entity_id);
  StringSet get_alias_group_readonly(const std::string& entity_id);

  // Graph.
  std::vector<std::string> neighbors(const std::string& entity_id) { return be().neighbors(entity_id); }
  std::vector<std::pair<Claim, uint64_t>> bfs_claims(const std::string& entity_id, uint64_t max_depth) {
    return be().bfs_claims(entity_id, max_depth);
  }
  bool path_exists(const std::string& a, const std::string& b, uint64_t max_depth) {
    return be().path_exists(a, b, max_depth);
  }
  backend::AdjacencyMap get_adjacency_list() { return be().get_adjacency_list(); }
  std::vector<backend::ClosureEntry> transitive_closure(const std::string& entity_id, const StringSet& predicates,
                                                        uint64_t max_depth) {
    return be().transitive_closure(entity_id, predicates, max_depth);
  }
  std::vector<backend::CausalEdge> outgoing_causal_edges(const std::string& entity_id, const StringSet& predicates) {
    return be().outgoing_causal_edges(entity_id, predicates);
  }

  // Graph analytics over the backend's contract operations.
  std::vector<predict::Prediction> predict_causal(const std::string& entity_id, const StringSet& causal,
                                                  const predict::CompositionMap& composition,
                                                  const predict::OppositesMap& opposites, uint64_t max_intermediaries,
                                                  uint64_t min_paths, uint64_t hub_max_claims);
  std::unordered_map<std::string, double> compute_betweenness_centrality(uint64_t sample_size, uint64_t seed,
                                                                         bool adaptive, uint64_t max_nodes);

  // Analytics.
  std::unordered_map<std::string, uint64_t> predicate_counts() { return be().predicate_counts(); }
  std::unordered_map<std::string, uint64_t> source_id_counts() { return admin_->source_id_counts(); }
  std::vector<backend::PredicateCount> entity_predicate_counts(const std::string& entity_id) {
    return be().entity_predicate_counts(entity_id);
  }
  std::vector<backend::SourceCount> entity_source_counts(const std::string& entity_id) {
    return be().entity_source_counts(entity_id);
  }
  std::vector<backend::Contradiction> find_contradictions(const std::string& pred_a, const std::string& pred_b) {
    return be().find_contradictions(pred_a, pred_b);
  }
  std::vector<std::string> find_single_source_entities(uint64_t min_claims) {
    return be().find_single_source_entities(min_claims);
  }
  std::vector<backend::Gap> gap_analysis(const std::string& entity_type, const std::vector<std::string>& expected,
                                         uint64_t limit) {
    return be().gap_analysis(entity_type, expected, limit);
  }

  // Counter maintenance.
  Result<void> rebuild_counters(progress::Progress* progress = nullptr);
  Result<uint64_t> rebuild_causal_adj();
  Result<uint64_t> backfill_pred_id_counts();
  Result<uint64_t> backfill_claim_summaries();
  Result<uint64_t> backfill_analytics_counters();

  // Registry: a read-only store ignores registrations.
  void register_vocabulary(std::string ns, metadata::Vocabulary vocabulary);
  void register_predicate(std::string predicate_id, const zorlet_core::json::Json& constraints);
  void register_payload_schema(std::string schema_id, const zorlet_core::json::Json& schema);
  std::map<std::string, metadata::Vocabulary> get_registered_vocabularies() { return be().metadata().vocabularies; }
  std::map<std::string, std::string> get_predicate_constraints() { return be().metadata().predicate_constraints; }
  std::map<std::string, std::string> get_payload_schemas() { return be().metadata().payload_schemas; }

  // View settings.
  void set_namespace_filter(std::vector<std::string> namespaces) { be().set_namespace_filter(std::move(namespaces)); }
  const std::vector<std::string>& namespace_filter() { return be().namespace_filter(); }
  void set_include_retracted(bool include) { be().set_include_retracted(include); }
  bool include_retracted() { return be().include_retracted(); }
  void set_bulk_load_mode(bool enabled) { admin_->set_bulk_load_mode(enabled); }

 private:
  StorageBackend& be() { return *backend_; }

  // A write's result as its caller reads it: a failure goes through the
  // backend's one mapping (a full disk named with the store's directory).
  template <class T>
  Result<T> told(Result<T> result) const {
    if (!result) return std::unexpected(admin_->write_failure(result.error()));
    return result;
  }
  // Refuses `call` on a store whose files were opened without write access
  // (a read-only open on read-only media), which no maintenance call can
  // change; everywhere else the call runs as it always has.
  Result<void> need_write_access(std::string_view call) const;

  NativeStore(std::unique_ptr<StorageBackend> backend, StoreAdministration* admin, bool read_only)
      : backend_(std::move(backend)), admin_(admin), read_only_(read_only) {}

  std::unique_ptr<StorageBackend> backend_;
  // The persistent backend itself, or the fixed answers of an in-memory store.
  StoreAdministration* admin_;
  bool read_only_ = false;
};

}  // namespace zorlet_store::store
