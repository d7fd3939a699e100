#include "lenient.h"

#include "args.h"
#include "convert.h"
#include "names.h"
#include "native_store.h"
#include "py_ref.h"

namespace zorlet_py {

using zorlet_core::types::StringMap;

namespace {

// Why a value of a lenient text field was not kept: the pending error of its
// UTF-8 conversion (cleared), or its type.
std::string not_text(PyObject* v) {
  const bool surrogate = PyErr_ExceptionMatches(PyExc_UnicodeEncodeError);
  PyErr_Clear();
  if (surrogate) return "not valid text (a lone surrogate)";
  return std::string(Py_TYPE(v)->tp_name) + ", not a str";
}

}  // namespace

std::vector<std::string> str_sequence(PyObject* v, const Drops& drops, PyObject* field) {
  std::vector<std::string> out;
  if (v == Py_None) return out;
  if (PyUnicode_Check(v) || !PySequence_Check(v)) {
    drops.note(field, [&] { return type_of(v) + ", not a list of str; read as []"; });
    return out;
  }
  PyRef fast(PySequence_Fast(v, "chain"));
  if (!fast) {
    PyErr_Clear();
    drops.note(field, [&] { return type_of(v) + " could not be read as a sequence; read as []"; });
    return out;
  }
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** items = PySequence_Fast_ITEMS(fast.get());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::string s;
    if (!utf8_of(items[i], s)) {
      const std::string why = not_text(items[i]);
      drops.note(field, [&] { return "item " + std::to_string(i) + " is " + why + "; read as []"; });
      return {};
    }
    out.push_back(std::move(s));
  }
  return out;
}

StringMap lenient_str_dict(PyObject* v, const Drops& drops, PyObject* field) {
  StringMap out;
  if (!v || v == Py_None) return out;
  if (!PyDict_Check(v)) {
    drops.note(field, [&] { return type_of(v) + ", not a dict of str to str; read as {}"; });
    return out;
  }
  if (!str_dict(v, out)) {
    const bool surrogate = PyErr_ExceptionMatches(PyExc_UnicodeEncodeError);
    PyErr_Clear();
    out.clear();
    drops.note(field, [&] {
      return std::string(surrogate ? "a key or value is not valid text (a lone surrogate)"
                                   : "a key or value is not a str") + "; read as {}";
    });
  }
  return out;
}

int64_t lenient_expiry(PyObject* value, const Drops& drops, PyObject* field) {
  if (!value || value == Py_None) return 0;
  if (!(PyLong_Check(value) || PyIndex_Check(value))) {
    drops.note(field, [&] { return type_of(value) + ", not an int; read as 0 (never expires)"; });
    return 0;
  }
  long long x = PyLong_AsLongLong(value);
  if (x == -1 && PyErr_Occurred()) {
    const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);
    PyErr_Clear();
    drops.note(field, [&] {
      std::string shown;
      PyRef text(overflow ? PyObject_Str(value) : nullptr);
      if (!text || !utf8_of(text.get(), shown)) {
        PyErr_Clear();  // too many digits for str()
        shown = "the int";
      }
      return (overflow ? shown + " is outside the signed 64-bit range" : type_of(value) + " could not be read as an int") +
             "; read as 0 (never expires)";
    });
    return 0;
  }
  return x;
}

// None -> empty; a dict of str -> str as is; other dicts entry by entry with
// str() of the values (entries that fail are skipped, and noted); anything
// else -> empty (noted).
// The walk mirrors Python's own dict iteration, because str() of a value runs
// Python code that may change the dict under it: a change of size is noticed
// at the next step, and finding more entries than the dict held at the start
// means its keys were replaced.
bool lenient_text_map(PyObject* obj, StringMap& out, const Drops& drops, PyObject* field) {
  out.clear();
  if (obj == Py_None) return true;
  if (!PyDict_Check(obj)) {
    drops.note(field, [&] { return type_of(obj) + ", not a dict; read as {}"; });
    return true;
  }
  const Py_ssize_t size = PyDict_GET_SIZE(obj);
  Py_ssize_t remaining = size;
  Py_ssize_t dropped = 0;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (true) {
    if (PyDict_GET_SIZE(obj) != size) {
      PyErr_SetString(internal_fault_type(), "dictionary changed size during iteration");
      return false;
    }
    if (!PyDict_Next(obj, &pos, &k, &v)) break;
    if (remaining-- == 0) {
      PyErr_SetString(internal_fault_type(), "dictionary keys changed during iteration");
      return false;
    }
    std::string key, value;
    if (!PyUnicode_Check(k) || !utf8_of(k, key)) {
      PyErr_Clear();
      ++dropped;
      continue;
    }
    if (PyUnicode_Check(v)) {
      if (utf8_of(v, value)) {
        out[std::move(key)] = std::move(value);
      } else {
        PyErr_Clear();
        ++dropped;
      }
      continue;
    }
    PyRef held = PyRef::borrow(v);  // the dict may drop it while str() runs
    PyRef text(PyObject_Str(held.get()));
    if (!text || !utf8_of(text.get(), value)) {
      PyErr_Clear();
      ++dropped;
      continue;
    }
    out[std::move(key)] = std::move(value);
  }
  if (dropped > 0)
    drops.note(field, [&] {
      return std::to_string(dropped) + " of " + std::to_string(size) +
             " entries dropped (a key that is not a str, a value whose str() fails, or text with a lone surrogate)";
    });
  return true;
}

void lenient_namespace(PyObject* ns, std::string& out, const Drops& drops) {
  if (!ns || ns == Py_None) return;
  if (utf8_of(ns, out)) return;
  const std::string why = not_text(ns);
  out.clear();
  drops.note(names().namespace_, [&] { return why + "; read as ''"; });
}

}  // namespace zorlet_py
