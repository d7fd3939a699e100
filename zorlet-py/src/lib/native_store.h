// The Python instance and the guard every method runs under.
//
// Each instance holds one store facade and one access word: 0 free, n > 0
// shared by n calls, -1 held by one exclusive call. Nothing waits: a
// conflicting call fails at once with RuntimeError.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "errors.h"
#include "backend/lmdb/env.h"
#include "store.h"

namespace zorlet_py {

using zorlet_store::store::NativeStore;

struct PyNativeStore {
  PyObject_HEAD
  std::optional<NativeStore> store;
  std::atomic<intptr_t> access;
  // The fork generation a persistent store was opened in. An in-memory store
  // is kNotForkBound: a fork child owns a copy of its memory and may use it.
  uint64_t fork_generation;
};

inline constexpr uint64_t kNotForkBound = UINT64_MAX;

// Whether `self` holds a persistent store that a parent process opened before
// fork(): every method but close() refuses it with RuntimeError.
inline bool opened_before_fork(const PyNativeStore* self) {
  return self->fork_generation != kNotForkBound &&
         self->fork_generation != zorlet_store::backend::lmdb::fork_generation();
}

enum class Access { Shared, Exclusive };

// The BaseException-derived type of internal faults.
PyObject* internal_fault_type();
// The class object.
PyTypeObject* native_store_type();
// Makes the class and the fault type, once per process; false with an error set.
bool make_native_store_type();

// Takes the access word, or raises RuntimeError ("Already borrowed" when a
// call holds it, "Already mutably borrowed" when an exclusive call does; a
// store opened before fork() is refused as well).
bool acquire(PyNativeStore* self, Access access);
// Takes the access word without touching Python, from any thread; false
// when a conflicting call holds it.
bool try_acquire(PyNativeStore* self, Access access);
void release(PyNativeStore* self, Access access);

// Runs `body(store)` (returning a new reference or nullptr with an error set)
// under the access word, released on every path. A C++ exception thrown
// anywhere in the body is translated by the error mapper.
template <class Body>
PyObject* with_access(PyObject* self_obj, Access access, Body&& body) {
  auto* self = reinterpret_cast<PyNativeStore*>(self_obj);
  if (!acquire(self, access)) return nullptr;
  PyObject* result = guarded([&] { return body(*self->store); });
  release(self, access);
  return result;
}

// Runs `f` with the interpreter lock released; exceptions are carried back
// across and rethrown once the lock is held again.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  PyThreadState* ts = PyEval_SaveThread();
  if constexpr (std::is_void_v<decltype(f())>) {
    try {
      f();
    } catch (...) {
      PyEval_RestoreThread(ts);
      throw;
    }
    PyEval_RestoreThread(ts);
  } else {
    try {
      auto r = f();
      PyEval_RestoreThread(ts);
      return r;
    } catch (...) {
      PyEval_RestoreThread(ts);
      throw;
    }
  }
}

// Makes an instance owning `store` (new reference).
PyObject* wrap_store(PyTypeObject* type, NativeStore store);

// A store directory as the operating system will read it: a str or an
// os.PathLike (TypeError naming the argument otherwise), as text without NUL,
// which would silently cut the path short (refused as open() refuses it).
bool db_path_arg(PyObject* o, const char* name, std::string& out);

inline PyObject* none() { Py_RETURN_NONE; }
inline PyObject* py_bool(bool b) { return PyBool_FromLong(b); }
inline PyObject* py_u64(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

}  // namespace zorlet_py
