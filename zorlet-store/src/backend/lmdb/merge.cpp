// Merging another store directory into this one.
//
// Into a store that holds nothing yet, the merge copies the source's sorted
// tables (assemble.h) with the same outcome. Otherwise the source is opened as a second environment for the length of the merge
// and only read (apart from creating databases an older layout lacks).
// Entities go through the entity batch upsert, claims through the ordinary
// write path under fresh sequence numbers, status overrides through the
// status batch; every step commits in bounded transactions, so a merge that
// stops part-way leaves whole batches behind and can simply be repeated:
// claims already present are skipped by id.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/lmdb/assemble.h"
#include "backend/lmdb/lmdb_backend.h"
#include "zorlet_core/log.h"

namespace zorlet_store::backend::lmdb {

using zorlet_core::errors::fail;
using zorlet_core::errors::ZorletError;

namespace {

constexpr size_t kEntityBatch = 10000;
constexpr size_t kClaimBatch = 100000;

int64_t now_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<int64_t>(0, secs.count());
}

using Source = SourceStore;

// Entities, in batches; new ones are stamped with the merge time.
Result<void> merge_entities(LmdbBackend& b, const Source& source) {
  MDB_env* src = source.env->get();
  const int64_t stamp = now_seconds();
  Txn txn;
  if (int rc = Txn::begin(src, false, txn); rc != MDB_SUCCESS) return fail_lmdb("begin_read source", rc);
  std::vector<EntityRow> rows;
  Result<void> upserted;
  WalkStep failed = WalkStep::Open;
  int rc = for_each_record(
      txn, source.dbs.entities,
      [&](std::string_view, std::string_view v) {
        auto entity = codec::decode_entity(v);
        if (!entity) return true;
        rows.push_back({std::move(entity->id), std::move(entity->entity_type), std::move(entity->display_name),
                        std::move(entity->external_ids)});
        if (rows.size() < kEntityBatch) return true;
        upserted = b.upsert_entities_batch(rows, stamp);
        rows.clear();
        return upserted.has_value();
      },
      &failed);
  if (!upserted) return fail(upserted.error());
  if (rc != MDB_SUCCESS)
    return fail_lmdb(failed == WalkStep::Open ? "iter source entities" : "read source entity", rc);
  if (!rows.empty())
    if (auto r = b.upsert_entities_batch(rows, stamp); !r) return fail(r.error());
  return {};
}

// Claims, re-written through the write path under fresh sequence numbers,
// progress reported in source claims read after each committed batch.
// Returns how many were stored.
Result<uint64_t> merge_claims(LmdbBackend& b, const Source& source, WriteReport& report,
                              progress::Progress* progress) {
  MDB_env* src = source.env->get();
  uint64_t merged = 0;
  uint64_t total = progress::kUnknownTotal, done = 0;
  {
    Txn txn;
    if (Txn::begin(src, false, txn) == MDB_SUCCESS) total = txn.entries(source.dbs.claims).value_or(total);
  }
  auto blocks = b.keep_write_blocks();  // the arenas of every run reuse one set of blocks
  uint64_t start = 0;
  for (;;) {
    std::vector<Claim> batch;
    uint64_t read = 0;
    std::optional<uint64_t> last_seq;
    {
      Txn txn;
      if (int rc = Txn::begin(src, false, txn); rc != MDB_SUCCESS)
        return fail_lmdb("range source claims", rc);
      Cursor cur;
      if (int rc = Cursor::open(txn, source.dbs.claims, cur); rc != MDB_SUCCESS)
        return fail_lmdb("range source claims", rc);
      auto first = codec::seq_key(start);
      std::string_view k = codec::view(first), v;
      int rc = cur.get(MDB_SET_RANGE, k, v);
      if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return fail_lmdb("range source claims", rc);
      while (rc == MDB_SUCCESS && read < kClaimBatch) {
        ++read;
        if (auto seq = codec::read_seq(k)) last_seq = *seq;
        if (auto claim = codec::decompress_claim(v)) batch.push_back(std::move(*claim));
        rc = cur.get(MDB_NEXT, k, v);
        if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return fail_lmdb("read source claim", rc);
      }
    }

    if (!batch.empty()) {
      WriteSession session(b);
      if (int rc = session.begin(); rc != MDB_SUCCESS) return fail_lmdb("begin_write target", rc);
      std::vector<const Claim*> run;
      run.reserve(batch.size());
      for (const Claim& claim : batch) run.push_back(&claim);
      auto written = b.write_claim_chunk(session, run, "[merge_from]", report);
      if (!written) return fail(written.error());
      if (int rc = session.commit(); rc != MDB_SUCCESS) return fail_lmdb("commit merge", rc);
      merged += written->size();
      // Alias claims apply again even when the claim itself was already
      // here: uniting a group with itself changes nothing.
      for (const Claim& claim : batch) b.apply_alias_predicate(claim);
    }
    done += read;
    if (!progress::report(progress, done, std::max(done, total))) return fail(progress::stopped("merge_from"));

    if (read < kClaimBatch || !last_seq || *last_seq == UINT64_MAX) break;
    start = *last_seq + 1;
  }
  return merged;
}

// Status overrides: the source's current status replaces the target's.
Result<void> merge_overrides(LmdbBackend& b, const Source& source) {
  MDB_env* src = source.env->get();
  std::vector<std::pair<std::string, ClaimStatus>> overrides;
  {
    Txn txn;
    if (int rc = Txn::begin(src, false, txn); rc != MDB_SUCCESS)
      return fail_lmdb("begin_read source overrides", rc);
    WalkStep failed = WalkStep::Open;
    int rc = for_each_record(
        txn, source.dbs.status_overrides,
        [&](std::string_view k, std::string_view v) {
          if (v.empty() || static_cast<uint8_t>(v[0]) > 6) return;  // not a status byte
          overrides.emplace_back(std::string(k), static_cast<ClaimStatus>(static_cast<uint8_t>(v[0])));
        },
        &failed);
    if (rc != MDB_SUCCESS)
      return fail_lmdb(failed == WalkStep::Open ? "iter source status_overrides" : "read source override", rc);
  }
  if (!overrides.empty()) {
    auto applied = b.update_claim_status_batch(std::move(overrides));
    if (!applied) return fail(applied.error());
    zorlet_core::log::info(kLogTarget, "merge_from: transferred " + std::to_string(*applied) + " status overrides");
  }
  return {};
}

}  // namespace

namespace {

// A missing source is refused by name before anything is opened or changed.
Result<void> source_exists(const std::string& source_path) {
  std::error_code ec;
  if (!std::filesystem::exists(source_path, ec))
    return fail(ZorletError::not_found("merge_from: source database not found: " + source_path,
                                       ec ? ec.value() : ENOENT));
  return {};
}

}  // namespace

Result<SourceStore> open_source_store(const std::string& path) {
  // Reader slots belong to transactions: an assembly reads a source in two
  // transactions of one snapshot, on two threads.
  EnvSettings settings{OpenKind::MergeSource, map_size_for(path, MapUse::ReadOnly), 0, 32, MDB_NOTLS};
  auto env = open_environment(path, settings, "open source LMDB");
  if (!env) return fail(env.error());
  auto dbs = create_databases((*env)->get());
  if (!dbs) return fail(ZorletError::storage("open source LMDB", dbs.error().payload(), dbs.error().code()));
  return SourceStore{std::move(*env), *dbs};
}

Result<uint64_t> LmdbBackend::merge_from(const std::string& source_path, WriteReport& report,
                                         progress::Progress* progress) {
  env();  // the internal fault once closed, before the source is looked at
  if (auto r = source_exists(source_path); !r) return fail(r.error());
  auto empty = holds_nothing(*this);
  if (!empty) return fail(empty.error());
  if (*empty) {
    auto copied = assemble_into(*this, {source_path}, report, progress, true);
    if (copied && *copied) {
      if (auto r = flush_in_memory_state(); !r) return fail(r.error());
      zorlet_core::log::info(kLogTarget,
                             "merge_from: merged " + std::to_string(**copied) + " claims from " + source_path);
      return **copied;
    }
    // Back to the empty store it was, for a merge that failed or stopped
    // part-way: a repeated merge then starts afresh.
    if (auto r = empty_tables(*this); !r) return fail(r.error());
    if (!copied) return fail(copied.error());
  }
  return merge_through_write_path(source_path, report, progress);
}

Result<uint64_t> LmdbBackend::merge_through_write_path(const std::string& source_path, WriteReport& report,
                                         progress::Progress* progress) {
  env();  // the internal fault once closed, before the source is looked at
  if (auto r = source_exists(source_path); !r) return fail(r.error());

  auto opened = open_source_store(source_path);
  if (!opened) return fail(opened.error());
  Source source = std::move(*opened);
  if (auto r = merge_entities(*this, source); !r) return fail(r.error());
  auto merged = merge_claims(*this, source, report, progress);
  if (!merged) return fail(merged.error());
  if (auto r = merge_overrides(*this, source); !r) return fail(r.error());

  if (auto r = flush_in_memory_state(); !r) return fail(r.error());
  source = Source{};  // closes the source environment now, not at scope end
  zorlet_core::log::info(kLogTarget, "merge_from: merged " + std::to_string(*merged) + " claims from " + source_path);
  return *merged;
}

}  // namespace zorlet_store::backend::lmdb
