// The Arrow methods of the class: export in arrow_out.cpp (which also holds
// the method table kArrowMethods), import in arrow_in.cpp.
#pragma once

#include <Python.h>

namespace zorlet_py {

// insert_arrow(data): arrow_in.cpp.
PyObject* insert_arrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace zorlet_py
