// The Python objects floor: what building a lookup's answer costs in CPython alone.
//
// `compile(answers)` takes the answers the store returned for a scenario's inputs (each a
// list of claim dicts, captured untimed) and turns each into a program; `run(program)`
// builds an equal object graph from it with nothing but the C API, the cheapest way an
// extension can: each list and dict new and presized, each str decoded again from its
// UTF-8 bytes, each float and int new, with the collector paused. (Copying a dict of
// constant keys instead of presizing measured the same here.) No store, no record, no
// checks, no lookups: the program already says what comes next. What it costs is what any
// extension handing back these objects must pay, so a store's lookup can come near it but
// not below it.
//
// The program keeps the sharing of the store's own answer, so that neither side builds
// an object the other reuses:
//   - an object found in the answers of two different calls (a schema key, an interned
//     constant, a text the store caches between calls) is handed out again, as the store
//     hands it out;
//   - an object met twice within one call (the store makes each distinct repeated text
//     once per call) is built once per run and then referenced.
//
// Program: a preorder of ops. kList and kDict carry their size; a dict's entries follow
// as key op, value op pairs. Scalar ops either build (kStr, kFloat, kInt), optionally
// remembering the result in a slot, or reuse (kConst, kRef).
//
// Built by bench/run.py as an extension module next to its work files; nothing imports it
// outside the benchmark.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

struct Op {
  enum Kind : uint8_t { kList, kDict, kStr, kFloat, kInt, kConst, kRef } kind = kConst;
  bool keep = false;  // a built scalar the call reuses: remember it in `slot`
  uint32_t n = 0;     // kList, kDict: entries; kStr: byte length
  uint32_t slot = 0;  // kRef, or a kept build
  union {
    double f = 0;
    long long i;
    size_t offset;  // kStr: into Program::text
    PyObject* obj;  // kConst: owned by Program::owned
  };
};

struct Program {
  std::vector<Op> ops;
  std::string text;
  std::vector<PyObject*> owned;
  uint32_t slots = 0;

  ~Program() {
    for (PyObject* o : owned) Py_DECREF(o);
  }
};

// Every scalar of one answer, dict keys included, in the order the program meets them.
template <typename Fn>
void ForEachScalar(PyObject* v, Fn&& fn) {
  if (PyList_CheckExact(v)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) ForEachScalar(PyList_GET_ITEM(v, i), fn);
  } else if (PyDict_CheckExact(v)) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(v, &pos, &key, &value)) {
      fn(key);
      ForEachScalar(value, fn);
    }
  } else {
    fn(v);
  }
}

class Compiler {
 public:
  Compiler(Program& p, const std::unordered_set<PyObject*>& across, const std::unordered_map<PyObject*, int>& within)
      : p_(p), across_(across), within_(within) {}

  bool Emit(PyObject* v) {
    if (PyList_CheckExact(v)) {
      p_.ops.push_back(Container(Op::kList, PyList_GET_SIZE(v)));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i)
        if (!Emit(PyList_GET_ITEM(v, i))) return false;
      return true;
    }
    if (PyDict_CheckExact(v)) {
      p_.ops.push_back(Container(Op::kDict, PyDict_GET_SIZE(v)));
      Py_ssize_t pos = 0;
      PyObject *key, *value;
      while (PyDict_Next(v, &pos, &key, &value))
        if (!Emit(key) || !Emit(value)) return false;
      return true;
    }
    return Scalar(v);
  }

 private:
  static Op Container(Op::Kind kind, Py_ssize_t n) {
    Op op{};
    op.kind = kind;
    op.n = static_cast<uint32_t>(n);
    return op;
  }

  bool Scalar(PyObject* v) {
    Op op{};  // kConst
    if (v == Py_None || PyBool_Check(v) || across_.contains(v) ||
        !(PyUnicode_CheckExact(v) || PyFloat_CheckExact(v) || PyLong_CheckExact(v))) {
      op.obj = Py_NewRef(v);
      p_.owned.push_back(v);
      p_.ops.push_back(op);
      return true;
    }
    if (auto it = slot_of_.find(v); it != slot_of_.end()) {
      op.kind = Op::kRef;
      op.slot = it->second;
      p_.ops.push_back(op);
      return true;
    }
    if (PyUnicode_CheckExact(v)) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(v, &size);
      if (utf8 == nullptr) return false;
      op.kind = Op::kStr;
      op.offset = p_.text.size();
      op.n = static_cast<uint32_t>(size);
      p_.text.append(utf8, static_cast<size_t>(size));
    } else if (PyFloat_CheckExact(v)) {
      op.kind = Op::kFloat;
      op.f = PyFloat_AS_DOUBLE(v);
    } else {
      op.kind = Op::kInt;
      op.i = PyLong_AsLongLong(v);
      if (op.i == -1 && PyErr_Occurred()) return false;
    }
    if (within_.at(v) > 1) {
      op.keep = true;
      op.slot = p_.slots++;
      slot_of_.emplace(v, op.slot);
    }
    p_.ops.push_back(op);
    return true;
  }

  Program& p_;
  const std::unordered_set<PyObject*>& across_;
  const std::unordered_map<PyObject*, int>& within_;
  std::unordered_map<PyObject*, uint32_t> slot_of_;
};

class Runner {
 public:
  explicit Runner(const Program& p) : p_(p), slots_(p.slots, nullptr) {}

  PyObject* Next() {
    const Op& op = p_.ops[pc_++];
    PyObject* out = nullptr;
    switch (op.kind) {
      case Op::kList: return List(op.n);
      case Op::kDict: return Dict(op.n);
      case Op::kConst: return Py_NewRef(op.obj);
      case Op::kRef: return Py_NewRef(slots_[op.slot]);
      case Op::kStr: out = PyUnicode_DecodeUTF8(p_.text.data() + op.offset, op.n, "strict"); break;
      case Op::kFloat: out = PyFloat_FromDouble(op.f); break;
      case Op::kInt: out = PyLong_FromLongLong(op.i); break;
    }
    if (out != nullptr && op.keep) slots_[op.slot] = out;  // borrowed: the answer holds it
    return out;
  }

 private:
  PyObject* List(uint32_t n) {
    PyObject* list = PyList_New(n);
    if (list == nullptr) return nullptr;
    for (uint32_t i = 0; i < n; ++i) {
      PyObject* item = Next();
      if (item == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, i, item);
    }
    return list;
  }

  PyObject* Dict(uint32_t n) {
    PyObject* dict = _PyDict_NewPresized(n);
    if (dict == nullptr) return nullptr;
    for (uint32_t i = 0; i < n; ++i) {
      PyObject* key = Next();
      PyObject* value = key == nullptr ? nullptr : Next();
      const bool ok = value != nullptr && PyDict_SetItem(dict, key, value) == 0;
      Py_XDECREF(key);
      Py_XDECREF(value);
      if (!ok) {
        Py_DECREF(dict);
        return nullptr;
      }
    }
    return dict;
  }

  const Program& p_;
  std::vector<PyObject*> slots_;
  size_t pc_ = 0;
};

constexpr const char* kCapsule = "objects_floor.Program";

void DropProgram(PyObject* capsule) { delete static_cast<Program*>(PyCapsule_GetPointer(capsule, kCapsule)); }

PyObject* compile(PyObject*, PyObject* answers) {
  if (!PyList_CheckExact(answers)) {
    PyErr_SetString(PyExc_TypeError, "compile() takes a list of answers");
    return nullptr;
  }
  const Py_ssize_t calls = PyList_GET_SIZE(answers);
  // Scalars found in more than one call's answer are the store's to share between calls.
  std::unordered_map<PyObject*, Py_ssize_t> first_call;
  std::unordered_set<PyObject*> across;
  for (Py_ssize_t c = 0; c < calls; ++c) {
    ForEachScalar(PyList_GET_ITEM(answers, c), [&](PyObject* v) {
      auto [it, fresh] = first_call.emplace(v, c);
      if (!fresh && it->second != c) across.insert(v);
    });
  }
  PyObject* out = PyList_New(calls);
  if (out == nullptr) return nullptr;
  for (Py_ssize_t c = 0; c < calls; ++c) {
    PyObject* answer = PyList_GET_ITEM(answers, c);
    std::unordered_map<PyObject*, int> within;
    ForEachScalar(answer, [&](PyObject* v) { ++within[v]; });
    auto* program = new Program;
    PyObject* capsule = PyCapsule_New(program, kCapsule, DropProgram);
    if (capsule == nullptr) {
      delete program;
      Py_DECREF(out);
      return nullptr;
    }
    PyList_SET_ITEM(out, c, capsule);
    if (!Compiler(*program, across, within).Emit(answer)) {
      Py_DECREF(out);
      return nullptr;
    }
  }
  return out;
}

// The collector is paused while an answer is built, as an extension building thousands
// of containers that cannot be garbage yet would pause it: otherwise every few hundred new
// dicts start a collection that walks the answer built so far.
PyObject* run(PyObject*, PyObject* capsule) {
  auto* program = static_cast<Program*>(PyCapsule_GetPointer(capsule, kCapsule));
  if (program == nullptr) return nullptr;
  const int was_enabled = PyGC_Disable();
  PyObject* out = Runner(*program).Next();
  if (was_enabled) PyGC_Enable();
  return out;
}

PyMethodDef kMethods[] = {
    {"compile", compile, METH_O, "compile(answers) -> one program per answer, keeping the answers' sharing"},
    {"run", run, METH_O, "run(program) -> an equal object graph built anew from the C API"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "objects_floor", nullptr, -1, kMethods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_objects_floor() { return PyModule_Create(&kModule); }
