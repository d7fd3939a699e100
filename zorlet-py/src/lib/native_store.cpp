// The class: its instances, the access word, the constructor and the type
// object itself.
#include "native_store.h"

#include <new>
#include <string>

#include "args.h"
#include "methods.h"

namespace zorlet_py {

namespace {

PyObject* g_internal_fault = nullptr;
PyTypeObject* g_type = nullptr;

// NativeStore(db_path): opens or creates a persistent store.
PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"db_path"};
  PyObject* slot[1] = {nullptr};
  if (!bind_tuple_args("NativeStore", kNames, 1, 1, args, kwargs, slot)) return nullptr;
  std::string path;
  if (!conv::text(slot[0], "db_path", path)) return nullptr;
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
  Py_DECREF(tp);
}

}  // namespace

PyObject* internal_fault_type() { return g_internal_fault; }
PyTypeObject* native_store_type() { return g_type; }

bool acquire(PyNativeStore* self, Access access) {
  if (access == Access::Exclusive) {
    intptr_t expected = 0;
    if (self->access.compare_exchange_strong(expected, -1, std::memory_order_acquire)) return true;
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
  }
  intptr_t cur = self->access.load(std::memory_order_relaxed);
  for (;;) {
    if (cur < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return false;
    }
    if (self->access.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire)) return true;
  }
}

void release(PyNativeStore* self, Access access) {
  if (access == Access::Exclusive) self->access.store(0, std::memory_order_release);
  else self->access.fetch_sub(1, std::memory_order_release);
}

PyObject* wrap_store(PyTypeObject* type, NativeStore store) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  auto* s = reinterpret_cast<PyNativeStore*>(obj);
  new (&s->store) std::optional<NativeStore>(std::move(store));
  new (&s->access) std::atomic<intptr_t>(0);
  return obj;
}

bool make_native_store_type() {
  if (g_type) return true;
  PyMethodDef* methods = build_method_table();
  if (!methods) return false;
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(store_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(store_dealloc)},
      {Py_tp_doc, const_cast<char*>("NativeStore(db_path)\n--\n\n")},
      {Py_tp_methods, nullptr},
      {0, nullptr},
  };
  slots[3].pfunc = methods;
  static PyType_Spec type_spec = {
      "zorlet_native.NativeStore",
      static_cast<int>(sizeof(PyNativeStore)),
      0,
      Py_TPFLAGS_DEFAULT,  // no BASETYPE: not subclassable; no dict, no weakrefs
      slots,
  };
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
  if (!type) return false;
  // The class has a text signature but no docstring.
  if (PyDict_SetItemString(type->tp_dict, "__doc__", Py_None) < 0) {
    Py_DECREF(type);
    return false;
  }
  PyType_Modified(type);
  g_internal_fault = PyErr_NewException("zorlet_native.InternalFault", PyExc_BaseException, nullptr);
  if (!g_internal_fault) {
    Py_DECREF(type);
    return false;
  }
  g_type = type;
  return true;
}

}  // namespace zorlet_py
