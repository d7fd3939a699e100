/*
 * Opens the store's named databases, maps a database handle back to its name for diagnostics,
 * tests whether a predicate feeds the causal index, explains in words which index entries the
 * key-length rule drops for a claim, and picks a map size from the data file's current size.
 */
#include "backend/lmdb/schema.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "backend/lmdb/env.h"

namespace zorlet_store::backend::lmdb {

using zorlet_core::errors::fail;

Result<Dbs> create_databases(MDB_env* env) {
  unsigned env_flags = 0;
  mdb_env_get_flags(env, &env_flags);
  // On an environment opened read-only, databases are opened without MDB_CREATE inside a read
  // transaction, so a missing one fails instead of being created.
  const bool create = !(env_flags & MDB_RDONLY);
  Txn txn;
  if (int rc = Txn::begin(env, create, txn); rc != MDB_SUCCESS)
    return fail_lmdb(create ? "begin_write" : "begin_read", rc);
  Dbs d;
  for (size_t i = 0; i < std::size(kDatabases); ++i) {
    const DatabaseDef& s = kDatabases[i];
    unsigned flags = (create ? MDB_CREATE : 0) | (s.dup ? MDB_DUPSORT : 0);
    if (int rc = guarded_dbi_open(txn.get(), s.name, flags, &(d.*s.handle)); rc != MDB_SUCCESS) {
      if (!create)
        return fail_lmdb("open db " + std::string(s.name) + " (the store cannot be written to create it)", rc);
      // Position 0 in kDatabases is `claims`, so its failure gets a context of its own.
      const char* context = i == 0 ? "create db claims" : (s.dup ? "create dup db" : "create db");
      return fail_lmdb(context, rc);
    }
  }
  // Committing a read transaction keeps its database handles for the others.
  if (int rc = txn.commit(); rc != MDB_SUCCESS) return fail_lmdb("commit", rc);
  return d;
}

std::string_view database_name(const Dbs& dbs, MDB_dbi handle) {
  for (const DatabaseDef& s : kDatabases)
    if (dbs.*s.handle == handle) return s.name;
  // A handle matching no listed database yields "?".
  return "?";
}

bool writes_causal_edge(std::string_view predicate) {
  return std::find(std::begin(kCausalPredicates), std::end(kCausalPredicates), predicate) !=
         std::end(kCausalPredicates);
}

std::string left_out_entries(const Claim& c) {
  const std::string limit = std::to_string(kObjectIndexLimit);
  std::string why;
  // An over-long object equal to the subject loses nothing, since its subject-side entries already
  // cover it.
  if (!object_side_written(c) && c.object.id != c.subject.id)
    why = "object id of " + std::to_string(c.object.id.size()) + " bytes is over " + limit +
          ": no object-side entries, lookups by the object miss the claim";
  if (writes_causal_edge(c.predicate.id) && !causal_key_fits(c)) {
    if (!why.empty()) why += "; ";
    why += c.object.id.size() > kObjectIndexLimit
               ? "no causal edge"
               : "causal key (subject|predicate) of " + std::to_string(c.subject.id.size() + 1 + c.predicate.id.size()) +
                     " bytes is over " + limit + ": no causal edge, causal predictions miss the claim";
  }
  return why;
}

uint64_t map_size_for(const std::string& dir, MapUse use) {
  constexpr uint64_t kGiB = 1073741824ull;
  const uint64_t minimum = use == MapUse::Writable ? 10 * kGiB : kGiB;
  const long double factor = use == MapUse::Writable ? 4.0L : 1.5L;
  struct stat st;
  std::string file = dir + "/data.mdb";
  // No data.mdb yet (a new store) gives the minimum.
  if (::stat(file.c_str(), &st) != 0) return minimum;
  long double wanted = static_cast<long double>(st.st_size) * factor;
  // Rounds up to whole GiB: a 2.5 GiB file read-only wants 3.75 GiB and maps 4 GiB.
  auto gib = static_cast<uint64_t>((wanted + kGiB - 1) / kGiB);
  return std::max(minimum, gib * kGiB);
}

}  // namespace zorlet_store::backend::lmdb
