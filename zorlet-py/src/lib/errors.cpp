#include "errors.h"

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "args.h"
#include "native_store.h"
#include "py_ref.h"

namespace zorlet_py {

namespace {

using zorlet_core::errors::ZorletError;

PyObject* text_or_none(std::string_view text) { return text.empty() ? Py_NewRef(Py_None) : str_of(text); }

// Gives `raised` a store error's attributes, in the manner of sqlite3's
// sqlite_errorname and sqlite_errorcode: `kind`, the name of its kind's row
// in kErrorKinds (the name the text after the method's prefix starts with);
// `code`, the LMDB return code or errno value of the failed step; `context`,
// that step ("put claims"). The last two are None when the failure had none.
bool set_store_error_attributes(PyObject* raised, const ZorletError& error) {
  PyRef kind(str_of(error.kind_name()));
  PyRef code(error.code() == 0 ? Py_NewRef(Py_None) : PyLong_FromLong(error.code()));
  PyRef context(text_or_none(error.context()));
  return kind && code && context && PyObject_SetAttrString(raised, "kind", kind.get()) == 0 &&
         PyObject_SetAttrString(raised, "code", code.get()) == 0 &&
         PyObject_SetAttrString(raised, "context", context.get()) == 0;
}

}  // namespace

// The class is the method's declared one whatever the kind: one method
// answers every store failure with one class, so `except ValueError` around
// NativeStore(path) catches every way an open can fail. The kinds are told
// apart by the attributes above (or by the text).
PyObject* raise_store_error(StoreErrors how, const ZorletError& error) {
  PyObject* type = how.type == Raises::ValueError ? PyExc_ValueError : PyExc_RuntimeError;
  PyRef message(str_of(std::string(how.prefix) + error.display()));
  if (!message) return nullptr;
  PyRef raised(PyObject_CallOneArg(type, message.get()));
  if (!raised) return nullptr;
  if (!set_store_error_attributes(raised.get(), error)) return nullptr;
  PyErr_SetObject(type, raised.get());
  return nullptr;
}

// The C++ exceptions a method body may let out, most specific first: a broken
// precondition and any other
// standard exception become InternalFault with their text, an exhausted
// allocator MemoryError.
PyObject* raise_current_exception() {
  try {
    throw;
  } catch (const zorlet_core::errors::InternalFault& e) {
    PyErr_SetString(internal_fault_type(), e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(internal_fault_type(), e.what());
  }
  return nullptr;
}

}  // namespace zorlet_py
