// Answers across the Python boundary: ToPy<T>::make(value) turns what an
// implementation returns into a new reference, or nullptr with an error set.
// Generic forms cover optionals, vectors (lists), pairs (tuples), str-keyed
// maps (dicts) and str sets; a method group adds a specialisation for each
// record type it answers with, next to its methods.
#pragma once

#include <Python.h>

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "args.h"
#include "convert.h"
#include "native_store.h"
#include "py_ref.h"

namespace zorlet_py {

// This primary template is only declared, so returning a type that has no specialisation fails at
// compile time instead of at run time.
template <class T>
struct ToPy;

template <>
struct ToPy<PyObject*> {
  // Returns the pointer unchanged, so a method that answers with PyObject* must already hand back
  // a new reference, or nullptr with an error set.
  static PyObject* make(PyObject* o) { return o; }
};
template <>
struct ToPy<bool> {
  static PyObject* make(bool b) { return py_bool(b); }
};
template <>
struct ToPy<uint64_t> {
  static PyObject* make(uint64_t v) { return py_u64(v); }
};
template <>
struct ToPy<uint32_t> {
  // Every uint32_t fits in an unsigned long, since the language guarantees unsigned long has at
  // least 32 bits.
  static PyObject* make(uint32_t v) { return PyLong_FromUnsignedLong(v); }
};
template <>
struct ToPy<double> {
  static PyObject* make(double v) { return PyFloat_FromDouble(v); }
};
template <>
struct ToPy<std::string> {
  static PyObject* make(const std::string& s) { return str_of(s); }
};
template <>
struct ToPy<zorlet_core::types::Claim> {
  static PyObject* make(const zorlet_core::types::Claim& c) { return claim_to_dict(c); }
};
template <>
struct ToPy<std::vector<zorlet_core::types::Claim>> {
  static PyObject* make(const std::vector<zorlet_core::types::Claim>& c) { return claims_to_list(c); }
};
template <>
struct ToPy<zorlet_store::backend::ClaimBatch> {
  static PyObject* make(const zorlet_store::backend::ClaimBatch& b) { return claims_to_list(b); }
};
template <>
struct ToPy<FoundClaim> {
  static PyObject* make(const FoundClaim& f) { return claim_or_none(f.batch); }
};
template <>
struct ToPy<ClaimsAtDepth> {
  static PyObject* make(const ClaimsAtDepth& found) { return claims_with_depth_to_list(found.batch); }
};
template <>
struct ToPy<zorlet_core::types::EntitySummary> {
  static PyObject* make(const zorlet_core::types::EntitySummary& e) { return entity_to_dict(e); }
};
template <>
struct ToPy<std::vector<zorlet_core::types::EntitySummary>> {
  static PyObject* make(const std::vector<zorlet_core::types::EntitySummary>& e) { return entities_to_list(e); }
};
template <>
struct ToPy<NativeStore> {
  // The store is moved into the new Python wrapper, which owns it from then on.
  static PyObject* make(NativeStore&& s) { return wrap_store(native_store_type(), std::move(s)); }
};
template <class T>
struct ToPy<std::optional<T>> {
  // An empty optional becomes None; otherwise the contained value goes through its own
  // specialisation.
  static PyObject* make(const std::optional<T>& v) { return v ? ToPy<T>::make(*v) : none(); }
};
template <class T>
struct ToPy<std::vector<T>> {
  static PyObject* make(const std::vector<T>& items) {
    // The list is created at full length. If an item fails, returning drops the partly filled
    // list, and CPython tolerates its still-NULL slots when freeing it.
    PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < items.size(); ++i) {
      PyObject* item = ToPy<T>::make(items[i]);
      if (!item) return nullptr;
      // PyList_SET_ITEM steals the item's reference, so no decref follows.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  }
};
// A tuple from new references; nullptr (all released) if any is null.
template <class... Items>
PyObject* tuple_of(Items*... items) {
  // Wrapping every argument before any check means each owned reference is released on an early
  // return. For example, tuple_of(a, nullptr) releases a.
  PyRef refs[] = {PyRef(items)...};
  for (const auto& r : refs)
    if (!r) return nullptr;
  PyObject* t = PyTuple_New(sizeof...(Items));
  if (!t) return nullptr;
  // Each release hands ownership to the tuple, because PyTuple_SET_ITEM steals the reference.
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(sizeof...(Items)); ++i) PyTuple_SET_ITEM(t, i, refs[i].release());
  return t;
}
template <class A, class B>
struct ToPy<std::pair<A, B>> {
  // Both conversions run before tuple_of, in unspecified order, and tuple_of frees whichever
  // succeeded when the other failed.
  static PyObject* make(const std::pair<A, B>& p) { return tuple_of(ToPy<A>::make(p.first), ToPy<B>::make(p.second)); }
};
// str -> value maps become dicts; str sets become sets.
template <class Map>
PyObject* dict_of(const Map& map) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : map) {
    PyRef k(str_of(key));
    // decay_t drops const from the binding's type, so a map of V picks ToPy<V>.
    PyRef v(ToPy<std::decay_t<decltype(value)>>::make(value));
    // PyDict_SetItem takes its own references, so k and v are released at the end of each pass.
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) != 0) return nullptr;
  }
  return dict.release();
}
template <class V>
struct ToPy<std::map<std::string, V>> {
  static PyObject* make(const std::map<std::string, V>& m) { return dict_of(m); }
};
template <class V>
struct ToPy<std::unordered_map<std::string, V>> {
  static PyObject* make(const std::unordered_map<std::string, V>& m) { return dict_of(m); }
};
template <>
struct ToPy<zorlet_store::backend::StringSet> {
  static PyObject* make(const zorlet_store::backend::StringSet& ids) {
    PyRef set(PySet_New(nullptr));
    if (!set) return nullptr;
    for (const std::string& id : ids) {
      PyRef item(str_of(id));
      // PySet_Add does not steal `item`; the Python set's order need not follow the
      // unordered_set's.
      if (!item || PySet_Add(set.get(), item.get()) < 0) return nullptr;
    }
    return set.release();
  }
};

}  // namespace zorlet_py
