// What a failure becomes in Python: the one table, and the routes to it.
//
// Every failure a method meets reaches the caller by one of these routes,
// each decided in one place:
//
//   failure                          becomes                              decided in
//   a store error (a Result that     the method's declared class, the     raise_store_error, errors.cpp;
//   carries a ZorletError)           display text after the method's      the kind names: kErrorKinds,
//                                    prefix; attributes kind, code and    zorlet_core/errors.h
//                                    context
//   a C++ exception escaping a       InternalFault (BaseException-        raise_current_exception,
//   method body                      derived) with its text, MemoryError  errors.cpp
//                                    for an exhausted allocator
//   an argument of the wrong type    TypeError / OverflowError, "argument args.h (prefix_type_error)
//                                    'NAME': " in front
//   a value a conversion refuses     ValueError (AttributeError for a     claim_reader.cpp, arrow_in.cpp,
//                                    claim without a required field)      arrow_out.cpp, entities.cpp
//   an access conflict               RuntimeError "Already borrowed" or   native_store.cpp (with_access)
//                                    "Already mutably borrowed"
//   a batch's refused claims         no exception: the standard-error     write_report.h (the store)
//                                    line and one log record
//   a read that cannot proceed       no exception: the empty answer and   read_call.h (the store)
//                                    one WARNING record
#pragma once

#include <Python.h>

#include "zorlet_core/errors.h"

namespace zorlet_py {

enum class Raises { RuntimeError, ValueError };

// How a method reports a store error: its declared class, and the prefix of
// its texts. The class is fixed per method, so one method answers every
// store failure with one class.
struct StoreErrors {
  Raises type = Raises::RuntimeError;
  const char* prefix = "";  // put before the display text, e.g. "reader_check failed: "
};

// Sets the exception `error` becomes in a method declared `how`; returns nullptr.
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
