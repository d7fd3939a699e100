// Lifecycle methods: the static makers, close and the context manager, and
// the two questions every store answers.
#include "methods.h"

namespace zorlet_py {

// A database path argument (see db_path_arg).
namespace {

using zorlet_core::errors::Result;

NativeStore in_memory() { return NativeStore::in_memory(); }

Result<NativeStore> open_read_only(const DbPath& db_path) { return NativeStore::open_read_only(db_path.path); }

Result<NativeStore> assemble(const DbPath& path, const DbPaths& sources, PyProgress& progress) {
  return NativeStore::assemble(path.path, sources.paths, progress.receiver());
}

// Closes the store and answers `returned`. In a fork child an inherited
// persistent store is only dropped: nothing is flushed and the inherited
// environment is never closed, so the parent's reader slots stay untouched.
PyObject* close_store(PyObject* self_obj, PyObject* returned) {
  auto* self = reinterpret_cast<PyNativeStore*>(self_obj);
  if (opened_before_fork(self)) {
    self->store.reset();
    return Py_NewRef(returned);
  }
  return with_access(self_obj, Access::Exclusive, [&](NativeStore& s) -> PyObject* {
    auto r = without_gil([&] { return s.close(); });
    if (!r) return raise_store_error({Raises::ValueError}, r.error());
    return Py_NewRef(returned);
  });
}

PyObject* close(Self self) { return close_store(self.obj, Py_None); }

PyObject* enter(Self self) { return Py_NewRef(self.obj); }

// Closes the store; False: an exception in the block is not swallowed.
PyObject* exit(Self self, Object, Object, Object) { return close_store(self.obj, Py_False); }

bool is_read_only(NativeStore& s) { return s.is_read_only(); }

uint32_t schema_version(NativeStore& s) { return s.schema_version(); }

Result<void> checkpoint(NativeStore& s) { return s.checkpoint(); }

// Checkpointing flushes to disk without the lock; a failure is ValueError
// (closing does the same through close_store).
constexpr How kFlush{.access = Access::Exclusive, .gil = Gil::Released, .errors = {Raises::ValueError}};

}  // namespace

extern const MethodDef kLifecycleMethods[] = {
    method<&in_memory>("in_memory", {}, "Create an in-memory store (no persistence)."),
    method<&open_read_only>("open_read_only", {{"db_path"}}, {},
                            "Open a database in native read-only mode (no WAL recovery, no write lock).\n"
                            "Multiple readers can coexist with a single writer."),
    method<&assemble>(
        "assemble", {{"path"}, {"sources"}, kProgressParam}, {.gil = Gil::Released},
        "Make a new store at path from the stores at the paths in sources, in one pass, and return it\n"
        "open for writing.\n"
        "\n"
        "The store equals what merging the sources in that order into an empty store with merge_from\n"
        "gives (a claim id held by two sources is kept from the first; every lookup answers the same),\n"
        "except that an entity keeps the created_at of the first source holding it. Each database is\n"
        "written in key order from the sources' sorted tables; claims are not written again one by one.\n"
        "The store is built beside path under a temporary name and renamed into place when complete.\n"
        "progress(done, total) is told the source claims copied so far; an exception from it stops the\n"
        "call, leaves nothing at path and is raised. RuntimeError when path holds a file, a directory\n"
        "with other files or a store with anything in it, when a source is not a readable store, is\n"
        "given twice or is path itself, or when a write fails."),
    method<&close>("close", {}, "Close the store: write alias groups and the registry, then release the files. A second\n"
"close() does nothing. ValueError when the final write fails."),
    method<&enter>("__enter__", {}, ""),
    method<&exit>("__exit__", {{"_exc_type"}, {"_exc_val"}, {"_exc_tb"}}, {}, ""),
    method<&is_read_only>("is_read_only", kRead, "Returns True if this store was opened in read-only mode."),
    method<&schema_version>("schema_version", kRead, "Return the schema version of this database."),
    method<&checkpoint>("checkpoint", kFlush, "Write a full checkpoint without closing. Flushes WAL to .zorlet file."),
    end_of_methods(),
};

}  // namespace zorlet_py
