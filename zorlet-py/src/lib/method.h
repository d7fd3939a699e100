// One declaration per Python method, in the spirit of an argument clinic.
//
// A method is an implementation function plus one `method<&impl>(...)` entry
// in its group's table:
//
//   uint64_t count_entities(NativeStore& s, const std::optional<std::string>& entity_type, uint64_t min_claims);
//   method<&count_entities>("count_entities", {{"entity_type", "None"}, {"min_claims", "0"}}, {}, "doc");
//
// The entry names the parameters in order, each with the Python literal of
// its default (none: required); the access mode, whether the interpreter lock
// is released around the call, and the exception a store error becomes; and
// the docstring. A parameter may be keyword-only (as `progress` is: kProgressParam), and so
// are all after it. The parameter types come from the implementation's
// signature. From this one entry come the argument binding and conversion
// (`Arg<T>`), the text signature "name($self, a, b=default)\n--\n\n", the
// flags of the method table, and the conversion of the answer (`ToPy<T>`).
//
// A call runs in this order: bind (TypeError for missing, surplus, unknown
// or doubly given arguments); convert every argument (TypeError with the
// prefix "argument 'NAME': "); take the access word; the late conversions
// (arguments whose reading runs Python code that may call back into this
// store: claim objects, bulk tables, JSON documents); the implementation,
// with the lock released if so declared; the answer as a Python object; the
// access word is given back.
//
// The first parameter of the implementation decides how it runs: `NativeStore&`
// under the access word; `Held` the same, with the instance too (for an
// answer that keeps a reference to it); `Self` with the instance and no
// access word; none for a static method of the class.
#pragma once

#include <Python.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "native_store.h"
#include "py_progress.h"
#include "py_ref.h"
#include "to_py.h"

namespace zorlet_py {

// ---- The declaration ----

enum class Gil { Held, Released };

struct Param {
  const char* name = nullptr;
  const char* default_literal = nullptr;  // a Python literal; null: required
  bool keyword_only = false;              // this and every later parameter: given by keyword only
};

// The keyword-only `progress=None` of the long calls (PyProgress).
inline constexpr Param kProgressParam{"progress", "None", true};

struct How {
  Access access = Access::Shared;
  Gil gil = Gil::Held;
  StoreErrors errors = {};
};

// The ways most methods run, named once: a lookup under the shared access
// word, the same with the interpreter lock released, a write under the
// exclusive word, and a long write that releases the lock while it keeps the
// exclusive word (other threads run on; calls on the instance meanwhile get
// "Already borrowed").
inline constexpr How kRead{};
inline constexpr How kReadNoGil{.gil = Gil::Released};
inline constexpr How kWrite{.access = Access::Exclusive};
inline constexpr How kLongWrite{.access = Access::Exclusive, .gil = Gil::Released};

inline constexpr int kMaxParams = 16;

struct MethodDef;
using Install = bool (*)(const MethodDef&);

struct MethodDef {
  const char* name = nullptr;
  std::array<Param, kMaxParams> params{};
  int nparams = 0;
  How how{};
  const char* doc = "";
  bool is_static = false;
  PyObject* (*call)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) = nullptr;
  Install install = nullptr;
};

// The instance, for methods that run without the access word.
struct Self {
  PyObject* obj;
};

// The instance and its store, under the access word.
struct Held {
  PyObject* obj;
  NativeStore& store;
};

// A borrowed argument taken as it is.
struct Object {
  PyObject* obj = nullptr;
};

// ---- Argument conversion ----
//
// Arg<T>::convert(o, name, out) reads one argument before the access word is
// taken; false with the Python error set. A type may add late(out, name),
// which runs under the access word.
template <class T>
struct Arg;

template <>
struct Arg<std::string> {
  static bool convert(PyObject* o, const char* n, std::string& out) { return conv::text(o, n, out); }
};
template <>
struct Arg<std::optional<std::string>> {
  static bool convert(PyObject* o, const char* n, std::optional<std::string>& out) { return conv::opt_text(o, n, out); }
};
template <>
struct Arg<std::optional<int64_t>> {
  static bool convert(PyObject* o, const char* n, std::optional<int64_t>& out) {
    if (!o || o == Py_None) return true;
    return conv::i64(o, n, out.emplace());
  }
};
template <>
struct Arg<uint64_t> {
  static bool convert(PyObject* o, const char* n, uint64_t& out) { return conv::u64(o, n, out); }
};
template <>
struct Arg<int64_t> {
  static bool convert(PyObject* o, const char* n, int64_t& out) { return conv::i64(o, n, out); }
};
template <>
struct Arg<double> {
  static bool convert(PyObject* o, const char* n, double& out) { return conv::f64(o, n, out); }
};
template <>
struct Arg<bool> {
  static bool convert(PyObject* o, const char* n, bool& out) { return conv::boolean(o, n, out); }
};
template <>
struct Arg<std::vector<std::string>> {
  static bool convert(PyObject* o, const char* n, std::vector<std::string>& out) { return conv::text_list(o, n, out); }
};
template <>
struct Arg<Object> {
  static bool convert(PyObject* o, const char*, Object& out) {
    out.obj = o;
    return true;
  }
};

// A store directory: str or os.PathLike.
struct DbPath {
  std::string path;
};
template <>
struct Arg<DbPath> {
  static bool convert(PyObject* o, const char* n, DbPath& out) { return db_path_arg(o, n, out.path); }
};
// A sequence of database paths, each as DbPath takes it.
struct DbPaths {
  std::vector<std::string> paths;
};
template <>
struct Arg<DbPaths> {
  static bool convert(PyObject* o, const char* n, DbPaths& out) {
    if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence of paths, got %s", n, Py_TYPE(o)->tp_name);
      return false;
    }
    PyRef items(PySequence_Fast(o, ""));
    if (!items) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < count; ++i)
      if (!db_path_arg(PySequence_Fast_GET_ITEM(items.get(), i), n, out.paths.emplace_back())) return false;
    return true;
  }
};

// The progress callable; after the call (access word given back, lock held)
// it delivers its last report and raises what the callable raised.
template <>
struct Arg<PyProgress> {
  static bool convert(PyObject* o, const char* n, PyProgress& out) {
    if (o == Py_None) return true;
    if (!PyCallable_Check(o)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': expected a callable or None, got %s", n, Py_TYPE(o)->tp_name);
      return false;
    }
    out.set(o);
    return true;
  }
  static PyObject* after(PyProgress& p, PyObject* answer) { return p.finish(answer); }
};

template <class T>
concept HasLate = requires(T& v, const char* n) { Arg<T>::late(v, n); };
template <class T>
concept HasAfter = requires(T& v, PyObject* r) { Arg<T>::after(v, r); };

// ---- The machinery behind one entry ----

namespace detail {

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Params = std::tuple<A...>;
};

template <class Params>
struct Split {  // no instance parameter: a static method
  static constexpr bool kStatic = true;
  static constexpr bool kStore = false;
  static constexpr bool kHeld = false;
  using Values = Params;
};
template <class... A>
struct Split<std::tuple<NativeStore&, A...>> {
  static constexpr bool kStatic = false;
  static constexpr bool kStore = true;
  static constexpr bool kHeld = false;
  using Values = std::tuple<A...>;
};
template <class... A>
struct Split<std::tuple<Held, A...>> {
  static constexpr bool kStatic = false;
  static constexpr bool kStore = true;
  static constexpr bool kHeld = true;
  using Values = std::tuple<A...>;
};
template <class... A>
struct Split<std::tuple<Self, A...>> {
  static constexpr bool kStatic = false;
  static constexpr bool kStore = false;
  static constexpr bool kHeld = false;
  using Values = std::tuple<A...>;
};

template <class Tuple>
struct Decayed;
template <class... A>
struct Decayed<std::tuple<A...>> {
  using type = std::tuple<std::remove_cvref_t<A>...>;
};

// Per implementation: its entry, parameter names and default objects, set
// once when the class is made.
struct Bound {
  const MethodDef* def = nullptr;
  std::array<const char*, kMaxParams> names{};
  std::array<PyObject*, kMaxParams> defaults{};
  int required = 0;
  int positional = 0;  // parameters that may be given by position
};

bool bind_entry(const MethodDef& def, Bound& bound);

template <class T>
PyObject* answer(T&& value) {
  return ToPy<std::remove_cvref_t<T>>::make(std::forward<T>(value));
}

// Converts a store Result through the entry's error mapping.
template <class T>
PyObject* answer_result(const MethodDef& def, zorlet_core::errors::Result<T>&& r) {
  if (!r) return raise_store_error(def.how.errors, r.error());
  if constexpr (std::is_void_v<T>) return none();
  else return answer(std::move(*r));
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<zorlet_core::errors::Result<T>> : std::true_type {};

template <auto Impl>
struct Method {
  using Sig = Signature<decltype(Impl)>;
  using Split_ = Split<typename Sig::Params>;
  using Values = typename Decayed<typename Split_::Values>::type;
  static constexpr size_t N = std::tuple_size_v<Values>;
  static inline Bound bound;

  // A body that builds Python objects cannot run without the lock.
  static bool install(const MethodDef& def) {
    if (def.how.gil == Gil::Released && std::is_same_v<typename Sig::Result, PyObject*>) {
      PyErr_Format(PyExc_SystemError, "%s builds Python objects and cannot release the lock", def.name);
      return false;
    }
    return bind_entry(def, bound);
  }

  template <size_t... I>
  static bool convert_all(PyObject* const* slots, Values& v, std::index_sequence<I...>) {
    return (Arg<std::tuple_element_t<I, Values>>::convert(slots[I], bound.names[I], std::get<I>(v)) && ...);
  }
  template <size_t I>
  static bool late_one(Values& v) {
    using T = std::tuple_element_t<I, Values>;
    if constexpr (HasLate<T>) return Arg<T>::late(std::get<I>(v), bound.names[I]);
    else return true;
  }
  template <size_t... I>
  static bool late_all(Values& v, std::index_sequence<I...>) {
    return (late_one<I>(v) && ...);
  }
  template <size_t I>
  static void after_one(Values& v, PyObject*& answer) {
    using T = std::tuple_element_t<I, Values>;
    if constexpr (HasAfter<T>) answer = Arg<T>::after(std::get<I>(v), answer);
  }
  template <size_t... I>
  static PyObject* after_all(Values& v, PyObject* answer, std::index_sequence<I...>) {
    (after_one<I>(v, answer), ...);
    return answer;
  }

  // The implementation's answer as a Python object.
  template <class Run>
  static PyObject* finish(Run&& run) {
    using R = typename Sig::Result;
    const MethodDef& def = *bound.def;
    if constexpr (std::is_void_v<R>) {
      if (def.how.gil == Gil::Released) without_gil(run);
      else run();
      return none();
    } else {
      if (def.how.gil == Gil::Released) {
        if constexpr (std::is_same_v<R, PyObject*>) {
          return nullptr;  // refused by install()
        } else {
          R r = without_gil(run);
          if constexpr (IsResult<R>::value) return answer_result(def, std::move(r));
          else return answer(std::move(r));
        }
      }
      R r = run();
      if constexpr (IsResult<R>::value) return answer_result(def, std::move(r));
      else return answer(std::move(r));
    }
  }

  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const MethodDef& def = *bound.def;
    std::array<PyObject*, N == 0 ? 1 : N> slots{};
    if (!bind_args(def.name, bound.names.data(), static_cast<int>(N), bound.required, args, nargs, kwnames,
                   slots.data(), bound.positional))
      return nullptr;
    for (size_t i = 0; i < N; ++i)
      if (!slots[i]) slots[i] = bound.defaults[i];
    Values v;
    if (!convert_all(slots.data(), v, std::make_index_sequence<N>{})) return nullptr;
    PyObject* answer;
    if constexpr (Split_::kStore) {
      answer = with_access(self, def.how.access, [&](NativeStore& s) -> PyObject* {
        if (!late_all(v, std::make_index_sequence<N>{})) return nullptr;
        if constexpr (Split_::kHeld)
          return finish([&] { return std::apply([&](auto&... a) { return Impl(Held{self, s}, a...); }, v); });
        else return finish([&] { return std::apply([&](auto&... a) { return Impl(s, a...); }, v); });
      });
    } else {
      answer = guarded([&]() -> PyObject* {
        if (!late_all(v, std::make_index_sequence<N>{})) return nullptr;
        if constexpr (Split_::kStatic) return finish([&] { return std::apply([&](auto&... a) { return Impl(a...); }, v); });
        else return finish([&] { return std::apply([&](auto&... a) { return Impl(Self{self}, a...); }, v); });
      });
    }
    return after_all(v, answer, std::make_index_sequence<N>{});
  }
};

}  // namespace detail

// One method entry; `params` lists every parameter of the implementation
// after the instance, in order.
template <auto Impl, size_t N>
MethodDef method(const char* name, const Param (&params)[N], How how, const char* doc) {
  using M = detail::Method<Impl>;
  static_assert(N == M::N, "one Param per parameter of the implementation");
  static_assert(N <= kMaxParams);
  MethodDef def{name, {}, static_cast<int>(N), how, doc, M::Split_::kStatic, &M::call, &M::install};
  for (size_t i = 0; i < N; ++i) def.params[i] = params[i];
  return def;
}

template <auto Impl>
MethodDef method(const char* name, How how, const char* doc) {
  using M = detail::Method<Impl>;
  static_assert(M::N == 0, "name the parameters");
  return MethodDef{name, {}, 0, how, doc, M::Split_::kStatic, &M::call, &M::install};
}

// The end of a group's table.
inline MethodDef end_of_methods() { return MethodDef{}; }

}  // namespace zorlet_py
