// The `progress` keyword of the long calls: None, or a callable
// progress(done, total) with `total` None when it is not known in advance.
//
// The store reports at its chunk boundaries (zorlet-store progress.h), on the
// calling thread, with or without the interpreter lock held. The callable is
// called on that thread with the lock held (taken for the call when the store
// work runs without it), at most about ten times a second, and once more at
// the end with the last report, so the final call has done == total when the
// total is known. An exception from the callable asks the store to stop at
// that boundary; it is raised from the call once the store has returned.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "progress.h"

namespace zorlet_py {

class PyProgress final : public zorlet_store::progress::Progress {
 public:
  PyProgress() = default;
  PyProgress(const PyProgress&) = delete;
  PyProgress& operator=(const PyProgress&) = delete;
  ~PyProgress() override;

  // The callable, borrowed from the call's arguments; null for None.
  void set(PyObject* callable) { callable_ = callable; }
  // What the store reports to: null for None, so the store pays nothing.
  zorlet_store::progress::Progress* receiver() { return callable_ ? this : nullptr; }

  bool report(uint64_t done, uint64_t total) override;

  // With the lock held, once the store has returned (and the access word is
  // given back, so the callable may use the store): the last report when the
  // throttle held it back, then the callable's exception in place of the
  // answer when it raised. Takes and returns a new reference (or null).
  PyObject* finish(PyObject* answer);

 private:
  // Calls the callable; false with its exception kept.
  bool call(uint64_t done, uint64_t total);

  PyObject* callable_ = nullptr;
  std::thread::id caller_ = std::this_thread::get_id();
  std::chrono::steady_clock::time_point last_{};
  bool reported_ = false;  // the store has reported at least once
  bool pending_ = false;   // a report the throttle held back
  uint64_t done_ = 0, total_ = 0;
  bool delivered_ = false;  // the callable has been called, last with (delivered_done_, delivered_total_)
  uint64_t delivered_done_ = 0, delivered_total_ = 0;
  PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;  // the callable's exception
  bool raised_ = false;
};

}  // namespace zorlet_py
