// The Arrow methods of the class: export (arrow_claims, arrow_entities) in
// arrow_out.cpp, which also holds their method table kArrowMethods; import
// (insert_arrow) in arrow_in.cpp, declared here for that table.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "arrow_owners.h"
#include "method.h"

namespace zorlet_py {

// insert_arrow's `data`: the producer's stream, moved out of the capsule its
// __arrow_c_stream__ hands out when the argument is converted (before the
// access word), and released by its owner on every path.
struct ArrowInput {
  arrow::StreamOwner stream;
};
template <>
struct Arg<ArrowInput> {
  static bool convert(PyObject* o, const char* n, ArrowInput& out);
};

// What an import ended with: the claims written, or why it stopped (a
// ValueError whose text says how many were written before).
struct ImportOutcome {
  uint64_t written = 0;
  std::string error;  // empty on success
};
template <>
struct ToPy<ImportOutcome> {
  static PyObject* make(const ImportOutcome& outcome);
};

// insert_arrow(data, *, progress=None): exclusive access for the whole
// stream, read and written with the interpreter lock released.
ImportOutcome insert_arrow(NativeStore& store, ArrowInput& data, PyProgress& progress);
extern const char kInsertArrowDoc[];

}  // namespace zorlet_py
