// The one place where failures become Python exceptions.
//
// A store error (a `Result` that carries a `ZorletError`) becomes the
// exception its method declares, RuntimeError or ValueError, with the error's
// display text after an optional prefix. A C++ exception escaping a method
// body becomes InternalFault (BaseException-derived), or MemoryError for an
// exhausted allocator.
#pragma once

#include <Python.h>

#include "zorlet_core/errors.h"

namespace zorlet_py {

enum class Raises { RuntimeError, ValueError };

// How a method reports a store error.
struct StoreErrors {
  Raises type = Raises::RuntimeError;
  const char* prefix = "";  // put before the display text, e.g. "reader_check failed: "
};

// Sets the exception for `error`; returns nullptr.
PyObject* raise_store_error(StoreErrors how, const zorlet_core::errors::ZorletError& error);
// Sets the exception for the C++ exception being handled (call from a catch
// block); returns nullptr.
PyObject* raise_current_exception();

// Runs `body` (a new reference or nullptr with an error set); a C++ exception
// thrown anywhere in it is translated.
template <class Body>
PyObject* guarded(Body&& body) {
  try {
    return body();
  } catch (...) {
    return raise_current_exception();
  }
}

}  // namespace zorlet_py
