#include "errors.h"

#include <exception>
#include <iterator>
#include <new>
#include <string>

#include "args.h"
#include "native_store.h"
#include "py_ref.h"

namespace zorlet_py {

namespace {

using zorlet_core::errors::ErrorKind;
using zorlet_core::errors::ZorletError;

// A store error's kind, the Python class it raises in a method declared
// ValueError and in one declared RuntimeError (StoreErrors::type), and its
// text. Every row keeps the declared class: one method answers every store
// failure with one class, so `except ValueError` around NativeStore(path)
// catches every way an open can fail. A caller tells the kinds apart by the
// text, the kind's display text after the method's prefix, whose start names
// the kind ("ReadOnlyError: ", "ValidationError: ", "ProvenanceError: ")
// and, for storage failures, the step ("commit: ", "put claims: "). So the
// status change's unknown name is RuntimeError "ValidationError: Unknown
// claim status: X", like every other failure of that method.
struct KindRow {
  ErrorKind kind;
  PyObject* const* in_value_method;
  PyObject* const* in_runtime_method;
};

constexpr KindRow kStoreErrorKinds[] = {
    {ErrorKind::Storage, &PyExc_ValueError, &PyExc_RuntimeError},          // "ProvenanceError: {step}: {detail}"
    {ErrorKind::NotFound, &PyExc_ValueError, &PyExc_RuntimeError},         // "ProvenanceError: ... not found: {path}"
    {ErrorKind::InvalidArgument, &PyExc_ValueError, &PyExc_RuntimeError},  // "ValidationError: {why}"
    {ErrorKind::ReadOnly, &PyExc_ValueError, &PyExc_RuntimeError},         // "ReadOnlyError: store is read-only"
};

// One row per kind, in the order of the kinds, so a kind indexes its row.
constexpr bool rows_follow_kinds() {
  for (size_t i = 0; i < std::size(kStoreErrorKinds); ++i)
    if (static_cast<size_t>(kStoreErrorKinds[i].kind) != i) return false;
  return std::size(kStoreErrorKinds) == static_cast<size_t>(ErrorKind::ReadOnly) + 1;
}
static_assert(rows_follow_kinds(), "kStoreErrorKinds: one row per ErrorKind, in order");

}  // namespace

PyObject* raise_store_error(StoreErrors how, const ZorletError& error) {
  const KindRow& row = kStoreErrorKinds[static_cast<size_t>(error.kind())];
  PyObject* type = how.type == Raises::ValueError ? *row.in_value_method : *row.in_runtime_method;
  PyRef message(str_of(std::string(how.prefix) + error.display()));
  if (message) PyErr_SetObject(type, message.get());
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
