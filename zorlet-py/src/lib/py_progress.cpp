#include "py_progress.h"

namespace zorlet_py {

namespace {
constexpr auto kInterval = std::chrono::milliseconds(100);
}

PyProgress::~PyProgress() {
  if (!raised_) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
  PyGILState_Release(gil);
}

bool PyProgress::call(uint64_t done, uint64_t total) {
  if (delivered_ && done == delivered_done_ && total == delivered_total_) return true;  // nothing new to tell
  delivered_ = true;
  delivered_done_ = done;
  delivered_total_ = total;
  // Ensure/Release take the lock when the store runs without it and nest
  // when it is held.
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* total_obj = total == zorlet_store::progress::kUnknownTotal ? Py_NewRef(Py_None)
                                                                        : PyLong_FromUnsignedLongLong(total);
  PyObject* done_obj = PyLong_FromUnsignedLongLong(done);
  PyObject* result = done_obj && total_obj ? PyObject_CallFunctionObjArgs(callable_, done_obj, total_obj, nullptr)
                                           : nullptr;
  Py_XDECREF(done_obj);
  Py_XDECREF(total_obj);
  if (result) {
    Py_DECREF(result);
  } else {
    PyErr_Fetch(&type_, &value_, &traceback_);
    raised_ = true;
  }
  PyGILState_Release(gil);
  last_ = std::chrono::steady_clock::now();
  return !raised_;
}

bool PyProgress::report(uint64_t done, uint64_t total) {
  if (!callable_ || raised_) return !raised_;
  if (std::this_thread::get_id() != caller_) return true;  // the callable runs on the calling thread only
  reported_ = true;
  done_ = done;
  total_ = total;
  pending_ = true;
  if (delivered_ && std::chrono::steady_clock::now() - last_ < kInterval)
    return true;
  pending_ = false;
  return call(done, total);
}

PyObject* PyProgress::finish(PyObject* answer) {
  if (!callable_) return answer;
  if (answer && !raised_) {
    // The last report; a call that reported nothing ends at (0, 0).
    if (pending_ || !reported_) call(reported_ ? done_ : 0, reported_ ? total_ : 0);
    pending_ = false;
  }
  if (!raised_) return answer;
  Py_XDECREF(answer);
  PyErr_Clear();  // the store's "stopped" failure, if it made one
  PyErr_Restore(type_, value_, traceback_);
  type_ = value_ = traceback_ = nullptr;
  raised_ = false;
  return nullptr;
}

}  // namespace zorlet_py
