// Module initialisation: the module, its one class, the internal-fault
// exception and the log forwarding into Python's logging.
// "s#" in the log forwarding needs Py_ssize_t lengths; without this the call
// fails with SystemError and every log line is dropped.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "native_store.h"
#include "py_ref.h"
#include "zorlet_core/log.h"

namespace zorlet_py {

namespace {

// Forwards diagnostic lines to logging.getLogger(target).log(level, message),
// with "::" in the target turned into ".". Works from threads that released
// the interpreter lock.
void forward_log(zorlet_core::log::Level level, std::string_view target, std::string_view message) {
  if (!Py_IsInitialized()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  std::string name;
  name.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      name.push_back('.');
      ++i;
    } else {
      name.push_back(target[i]);
    }
  }
  PyObject *etype, *evalue, *etb;
  PyErr_Fetch(&etype, &evalue, &etb);  // keep a pending error of the caller intact
  PyRef logging(PyImport_ImportModule("logging"));
  PyRef logger(logging ? PyObject_CallMethod(logging.get(), "getLogger", "s", name.c_str()) : nullptr);
  int lvl = 20;  // logging.INFO
  if (level == zorlet_core::log::Level::Warn) lvl = 30;
  else if (level == zorlet_core::log::Level::Error) lvl = 40;
  PyRef result(logger ? PyObject_CallMethod(logger.get(), "log", "is#", lvl, message.data(),
                                            static_cast<Py_ssize_t>(message.size()))
                      : nullptr);
  if (!result) PyErr_Clear();
  PyErr_Restore(etype, evalue, etb);
  PyGILState_Release(gil);
}

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "zorlet_native", "Python module definition.", -1, nullptr, nullptr, nullptr, nullptr,
    nullptr,
};

}  // namespace

}  // namespace zorlet_py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_zorlet_native() {
  using namespace zorlet_py;
  PyRef module(PyModule_Create(&g_module));
  if (!module) return nullptr;
  if (!native_store_type()) {
    if (!make_native_store_type()) return nullptr;
    // The package loggers (the store's diagnostics, and the write reports on
    // "zorlet_native") get a NullHandler: nothing is printed unless the host
    // configures logging.
    PyRef logging(PyImport_ImportModule("logging"));
    if (!logging) return nullptr;
    for (const char* name : {"zorlet_store", "zorlet_native"}) {
      PyRef logger(PyObject_CallMethod(logging.get(), "getLogger", "s", name));
      PyRef null_handler(logger ? PyObject_CallMethod(logging.get(), "NullHandler", nullptr) : nullptr);
      PyRef added(null_handler ? PyObject_CallMethod(logger.get(), "addHandler", "O", null_handler.get()) : nullptr);
      if (!added) return nullptr;
    }
    zorlet_core::log::set_sink(forward_log);
  }
  PyObject* type = reinterpret_cast<PyObject*>(native_store_type());
  Py_INCREF(type);
  if (PyModule_AddObject(module.get(), "NativeStore", type) < 0) {
    Py_DECREF(type);
    return nullptr;
  }
  return module.release();
}
