// The store facade: backend selection, read-only rules, and the operations
// that combine backend calls (textual status changes, retraction, alias
// lookups, betweenness).
//
// Every read-only rule is decided here, before the backend is reached. The
// LMDB backend still refuses purge_source, clear_aliases and
// rebuild_causal_adj on a read-only environment itself, as a defence for code
// that holds the backend directly; callers of the store never depend on it.
#include "store.h"

#include <sys/stat.h>

#include "backend/lmdb/key_order_load.h"
#include "backend/lmdb/lmdb_backend.h"
#include "backend/memory/memory_backend.h"

#include "zorlet_core/claim_rules.h"
#include "zorlet_core/log.h"
#include "zorlet_core/normalization.h"

namespace zorlet_store::store {

using zorlet_core::errors::fail;
using zorlet_core::normalization::normalize_entity_id;

namespace {

// An in-memory store has no persistent administration: these are its fixed
// answers, all in one place.
class InMemoryAdministration final : public StoreAdministration {
 public:
  // Closing and checkpointing have nothing to flush, so both succeed at once.
  Result<void> close() override { return {}; }
  Result<void> checkpoint() override { return {}; }
  // A fixed value, the same for every in-memory store.
  uint32_t schema_version() override { return 3; }
  bool is_persistent() const override { return false; }
  std::optional<std::string> data_directory() const override { return std::nullopt; }
  Result<uint64_t> reader_check() override { return 0; }
  std::pair<uint32_t, uint32_t> reader_info() override { return {0, 0}; }
  // false: nothing was compacted.
  Result<bool> compact(progress::Progress*) override { return false; }
  // The only call here that fails; the others report that there was nothing to do.
  Result<uint64_t> merge_from(const std::string&, WriteReport&, progress::Progress*) override {
    return fail(ZorletError::provenance("merge_from is only supported on LMDB backends"));
  }
  // purge_source reports zero purged and clear_aliases succeeds, while the in-memory backend's
  // claims and aliases stay in place, since this object never reaches the backend.
  Result<uint64_t> purge_source(const std::string&) override { return 0; }
  Result<void> clear_aliases() override { return {}; }
  std::unordered_map<std::string, uint64_t> source_id_counts() override { return {}; }
  Result<void> rebuild_counters(progress::Progress*) override { return {}; }
  Result<uint64_t> rebuild_causal_adj() override { return 0; }
  Result<uint64_t> backfill_pred_id_counts() override { return 0; }
  Result<uint64_t> backfill_claim_summaries() override { return 0; }
  Result<uint64_t> backfill_analytics_counters() override { return 0; }
  void set_bulk_load_mode(bool) override {}
  void mark_metadata_dirty() override {}
};

// One static instance serves every in-memory store, which works because it keeps no state; it is
// built on first use.
StoreAdministration& in_memory_administration() {
  static InMemoryAdministration answers;  // stateless: one serves every in-memory store
  return answers;
}

// stat follows symbolic links, so a link to a plain file is refused too; a path that does not
// exist, or a directory, gives false.
bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<NativeStore> NativeStore::open(const std::string& path) {
  // Only an existing plain file is refused; everything else opens or creates.
  if (is_regular_file(path))
    return fail(ZorletError::provenance("Legacy database format detected at " + path +
                                        ". Only LMDB databases are supported. Please re-create the database."));
  auto backend = backend::lmdb::LmdbBackend::open(path);
  if (!backend) return fail(backend.error());
  // The LMDB backend is its own administration; the raw pointer is taken before the move, which
  // leaves the pointed-to object where it is, so admin stays valid inside the store.
  StoreAdministration* admin = backend->get();
  return NativeStore(std::move(*backend), admin, false);
}

// Skips the legacy-file check of open and marks the store read-only, so every write below is
// refused before the backend is reached.
Result<NativeStore> NativeStore::open_read_only(const std::string& path) {
  auto backend = backend::lmdb::LmdbBackend::open_read_only(path);
  if (!backend) return fail(backend.error());
  StoreAdministration* admin = backend->get();
  return NativeStore(std::move(*backend), admin, true);
}

NativeStore NativeStore::in_memory() {
  return NativeStore(backend::memory::MemoryBackend::new_empty(), &in_memory_administration(), false);
}

Result<uint64_t> NativeStore::merge_from(const std::string& source_path, progress::Progress* progress) {
  if (read_only_) return fail(ZorletError::provenance("cannot merge into a read-only store"));
  // The report is logged whether or not the merge failed, and the result is returned unchanged.
  WriteReport report("merge_from");
  auto merged = admin_->merge_from(source_path, report, progress);
  report.log();
  return merged;
}

namespace {

// The refusal of a claim whose values no store keeps (claim_rules.h), or
// nothing.
std::optional<ZorletError> value_refusal(const Claim& claim) {
  auto problem = zorlet_core::claim_rules::claim_value_problem(claim);
  if (!problem) return std::nullopt;
  return ZorletError::validation("claim " + claim.claim_id + ": " + *problem);
}

}  // namespace

bool NativeStore::insert_claim(Claim claim) {
  // A read-only store refuses without a report or error; the caller only sees false.
  if (read_only_) return false;
  WriteReport report("insert_claim");
  if (auto refusal = value_refusal(claim)) {
    report.refused(claim, *refusal);
    report.log();
    return false;
  }
  // Ids are checked only after the value check passes, so a refused claim is never id-checked.
  report.check_ids(claim);
  const bool stored = be().insert_claim(std::move(claim), report);
  report.log();
  return stored;
}

uint64_t NativeStore::insert_claims_batch(std::vector<Claim> claims) {
  // Wrapping the vector as one chunk sends it through the same progress and refusal path as a
  // chunked load.
  backend::OneChunk one(std::move(claims));
  return insert_claims_batch(one);
}

namespace {

// The caller's chunks as the writer takes them: every claim's entity ids
// checked for their normal form, and progress in claims reported before each
// chunk after the first (the writer has committed the one before by then).
class ReportedChunks final : public ClaimChunks {
 public:
  ReportedChunks(ClaimChunks& chunks, WriteReport& report, const WriteCall& call)
      : chunks_(chunks), report_(report), call_(call) {}

  // Each call after the first reports the claims taken so far before asking for more, since by
  // then the writer has committed the previous chunk; once the receiver says stop, every later
  // call returns false without touching the caller's chunks.
  bool next(std::vector<Claim>& chunk) override {
    if (stopped_) return false;
    if (asked_ && !progress::report(call_.progress, taken_, total())) {
      stopped_ = true;
      return false;
    }
    asked_ = true;
    if (!chunks_.next(chunk)) return false;
    // taken_ counts claims before refused ones are erased, so progress reflects claims read, not
    // stored.
    taken_ += chunk.size();
    // Claims whose values no store keeps are refused here, for both backends.
    std::erase_if(chunk, [&](const Claim& c) {
      auto refusal = value_refusal(c);
      if (refusal) report_.refused(c, *refusal, "[zorlet-store]");
      return refusal.has_value();
    });
    for (const Claim& c : chunk) report_.check_ids(c);
    return true;
  }
  // The last report: every claim taken, of a total that is now known.
  void finish() {
    // With chunks of 100, 100 and 50 and a total of 250, next reports 100, 200 and 250, then
    // finish reports 250 of 250 once more; the receiver's answer here is ignored, as nothing is
    // left to stop.
    if (!stopped_) progress::report(call_.progress, taken_, call_.total == progress::kUnknownTotal ? call_.total : taken_);
  }

 private:
  // A caller's estimate that proves too low is raised to the count taken, so done never exceeds
  // total: 150 claims taken against an estimate of 100 report 150 of 150.
  uint64_t total() const { return call_.total == progress::kUnknownTotal ? call_.total : std::max(taken_, call_.total); }

  ClaimChunks& chunks_;
  WriteReport& report_;
  const WriteCall& call_;
  uint64_t taken_ = 0;
  bool asked_ = false;
  bool stopped_ = false;
};

}  // namespace

uint64_t NativeStore::insert_claims_batch(ClaimChunks& chunks, const WriteCall& call) {
  // Read-only stores store nothing and log no report.
  if (read_only_) return 0;
  WriteReport report(call.name);
  ReportedChunks reported(chunks, report, call);
  // A whole load (insert_bulk, insert_arrow) into a persistent store that
  // holds no claims is built in key order (key_order_load.h).
  const std::string_view name = call.name;
  // The cast is null for the in-memory backend, which always takes the ordinary batch path.
  auto* lmdb = dynamic_cast<backend::lmdb::LmdbBackend*>(&be());
  const uint64_t stored = (name == "insert_bulk" || name == "insert_arrow") && lmdb && backend::lmdb::key_order_fits(*lmdb)
                              ? backend::lmdb::insert_claims_key_order(*lmdb, reported, report)
                              : be().insert_claims_batch(reported, report);
  // finish runs after the writer returns, so its last report follows the final commit.
  reported.finish();
  report.log();
  return stored;
}

Result<bool> NativeStore::update_claim_status(const std::string& claim_id, const std::string& status) {
  if (read_only_) return fail(ZorletError::read_only());
  // Lenient matching decides which spellings of a status are accepted; a text it rejects becomes a
  // validation error carrying the parser's message.
  auto parsed = zorlet_core::types::parse_status(status, zorlet_core::types::StatusMatch::Lenient);
  if (!parsed) return fail(ZorletError::validation(parsed.error()));
  return be().update_claim_status(claim_id, *parsed);
}

Result<uint64_t> NativeStore::update_claim_status_batch(std::vector<std::pair<std::string, ClaimStatus>> updates) {
  if (read_only_) return fail(ZorletError::read_only());
  return be().update_claim_status_batch(std::move(updates));
}

Result<bool> NativeStore::retract_claim(const std::string& claim_id) {
  if (read_only_) return fail(ZorletError::read_only());
  // Retraction is a status change to Tombstoned, through the same backend call as any other.
  return be().update_claim_status(claim_id, ClaimStatus::Tombstoned);
}

Result<std::vector<std::string>> NativeStore::retract_source(const std::string& source_id) {
  if (read_only_) return fail(ZorletError::read_only());
  StorageBackend& b = be();
  // Retracted claims are included for this one lookup, then the flag is reset; claims already
  // Tombstoned are skipped, so a second call returns an empty list and writes nothing.
  b.set_include_retracted(true);
  std::vector<Claim> claims = b.claims_by_source_id(source_id);
  b.set_include_retracted(false);
  std::vector<std::string> ids;
  for (const Claim& c : claims)
    if (c.status != ClaimStatus::Tombstoned) ids.push_back(c.claim_id);
  if (ids.empty()) return ids;
  std::vector<std::pair<std::string, ClaimStatus>> updates;
  updates.reserve(ids.size());
  for (const auto& id : ids) updates.emplace_back(id, ClaimStatus::Tombstoned);
  // All remaining claims change in one batch call; if it fails, its error is returned in place of
  // the id list.
  if (auto r = b.update_claim_status_batch(std::move(updates)); !r) return fail(r.error());
  return ids;
}

Result<uint64_t> NativeStore::purge_source(const std::string& source_id) {
  // For an in-memory store this reaches the fixed zero answer of the in-memory administration.
  if (read_only_) return fail(ZorletError::read_only());
  return admin_->purge_source(source_id);
}

Result<void> NativeStore::clear_aliases() {
  if (read_only_) return fail(ZorletError::read_only());
  return admin_->clear_aliases();
}

Result<uint64_t> NativeStore::rebuild_causal_adj() {
  if (read_only_) return fail(ZorletError::read_only());
  return admin_->rebuild_causal_adj();
}

void NativeStore::upsert_entity(const std::string& id, const std::string& entity_type, const std::string& display_name,
                                const std::optional<zorlet_core::types::StringMap>& external_ids, int64_t timestamp) {
  // Unlike the batch form, a single upsert on a read-only store is dropped silently.
  if (read_only_) return;
  be().upsert_entity(id, entity_type, display_name, external_ids, timestamp);
}

Result<void> NativeStore::upsert_entities_batch(const std::vector<backend::EntityRow>& rows, int64_t timestamp) {
  if (read_only_) return fail(ZorletError::read_only());
  return be().upsert_entities_batch(rows, timestamp);
}

bool NativeStore::update_display_name(const std::string& id, const std::string& new_display) {
  if (read_only_) return false;
  return be().update_display_name(id, new_display);
}

std::string NativeStore::resolve(const std::string& entity_id) {
  // Every alias call normalizes the id first, so spellings with the same normal form reach the
  // same alias entry.
  return be().aliases().find(normalize_entity_id(entity_id));
}

std::string NativeStore::resolve_readonly(const std::string& entity_id) {
  return be().aliases().find_readonly(normalize_entity_id(entity_id));
}

backend::StringSet NativeStore::get_alias_group(const std::string& entity_id) {
  return be().aliases().get_group(normalize_entity_id(entity_id));
}

backend::StringSet NativeStore::get_alias_group_readonly(const std::string& entity_id) {
  return be().aliases().get_group_readonly(normalize_entity_id(entity_id));
}

std::vector<predict::Prediction> NativeStore::predict_causal(const std::string& entity_id,
                                                             const backend::StringSet& causal,
                                                             const predict::CompositionMap& composition,
                                                             const predict::OppositesMap& opposites,
                                                             uint64_t max_intermediaries, uint64_t min_paths,
                                                             uint64_t hub_max_claims) {
  return predict::predict_causal(be(), entity_id, causal, composition, opposites, max_intermediaries, min_paths,
                                 hub_max_claims);
}

std::unordered_map<std::string, double> NativeStore::compute_betweenness_centrality(uint64_t sample_size,
                                                                                    uint64_t seed, bool adaptive,
                                                                                    uint64_t max_nodes) {
  // The whole adjacency list is built before sampling starts, so memory grows with the graph
  // however small sample_size is.
  backend::AdjacencyMap graph = be().get_adjacency_list();
  return graph::brandes_betweenness(graph, sample_size, seed, adaptive, max_nodes);
}

void NativeStore::register_vocabulary(std::string ns, metadata::Vocabulary vocabulary) {
  if (read_only_) return;
  // The metadata change is made first and then flagged dirty; for an in-memory store the flag is a
  // no-op.
  be().metadata().register_vocabulary(std::move(ns), std::move(vocabulary));
  admin_->mark_metadata_dirty();
}

void NativeStore::register_predicate(std::string predicate_id, const zorlet_core::json::Json& constraints) {
  if (read_only_) return;
  be().metadata().register_predicate(std::move(predicate_id), constraints);
  admin_->mark_metadata_dirty();
}

void NativeStore::register_payload_schema(std::string schema_id, const zorlet_core::json::Json& schema) {
  if (read_only_) return;
  be().metadata().register_payload_schema(std::move(schema_id), schema);
  admin_->mark_metadata_dirty();
}

}  // namespace zorlet_store::store
