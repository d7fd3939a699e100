// The Python type of an export: zorlet_native.ArrowStream, readable once.
#include <new>

#include "args.h"
#include "arrow_stream.h"

namespace zorlet_py::arrow {

namespace {

// Readable once: the first batch pulled through any of its capsules marks
// it read. Consumers such as DuckDB take one capsule for the schema and a
// second one for the rows, so handing out a capsule alone does not count.
struct PyArrowStream {
  PyObject_HEAD
  PyObject* store;  // strong reference
  size_t batch_size;
  std::shared_ptr<StreamSource> source;
};

void arrow_stream_dealloc(PyObject* self) {
  auto* s = reinterpret_cast<PyArrowStream*>(self);
  Py_CLEAR(s->store);
  s->source.~shared_ptr();
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// __arrow_c_stream__(requested_schema=None): the columns are fixed, so a
// requested schema is not applied and the consumer casts if it wants to, as
// the capsule protocol allows.
PyObject* arrow_c_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"requested_schema"};
  PyObject* requested[1] = {nullptr};
  if (!bind_args("__arrow_c_stream__", kNames, 1, 0, args, nargs, kwnames, requested)) return nullptr;
  auto* s = reinterpret_cast<PyArrowStream*>(self);
  if (s->source->read.load()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "this Arrow stream was already read; call arrow_claims() or arrow_entities() for a new one");
    return nullptr;
  }
  return stream_capsule(s->store, s->batch_size, s->source);
}

PyMethodDef kArrowStreamMethods[] = {
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(arrow_c_stream)),
     METH_FASTCALL | METH_KEYWORDS,
     "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
     "Export the record batches as an Arrow C stream (a PyCapsule named \"arrow_array_stream\").\n"
     "The stream can be read once."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* arrow_stream_type() {
  static PyTypeObject* type = [] {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(arrow_stream_dealloc)},
        {Py_tp_methods, kArrowStreamMethods},
        {Py_tp_doc, const_cast<char*>("A one-time Arrow stream of a store's claims or entities.")},
        {0, nullptr},
    };
    static PyType_Spec type_desc = {
        "zorlet_native.ArrowStream",
        static_cast<int>(sizeof(PyArrowStream)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_desc));  // kept for the life of the process
  }();
  return type;
}

}  // namespace

PyObject* new_stream(PyObject* store, uint64_t batch_size, std::shared_ptr<StreamSource> source) {
  PyTypeObject* type = arrow_stream_type();
  if (!type) return nullptr;
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  auto* stream = reinterpret_cast<PyArrowStream*>(obj);
  stream->store = Py_NewRef(store);
  stream->batch_size = static_cast<size_t>(batch_size);
  new (&stream->source) std::shared_ptr<StreamSource>(std::move(source));
  return obj;
}

}  // namespace zorlet_py::arrow
