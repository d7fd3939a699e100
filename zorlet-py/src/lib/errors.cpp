#include "errors.h"

#include <exception>
#include <new>
#include <string>

#include "args.h"
#include "native_store.h"
#include "py_ref.h"

namespace zorlet_py {

PyObject* raise_store_error(StoreErrors how, const zorlet_core::errors::ZorletError& error) {
  PyObject* type = how.type == Raises::ValueError ? PyExc_ValueError : PyExc_RuntimeError;
  PyRef message(str_of(std::string(how.prefix) + error.display()));
  if (message) PyErr_SetObject(type, message.get());
  return nullptr;
}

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
