// The persistent backend: one LMDB environment with 24 named databases. It
// implements both contracts of backend.h: the claim store and the
// persistent-store administration.
//
// The class is implemented one concern per file:
//   schema.h/.cpp       the database table, key cuts, causal predicates, map sizes
//   write_session.cpp   the write transaction, sequence numbers and commit of claim writes
//   read_call.cpp       the read transaction and diagnostics of one lookup
//   scan.cpp            claim and entity scans over one held read transaction
//   claim_stream.cpp    claim lookups as streams over one held read transaction
//   open.cpp            open, read-only open, flush, close, schema version
//   claim_write.cpp     the claim write path and index maintenance
//   claim_lookup.cpp    claim lookups, the visibility rule and tombstone overlay
//   entities.cpp        entity records and the text index
//   entity_lookup.cpp   entity lookups and search
//   status.cpp          status changes, purge and alias reset
//   counters.cpp        counter rebuild and backfills
//   analytics.cpp       analytics queries
//   graph.cpp           graph traversal over the indexes
//   merge.cpp           merging another store directory
//   admin.cpp           reader slots, compaction, statistics
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend.h"
#include "backend/lmdb/chunk_arena.h"
#include "backend/lmdb/codec.h"
#include "backend/lmdb/env.h"
#include "backend/lmdb/read_call.h"
#include "backend/lmdb/scan.h"
#include "backend/lmdb/schema.h"
#include "backend/lmdb/write_session.h"

namespace zorlet_store::backend::lmdb {

inline constexpr std::string_view kLogTarget = "zorlet_store::backend::lmdb";
inline constexpr uint32_t kSchemaVersion = 4;
// The internal fault of a store used after close. The counter maintenance
// operations (rebuild and backfills) have always raised the short form.
inline constexpr const char* kClosedFault =
    "LMDB environment already closed \xe2\x80\x94 check for double-close or use-after-close bugs";
inline constexpr const char* kClosedShort = "LMDB environment already closed";

class LmdbBackend final : public StorageBackend, public StoreAdministration {
 public:
  // `map_size` 0 takes the map-size rule (map_size_for); tests give a small
  // map to reach map growth without writing gigabytes. It applies only when
  // this open makes the environment, not when it shares one.
  static Result<std::unique_ptr<LmdbBackend>> open(const std::string& path, uint64_t map_size = 0);
  static Result<std::unique_ptr<LmdbBackend>> open_read_only(const std::string& path, uint64_t map_size = 0);
  // Ends the scans still open (scan.cpp) before the environment share goes.
  ~LmdbBackend() override;

  // Lifecycle and administration.
  Result<void> close() override;
  Result<void> checkpoint() override { return flush_in_memory_state(); }
  uint32_t schema_version() override;
  StoreStats stats() override;
  Result<uint64_t> reader_check() override;
  std::pair<uint32_t, uint32_t> reader_info() override;
  Result<bool> compact(progress::Progress* progress) override;
  using StoreAdministration::compact;
  // Into a store that holds nothing but its meta records, merge_from copies
  // the source's sorted tables (assemble.h); otherwise it writes the
  // source's claims through the write path, as this does in any store.
  Result<uint64_t> merge_from(const std::string& source_path, WriteReport& report,
                              progress::Progress* progress) override;
  Result<uint64_t> merge_through_write_path(const std::string& source_path, WriteReport& report,
                                            progress::Progress* progress);
  using StoreAdministration::merge_from;

  // Claim writes and status changes.
  bool insert_claim(Claim claim, WriteReport& report) override;
  using StorageBackend::insert_claim;
  uint64_t insert_claims_batch(ClaimChunks& chunks, WriteReport& report) override;
  using StorageBackend::insert_claims_batch;
  Result<bool> update_claim_status(const std::string& claim_id, ClaimStatus status) override;
  Result<uint64_t> update_claim_status_batch(std::vector<std::pair<std::string, ClaimStatus>> updates) override;
  Result<uint64_t> purge_source(const std::string& source_id) override;
  Result<void> clear_aliases() override;

  // Claim reads.
  std::optional<Claim> get_claim(const std::string& claim_id) override;
  bool claim_exists(const std::string& claim_id) override;
  uint64_t count_claims() override;
  std::vector<Claim> all_claims(uint64_t offset, uint64_t limit) override;
  std::vector<Claim> most_recent_claims(uint64_t n) override;
  std::unique_ptr<EntityScan> scan_entities() override;
  std::unique_ptr<ClaimStream> stream_claims(const ClaimSelection& selection) override;  // claim_stream.cpp
  std::vector<Claim> claims_for(const std::string& entity_id, const OptText& predicate_type,
                                const OptText& source_type, double min_confidence, uint64_t limit) override;
  std::vector<Claim> claims_by_source_id(const std::string& source_id) override;
  std::vector<Claim> claims_by_content_id(const std::string& content_id) override;
  std::vector<Claim> claims_by_predicate_id(const std::string& predicate_id) override;
  std::vector<Claim> claims_in_range(int64_t min_ts, int64_t max_ts) override;
  std::vector<std::string> get_claim_provenance_chain(const std::string& claim_id) override;
  uint32_t corroboration_count(const std::string& content_id) override;
  // The claim lookups above, read in place (claim_lookup.cpp, graph.cpp).
  ClaimBatch get_claim_views(const std::string& claim_id) override;
  ClaimBatch claims_for_views(const std::string& entity_id, const OptText& predicate_type,
                              const OptText& source_type, double min_confidence, uint64_t limit) override;
  ClaimBatch claims_by_source_id_views(const std::string& source_id) override;
  ClaimBatch claims_by_content_id_views(const std::string& content_id) override;
  ClaimBatch claims_by_predicate_id_views(const std::string& predicate_id) override;
  ClaimBatch claims_in_range_views(int64_t min_ts, int64_t max_ts) override;
  ClaimBatch bfs_claims_views(const std::string& entity_id, uint64_t max_depth) override;

  // Entities.
  void upsert_entity(const std::string& id, const std::string& entity_type, const std::string& display_name,
                     const std::optional<StringMap>& external_ids, int64_t timestamp) override;
  Result<void> upsert_entities_batch(const std::vector<EntityRow>& rows, int64_t timestamp) override;
  bool update_display_name(const std::string& id, const std::string& new_display) override;
  std::optional<EntitySummary> get_entity(const std::string& id) override;
  EntityNames get_entities_batch(const std::vector<std::string>& ids) override;
  std::vector<EntitySummary> list_entities(const OptText& entity_type, uint64_t min_claims, uint64_t offset,
                                           uint64_t limit) override;
  uint64_t count_entities(const OptText& entity_type, uint64_t min_claims) override;
  std::vector<EntitySummary> search_entities(const std::string& query, uint64_t top_k) override;

  // Graph.
  std::vector<std::string> neighbors(const std::string& entity_id) override;
  std::vector<std::pair<Claim, uint64_t>> bfs_claims(const std::string& entity_id, uint64_t max_depth) override;
  bool path_exists(const std::string& a, const std::string& b, uint64_t max_depth) override;
  AdjacencyMap get_adjacency_list() override;
  std::vector<ClosureEntry> transitive_closure(const std::string& entity_id, const StringSet& predicates,
                                               uint64_t max_depth) override;
  std::vector<CausalEdge> outgoing_causal_edges(const std::string& entity_id, const StringSet& predicates) override;

  // Analytics.
  std::unordered_map<std::string, uint64_t> predicate_counts() override;
  std::unordered_map<std::string, uint64_t> source_id_counts() override;
  std::vector<PredicateCount> entity_predicate_counts(const std::string& entity_id) override;
  std::vector<SourceCount> entity_source_counts(const std::string& entity_id) override;
  std::vector<Contradiction> find_contradictions(const std::string& pred_a, const std::string& pred_b) override;
  std::vector<std::string> find_single_source_entities(uint64_t min_claims) override;
  std::vector<Gap> gap_analysis(const std::string& entity_type, const std::vector<std::string>& expected,
                                uint64_t limit) override;

  // Counter maintenance.
  Result<void> rebuild_counters(progress::Progress* progress) override;
  using StoreAdministration::rebuild_counters;
  Result<uint64_t> rebuild_causal_adj() override;
  Result<uint64_t> backfill_pred_id_counts() override;
  Result<uint64_t> backfill_claim_summaries() override;
  Result<uint64_t> backfill_analytics_counters() override;

  void mark_metadata_dirty() override { metadata_dirty_ = true; }
  void set_bulk_load_mode(bool enabled) override { bulk_load_mode_ = enabled; }

  // ---- Shared internals of the concern files ----

  // The open environment; a closed one is the internal fault.
  MDB_env* env() const;
  Environment& environment() const {
    env();
    return *env_;
  }
  const Dbs& dbs() const { return dbs_; }
  const ViewState& view() const { return view_; }
  bool read_only() const { return read_only_; }
  // A closed store answers true: its calls go on to meet the closed-store fault.
  bool has_write_access() const override { return write_access_ || !env_; }
  ZorletError write_failure(const ZorletError& error) const override { return lmdb::write_failure(error, path_); }
  bool bulk_load_mode() const { return bulk_load_mode_; }
  // The most threads one call may run, read at open (threads.h).
  unsigned threads() const { return threads_; }
  const std::string& path() const { return path_; }
  bool is_persistent() const override { return true; }
  std::optional<std::string> data_directory() const override {
    env();  // the internal fault once closed
    return path_;
  }

  // Persists dirty alias groups and registry together with "next_seq".
  Result<void> flush_in_memory_state();
  // Writes every entry of one claim under `seq` inside `txn`.
  Result<void> write_claim_to_txn(Txn& txn, uint64_t seq, const Claim& claim);
  // One chunk of a batch insert, in transactions of at most 100000 claims:
  // the number stored, and whether a transaction failed (reported on
  // standard error; it ends the batch).
  struct BatchWrite {
    uint64_t stored = 0;
    bool failed = false;
  };
  BatchWrite write_claims(const std::vector<Claim>& claims, WriteReport& report);
  // Writes, in `session`, every claim of the run whose id is neither stored
  // nor taken by an earlier claim of the run, under the session's next
  // numbers, database by database in key order, and records the advanced
  // "next_seq". A claim that cannot be written goes to `report` (its
  // standard-error line after `stderr_prefix`) and is skipped, as are the ids
  // passed over; so does a claim stored without the entries the key rule
  // leaves out (schema.h). Returns the claims stored; the caller commits the
  // session.
  // Keeps the write path's arena blocks while it lives (a batch of chunks).
  BlockCache::Scope keep_write_blocks() { return BlockCache::Scope(write_blocks_); }
  Result<std::vector<const Claim*>> write_claim_chunk(WriteSession& session, const std::vector<const Claim*>& claims,
                                                      const char* stderr_prefix, WriteReport& report);
  Result<bool> write_one_claim(const Claim& claim);
  // "same_as" unites, "not_same_as" splits; runs after the commit.
  void apply_alias_predicate(const Claim& claim);
  // The three changes of the alias groups. Each is applied in memory and
  // logged, so that a flush can replay them on the groups as stored then.
  void unite_aliases(std::string_view a, std::string_view b);
  void split_alias(std::string_view id);
  void reset_aliases();
  void set_next_seq(uint64_t next) { next_seq_ = next; }
  uint64_t next_seq() const { return next_seq_; }

  // Read helpers shared by lookups, analytics and graph.
  std::optional<Claim> load_claim(const Txn& txn, uint64_t seq) const;
  std::vector<Claim> load_claims(const Txn& txn, const std::vector<uint64_t>& seqs) const;
  // All sequence numbers under `key` in a duplicate-sorted index, ascending.
  std::vector<uint64_t> dup_seqs(const Txn& txn, MDB_dbi dbi, std::string_view key) const;
  // Sequence numbers of the claims naming any of `ids`, each once.
  std::vector<uint64_t> entity_claim_seqs(const Txn& txn, const StringSet& ids) const;
  // The seqs a selection other than All walks, in its lookup's answer order.
  std::vector<uint64_t> selection_seqs(const Txn& txn, const ClaimSelection& selection) const;
  std::vector<Claim> claims_for_entities(const Txn& txn, const StringSet& ids) const;
  std::optional<codec::ClaimSummary> load_summary_by_seq(const Txn& txn, uint64_t seq) const;
  std::vector<Claim> claims_by_str_index(ClaimSelection::By by, const std::string& key, std::string_view operation);
  // The claims of `seqs` that pass the visibility rule, with the overlay, in order.
  std::vector<Claim> visible_claims(const Txn& txn, const std::vector<uint64_t>& seqs) const;
  // Tombstoned claims show as Tombstoned in every returned copy.
  void apply_tombstone_overlay(Claim& claim) const;
  void apply_tombstone_overlay(ClaimView& claim) const;
  // Status changes keep `tombstoned_ids` current after their commit.
  void note_status(const std::string& claim_id, ClaimStatus status);

 private:
  LmdbBackend() = default;
  static Result<std::unique_ptr<LmdbBackend>> assemble(EnvPtr env, std::string path, bool read_only);
  // One pass of rebuild_counters, which runs it again after growing a full map.
  Result<void> rebuild_counters_once(progress::Progress* progress);

  // One logged change of the alias groups; `b` is used by Unite only.
  struct AliasChange {
    enum class Kind : uint8_t { Unite, Split, Reset };
    Kind kind;
    std::string a, b;
  };

  EnvPtr env_;
  std::string path_;
  // Several writers (processes, or instances of one process) keep their own
  // copies of the alias groups and the registry. A flush must not write its
  // copy over what another wrote since, so it keeps what it last read or
  // wrote of each blob, and the alias changes made since then, in order.
  std::string aliases_base_;
  std::string metadata_base_;
  std::vector<AliasChange> alias_changes_;
  Dbs dbs_;
  // The mapped blocks of the write path's arenas, kept for the next chunk of
  // a batch and unmapped when the batch ends (chunk_arena.h).
  BlockCache write_blocks_;
  uint64_t next_seq_ = 0;
  bool aliases_dirty_ = false;
  bool metadata_dirty_ = false;
  bool read_only_ = false;
  // False for a read-only open on read-only media (LMDB's read-only mode).
  bool write_access_ = true;
  bool bulk_load_mode_ = false;
  unsigned threads_ = 1;
  // Open scans; close() ends them before the environment share is released.
  std::shared_ptr<LiveScans> scans_ = std::make_shared<LiveScans>();
};

// The distinct text-index tokens of a new registration (entities.cpp).
std::vector<std::string> registration_tokens(std::string_view display_name, std::string_view id);
// The warning of an entity whose id or type is too long to be a key (entities.cpp).
void warn_oversized_entity(std::string_view id);
// Refuses, with the error its put would give, a claim with an entry LMDB
// could not take for its size (claim_write.cpp); counter entries only when
// `counters`.
Result<void> check_claim_entries(const Claim& c, bool counters);

// Claims naming `id` as subject or object: the 8-byte values under it in
// `entity_claims_idx` (entity_lookup.cpp).
uint64_t claim_count(const Txn& txn, MDB_dbi entity_claims_idx, std::string_view id);

}  // namespace zorlet_store::backend::lmdb
