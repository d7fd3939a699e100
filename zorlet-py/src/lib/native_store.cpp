// The class: its instances, the access word, the constructor and the type
// object itself.
#include "native_store.h"

#include <new>
#include <string>

#include "args.h"
#include "methods.h"
#include "py_ref.h"

namespace zorlet_py {

namespace {

// The class docstring; the first lines give the constructor's text signature.
constexpr const char* kClassDoc =
    "NativeStore(db_path)\n--\n\n"
    "A claim store: claims about entities, with their provenance, kept on disk\n"
    "(LMDB) or in memory.\n"
    "\n"
    "Three ways to open one:\n"
    "\n"
    "    NativeStore(path)                   open or create a persistent store\n"
    "    NativeStore.open_read_only(path)    open an existing store for reading only\n"
    "    NativeStore.in_memory()             a store held in this process only\n"
    "\n"
    "Close a store with close(), or let a with statement do it:\n"
    "\n"
    "    with NativeStore(path) as store:\n"
    "        store.insert_claim(claim)\n"
    "\n"
    "On a persistent store, a call after close() (other than close() again)\n"
    "raises zorlet_native.InternalFault, which derives from BaseException, not\n"
    "Exception.\n"
    "\n"
    "The README explains the rest: \"Quick start\" (a first program), \"What comes\n"
    "back\" (the claim and entity dicts), \"Errors\" (which exception each failure\n"
    "raises), \"Threads and processes\" (sharing one instance or one file) and\n"
    "\"Deployment\".";

// Made once by make_native_store_type and kept for the life of the process. No module reference
// ever drops it.
PyObject* g_internal_fault = nullptr;
// Set only after both the class and the fault type exist, so a non-null value lets
// make_native_store_type skip all the work.
PyTypeObject* g_type = nullptr;

// NativeStore(db_path): opens or creates a persistent store.
PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"db_path"};
  PyObject* slot[1] = {nullptr};
  if (!bind_tuple_args("NativeStore", kNames, 1, 1, args, kwargs, slot)) return nullptr;
  std::string path;
  if (!db_path_arg(slot[0], "db_path", path)) return nullptr;
  // The open runs under guarded, so a C++ exception from the store becomes a Python error. A
  // failed open goes to raise_store_error with Raises::ValueError.
  return guarded([&]() -> PyObject* {
    auto store = NativeStore::open(path);
    if (!store) return raise_store_error({Raises::ValueError}, store.error());
    return wrap_store(type, std::move(*store));
  });
}

void store_dealloc(PyObject* self) {
  auto* s = reinterpret_cast<PyNativeStore*>(self);
  // Released without close(): nothing is flushed, nothing is printed.
  s->store.~optional();
  s->access.~atomic();
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  // An instance of a type made by PyType_FromSpec holds a reference to its type. That reference is
  // dropped only after the memory is freed.
  Py_DECREF(tp);
}

}  // namespace

PyObject* internal_fault_type() { return g_internal_fault; }
PyTypeObject* native_store_type() { return g_type; }

bool db_path_arg(PyObject* o, const char* name, std::string& out) {
  // str as it is; an os.PathLike through its __fspath__, whose bytes are
  // decoded as os.fsdecode() does.
  PyRef text;
  if (PyUnicode_Check(o)) {
    text = PyRef::borrow(o);
  } else if (PyObject_HasAttrString(o, "__fspath__") && !PyBytes_Check(o)) {
    PyRef fs(PyOS_FSPath(o));
    if (!fs) {
      prefix_type_error(name);
      return false;
    }
    // A __fspath__ that returns bytes is decoded with the filesystem encoding, so the path is
    // always handled as text.
    if (PyBytes_Check(fs.get())) text = PyRef(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(fs.get()),
                                                                               PyBytes_GET_SIZE(fs.get())));
    else text = std::move(fs);
    if (!text) return false;
  } else {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected str or os.PathLike, got %s", name, Py_TYPE(o)->tp_name);
    return false;
  }
  if (!conv::text(text.get(), name, out)) return false;
  // Once handed to C code, a NUL would end the path early, so it is refused here.
  if (out.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return false;
  }
  return true;
}

bool try_acquire(PyNativeStore* self, Access access) {
  // Exclusive access only moves the word from 0 to -1. If any shared or exclusive holder is
  // present, the call fails.
  if (access == Access::Exclusive) {
    intptr_t expected = 0;
    return self->access.compare_exchange_strong(expected, -1, std::memory_order_acquire);
  }
  intptr_t cur = self->access.load(std::memory_order_relaxed);
  // On failure, compare_exchange_weak reloads cur, so a concurrent change is retried with the
  // fresh value. For example, with the word at 2 a shared call sets it to 3. Once the word reads
  // -1, the loop ends with false.
  while (cur >= 0)
    if (self->access.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire)) return true;
  return false;
}

bool acquire(PyNativeStore* self, Access access) {
  if (opened_before_fork(self)) {
    PyErr_SetString(PyExc_RuntimeError,
                    "this NativeStore was opened before fork() and cannot be used in the child process; "
                    "open the store again in the child");
    return false;
  }
  if (try_acquire(self, access)) return true;
  // Failing an exclusive take means any holder was present. Failing a shared take means the word
  // was -1.
  PyErr_SetString(PyExc_RuntimeError, access == Access::Exclusive ? "Already borrowed" : "Already mutably borrowed");
  return false;
}

void release(PyNativeStore* self, Access access) {
  // An exclusive holder was the only one, so it can store 0 outright. A shared holder removes only
  // its own count.
  if (access == Access::Exclusive) self->access.store(0, std::memory_order_release);
  else self->access.fetch_sub(1, std::memory_order_release);
}

PyObject* wrap_store(PyTypeObject* type, NativeStore store) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  auto* s = reinterpret_cast<PyNativeStore*>(obj);
  // tp_alloc gives zeroed memory but runs no constructors, so the optional and the atomic are
  // constructed in place.
  new (&s->store) std::optional<NativeStore>(std::move(store));
  new (&s->access) std::atomic<intptr_t>(0);
  // Only a persistent store is tied to the fork generation it was opened in. An in-memory one is
  // marked kNotForkBound.
  s->fork_generation = s->store->is_persistent() ? zorlet_store::backend::lmdb::fork_generation() : kNotForkBound;
  return obj;
}

bool make_native_store_type() {
  if (g_type) return true;
  PyMethodDef* methods = build_method_table();
  if (!methods) return false;
  // The slots are static. The method table exists only at run time, so entry 3 is filled in below,
  // and it must stay the Py_tp_methods entry.
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(store_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(store_dealloc)},
      {Py_tp_doc, const_cast<char*>(kClassDoc)},
      {Py_tp_methods, nullptr},
      {0, nullptr},
  };
  slots[3].pfunc = methods;
  static PyType_Spec type_desc = {
      "zorlet_native.NativeStore",
      static_cast<int>(sizeof(PyNativeStore)),
      0,
      Py_TPFLAGS_DEFAULT,  // no BASETYPE: not subclassable; no dict, no weakrefs
      slots,
  };
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_desc));
  if (!type) return false;
  // If the fault type cannot be made, the class is dropped and g_type stays null, so a later
  // import tries both again.
  g_internal_fault = PyErr_NewException("zorlet_native.InternalFault", PyExc_BaseException, nullptr);
  if (!g_internal_fault) {
    Py_DECREF(type);
    return false;
  }
  g_type = type;
  return true;
}

}  // namespace zorlet_py
