// Lifecycle methods: the static makers, close and the context manager, and
// the two questions every store answers.
#include "methods.h"

namespace zorlet_py {

namespace {

using zorlet_core::errors::Result;

NativeStore in_memory() { return NativeStore::in_memory(); }

Result<NativeStore> open_read_only(const std::string& db_path) { return NativeStore::open_read_only(db_path); }

Result<void> close(NativeStore& s) { return s.close(); }

PyObject* enter(Self self) { return Py_NewRef(self.obj); }

// Closes the store; False: an exception in the block is not swallowed.
Result<bool> exit(NativeStore& s, Object, Object, Object) {
  if (auto r = s.close(); !r) return std::unexpected(r.error());
  return false;
}

bool is_read_only(NativeStore& s) { return s.is_read_only(); }

uint32_t schema_version(NativeStore& s) { return s.schema_version(); }

Result<void> checkpoint(NativeStore& s) { return s.checkpoint(); }

constexpr How kRead{};
// Closing and checkpointing flush to disk without the lock; a failure is ValueError.
constexpr How kFlush{.access = Access::Exclusive, .gil = Gil::Released, .errors = {Raises::ValueError}};

}  // namespace

extern const MethodDef kLifecycleMethods[] = {
    method<&in_memory>("in_memory", {}, "Create an in-memory store (no persistence)."),
    method<&open_read_only>("open_read_only", {{"db_path"}}, {},
                            "Open a database in native read-only mode (no WAL recovery, no write lock).\n"
                            "Multiple readers can coexist with a single writer."),
    method<&close>("close", kFlush, ""),
    method<&enter>("__enter__", {}, ""),
    method<&exit>("__exit__", {{"_exc_type"}, {"_exc_val"}, {"_exc_tb"}}, kFlush, ""),
    method<&is_read_only>("is_read_only", kRead, "Returns True if this store was opened in read-only mode."),
    method<&schema_version>("schema_version", kRead, "Return the schema version of this database."),
    method<&checkpoint>("checkpoint", kFlush, "Write a full checkpoint without closing. Flushes WAL to .zorlet file."),
    end_of_methods(),
};

}  // namespace zorlet_py
