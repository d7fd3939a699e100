// The Arrow methods of the class: export in arrow_out.cpp (which also holds
// the method table kArrowMethods), import in arrow_in.cpp.
#pragma once

#include <Python.h>

#include "method.h"

namespace zorlet_py {

// insert_arrow(data): arrow_in.cpp.
// The stream is taken from `data` before the access word; the rows are read
// and written under exclusive access with the interpreter lock released.
PyObject* insert_arrow(Self self, Object data, PyProgress& progress);
extern const char kInsertArrowDoc[];

}  // namespace zorlet_py
