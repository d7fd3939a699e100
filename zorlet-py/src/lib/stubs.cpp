// Methods kept so that callers written for the older store keep working;
// they accept their arguments and do nothing.
#include "methods.h"

namespace zorlet_py {

// An optional dict: None or a dict (or subclass), borrowed.
struct OptionalDict {
  PyObject* obj = nullptr;
};
template <>
struct Arg<OptionalDict> {
  static bool convert(PyObject* o, const char* name, OptionalDict& out) {
    return o == Py_None || conv::dict(o, name, out.obj);
  }
};

namespace {

void warm_caches(NativeStore&) {}

PyObject* raw_query(NativeStore&, const std::string& query, const OptionalDict& params) { return PyList_New(0); }

}  // namespace

extern const MethodDef kStubMethods[] = {
    method<&warm_caches>("warm_caches", {}, "Kept for compatibility: does nothing and returns None."),
    method<&raw_query>("raw_query", {{"_query"}, {"_params", "None"}}, {}, "Kept for compatibility: answers [] and never touches the store."),
    end_of_methods(),
};

}  // namespace zorlet_py
