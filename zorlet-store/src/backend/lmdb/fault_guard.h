// Reads of a damaged data file that would end the process end the read
// instead.
//
// LMDB trusts the pages it maps. A page overwritten with garbage can send a
// read transaction's cursor to an address outside the map (SIGSEGV), past
// the end of the file inside the map (SIGBUS), or into one of LMDB's own
// assertions (`mdb_assert_fail` prints "Assertion 'IS_LEAF(mp)' failed" and
// calls abort()). A read transaction holds no lock and writes nothing, so
// leaving one of its calls half way is harmless: the cursor is not used
// again and the transaction is aborted as usual.
//
// `guarded_get` runs one LMDB call of a read transaction with this thread
// marked; the process's SIGSEGV and SIGBUS handler, and the assertion hook
// every environment is given, jump back out of a marked call, which then
// answers MDB_CORRUPTED. A fault on an unmarked thread (a write, or anything
// outside the store) goes to the handler that was installed before ours, or
// to the default action, exactly as if ours were not there.
//
// Values handed out by a read are checked to lie inside the used part of the
// map (`MapExtent`), so the store's own decoders never follow a damaged
// length out of it either.
#pragma once

#include <lmdb.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorlet_store::backend::lmdb {

// Installs the signal handlers (once per process) and sets LMDB's assertion
// hook on `env`.
void guard_environment(MDB_env* env);

// mdb_cursor_get / mdb_get run with faults turned into MDB_CORRUPTED.
int guarded_cursor_get(MDB_cursor* cur, MDB_val* key, MDB_val* value, MDB_cursor_op op);
int guarded_get(MDB_txn* txn, MDB_dbi dbi, MDB_val* key, MDB_val* value);
// The writes of a write transaction, likewise: a write that meets a damaged
// page fails with MDB_CORRUPTED, and its transaction is then aborted as after
// any failed write (which frees its pages and releases the write lock).
int guarded_put(MDB_txn* txn, MDB_dbi dbi, MDB_val* key, MDB_val* value, unsigned flags);
int guarded_del(MDB_txn* txn, MDB_dbi dbi, MDB_val* key, MDB_val* value);
int guarded_cursor_put(MDB_cursor* cur, MDB_val* key, MDB_val* value, unsigned flags);
int guarded_dbi_open(MDB_txn* txn, const char* name, unsigned flags, MDB_dbi* dbi);
// Runs `call(context)` as one guarded call: a fault in any LMDB call it makes
// ends it with MDB_CORRUPTED. For a run of writes of one transaction that
// would cost more guarded one by one than they do (an assembly's appends).
// `call` must hold nothing that needs destroying while it calls LMDB: a
// fault leaves it without unwinding.
int guarded_run(int (*call)(void* context), void* context);
// The number of faults caught on this thread so far. A write transaction
// whose call was left half way cannot be aborted (LMDB's list of its cursors
// still holds one on the abandoned call's stack): it is given up instead, see
// Environment::wedge.
uint64_t faults_caught();

// What the last fault caught on this thread was ("SIGSEGV", or LMDB's
// assertion text), for the warning of the call it ended.
const std::string& last_caught_fault();

// The bytes of an environment's map that hold pages in use: a value outside
// them can only come from a damaged page.
struct MapExtent {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool holds(const MDB_val& v) const {
    const char* p = static_cast<const char*>(v.mv_data);
    return v.mv_size == 0 || (p >= begin && p <= end && v.mv_size <= static_cast<size_t>(end - p));
  }
};
// `base` is where the environment's data file is mapped (map_base).
MapExtent map_extent(MDB_env* env, const char* base);
// Where this process maps the data file of `env`, found in /proc/self/maps
// by the file's device and inode (LMDB does not tell); null when not found,
// and then reads are not checked.
const char* map_base(MDB_env* env);

}  // namespace zorlet_store::backend::lmdb
