#include "method.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "methods.h"

namespace zorlet_py {

namespace detail {

namespace {

// The object of a default's Python literal: None, True, False, a
// double-quoted str without escapes, an int or a float.
PyObject* literal(const char* text) {
  std::string_view t(text);
  if (t == "None") return Py_NewRef(Py_None);
  if (t == "True") return Py_NewRef(Py_True);
  if (t == "False") return Py_NewRef(Py_False);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return str_of(t.substr(1, t.size() - 2));
  if (t.find_first_of(".eE") != std::string_view::npos) {
    PyRef s(str_of(t));
    return s ? PyFloat_FromString(s.get()) : nullptr;
  }
  return PyLong_FromString(text, nullptr, 10);
}

}  // namespace

bool bind_entry(const MethodDef& def, Bound& bound) {
  bound.def = &def;
  bound.required = 0;
  bound.positional = def.nparams;
  for (int i = 0; i < def.nparams; ++i) {
    const Param& p = def.params[static_cast<size_t>(i)];
    bound.names[static_cast<size_t>(i)] = p.name;
    if (p.keyword_only && bound.positional == def.nparams) bound.positional = i;
    if (!p.default_literal) {
      if (bound.required != i) {
        PyErr_Format(PyExc_SystemError, "%s: required parameter '%s' after one with a default", def.name, p.name);
        return false;
      }
      bound.required = i + 1;
      continue;
    }
    // Kept for the life of the process, like the class.
    PyObject* value = literal(p.default_literal);
    if (!value) return false;
    bound.defaults[static_cast<size_t>(i)] = value;
  }
  return true;
}

}  // namespace detail

namespace {

// "name($self, a, b=default)\n--\n\n" + doc: the form from which CPython
// takes __text_signature__ and __doc__.
std::string docstring(const MethodDef& def) {
  std::string text = def.name;
  if (std::string_view(def.doc).starts_with(text + "(")) return def.doc;  // bound by hand, signature given
  text += def.is_static ? "(" : "($self";
  for (int i = 0; i < def.nparams; ++i) {
    const Param& p = def.params[static_cast<size_t>(i)];
    if (i > 0 || !def.is_static) text += ", ";
    if (p.keyword_only && (i == 0 || !def.params[static_cast<size_t>(i - 1)].keyword_only)) text += "*, ";
    text += p.name;
    if (p.default_literal) {
      text += '=';
      text += p.default_literal;
    }
  }
  text += ")\n--\n\n";
  text += def.doc;
  return text;
}

}  // namespace

PyMethodDef* build_method_table() {
  // Both live as long as the class.
  auto* table = new std::vector<PyMethodDef>;
  auto* docs = new std::deque<std::string>;
  for (const MethodDef* group : {kLifecycleMethods, kClaimMethods, kStatusMethods, kEntityMethods, kAnalyticsMethods,
                                 kMaintenanceMethods, kRegistryMethods, kStubMethods, kGraphMethods,
                                 kArrowMethods}) {
    for (const MethodDef* def = group; def->name; ++def) {
      if (!def->install(*def)) return nullptr;
      const std::string& doc = docs->emplace_back(docstring(*def));
      int flags = METH_FASTCALL | METH_KEYWORDS | (def->is_static ? METH_STATIC : 0);
      table->push_back({def->name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(def->call)), flags,
                        doc.c_str()});
    }
  }
  table->push_back({nullptr, nullptr, 0, nullptr});
  return table->data();
}

}  // namespace zorlet_py
