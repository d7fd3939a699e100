// The Python objects floor: what building a lookup's answer costs in CPython alone.
//
// `rebuild(answer)` takes an answer the store returned (a list of claim dicts, captured
// untimed) and builds an equal object graph from nothing but the C API, the cheapest way
// an extension can: every list and dict new, every str made again from its UTF-8 bytes,
// every float and int new. No store, no decoding, no validation. What it costs is what any
// extension handing back these dicts must pay, so a store's lookup can come near it but not
// below it.
//
// Two choices keep it a floor rather than an estimate of our own code:
//   - Dict keys are taken over as they are (an extension keeps its schema keys interned).
//   - Within one call, a value object met twice (the store hands out each distinct repeated
//     text once per call) is built once and shared the same way.
//
// Built by bench/run.py as an extension module next to its work files; nothing imports it
// outside the benchmark.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <unordered_map>

namespace {

using Memo = std::unordered_map<PyObject*, PyObject*>;

PyObject* Rebuild(PyObject* v, Memo& memo);

PyObject* RebuildList(PyObject* v, Memo& memo) {
  const Py_ssize_t n = PyList_GET_SIZE(v);
  PyObject* out = PyList_New(n);
  if (out == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = Rebuild(PyList_GET_ITEM(v, i), memo);
    if (item == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    PyList_SET_ITEM(out, i, item);
  }
  return out;
}

PyObject* RebuildDict(PyObject* v, Memo& memo) {
  PyObject* out = PyDict_New();
  if (out == nullptr) return nullptr;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(v, &pos, &key, &value)) {
    PyObject* item = Rebuild(value, memo);
    if (item == nullptr || PyDict_SetItem(out, key, item) < 0) {
      Py_XDECREF(item);
      Py_DECREF(out);
      return nullptr;
    }
    Py_DECREF(item);
  }
  return out;
}

PyObject* RebuildScalar(PyObject* v) {
  if (PyUnicode_CheckExact(v)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(v, &size);
    return utf8 == nullptr ? nullptr : PyUnicode_DecodeUTF8(utf8, size, "strict");
  }
  if (PyFloat_CheckExact(v)) return PyFloat_FromDouble(PyFloat_AS_DOUBLE(v));
  if (PyLong_CheckExact(v)) {
    const long long x = PyLong_AsLongLong(v);
    if (x == -1 && PyErr_Occurred()) return nullptr;
    return PyLong_FromLongLong(x);
  }
  return Py_NewRef(v);  // None, True, False and anything else shared
}

PyObject* Rebuild(PyObject* v, Memo& memo) {
  if (v == Py_None || PyBool_Check(v)) return Py_NewRef(v);
  if (auto it = memo.find(v); it != memo.end()) return Py_NewRef(it->second);
  PyObject* out = PyList_CheckExact(v)   ? RebuildList(v, memo)
                  : PyDict_CheckExact(v) ? RebuildDict(v, memo)
                                         : RebuildScalar(v);
  // Only objects the answer itself shares are remembered: a str, float or int whose
  // reference count says something else holds it too. Containers are never shared
  // between claims, so they stay out of the memo.
  if (out != nullptr && !PyList_CheckExact(v) && !PyDict_CheckExact(v) && Py_REFCNT(v) > 1) {
    memo.emplace(v, out);
  }
  return out;
}

PyObject* rebuild(PyObject*, PyObject* answer) {
  Memo memo;
  return Rebuild(answer, memo);
}

PyMethodDef kMethods[] = {
    {"rebuild", rebuild, METH_O, "rebuild(answer) -> an equal object graph built anew from the C API"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "objects_floor", nullptr, -1, kMethods};

}  // namespace

PyMODINIT_FUNC PyInit_objects_floor() { return PyModule_Create(&kModule); }
