// Claims given to the store: one reader, over claim objects and mappings.
//
// A claim is read field by field in one fixed order (claim_id, content_id,
// confidence, timestamp, subject, predicate, object, provenance, payload,
// status, namespace, expires_at); the first failure stops the read and is
// the one the caller sees. The reader is written once, over a field access
// (`At`) that is the one difference between the two forms:
//
//   Attributes   a claim object, read attribute by attribute. Every field
//                must exist except the lenient ones (namespace, expires_at,
//                provenance.labels); Python's own AttributeError and
//                TypeError pass unchanged.
//   Keys         a mapping (a dict or a collections.abc.Mapping) with the
//                keys and nested shapes of the returned claim dict, so the
//                dict a lookup returns can be inserted again. It is read as
//                mappings all the way down (an object in place of a nested
//                mapping is a wrong type). Every key may be missing except
//                the nine that identify a claim (claim_id, content_id,
//                subject.id, predicate.id, object.id, confidence,
//                provenance.source_type, provenance.source_id, timestamp);
//                a missing key takes the claim's default. `status` may be
//                the status name itself; `payload` may carry `data_json`,
//                its data's compact text as lookups return it, in place of
//                `data`. Errors keep the attribute form's types (a missing
//                required key is AttributeError, as a missing attribute
//                is), and their messages name the full key path
//                ("provenance.source_id"), because a nested dict has no
//                name of its own.
//
// Present values convert by the same rules in both forms, lenient fields
// included, so one claim reads the same whichever way it is given. The
// lenient fields convert, and note what they do not keep, in lenient.cpp.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "convert.h"
#include "lenient.h"
#include "names.h"
#include "native_store.h"
#include "py_ref.h"
#include "zorlet_core/claim_rules.h"
#include "zorlet_core/json.h"

namespace zorlet_py {

using zorlet_core::types::Claim;
using zorlet_core::types::ClaimStatus;
using zorlet_core::types::EntityRef;
using zorlet_core::types::Payload;
using zorlet_core::types::PredicateRef;
using zorlet_core::types::Provenance;
using zorlet_core::types::StringMap;

namespace {

// Re-raises a pending TypeError, OverflowError or ValueError as the same type
// with the key path in front. Other errors, subclasses included (their
// constructors take other arguments), pass unchanged.
void name_path(const std::string& path) {
  PyObject* pending = PyErr_Occurred();
  if (pending != PyExc_TypeError && pending != PyExc_OverflowError && pending != PyExc_ValueError) return;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  PyRef type_ref(t), value_ref(v), tb_ref(tb);
  PyRef text(v ? PyObject_Str(v) : nullptr);
  const char* detail = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (!detail) PyErr_Clear();
  PyErr_Format(t, "%s: %s", path.c_str(), detail ? detail : "invalid value");
}

// A dict, or an instance of collections.abc.Mapping. Only types that can be
// subscripted are asked, so an attribute object costs one slot test.
bool is_mapping_value(PyObject* v) {
  if (PyDict_Check(v)) return true;
  const PyMappingMethods* slots = Py_TYPE(v)->tp_as_mapping;
  if (!slots || !slots->mp_subscript) return false;
  static PyObject* abc_mapping = nullptr;  // collections.abc.Mapping, kept
  if (!abc_mapping) {
    PyRef abc(PyImport_ImportModule("collections.abc"));
    abc_mapping = abc ? PyObject_GetAttrString(abc.get(), "Mapping") : nullptr;
    if (!abc_mapping) {
      PyErr_Clear();
      return false;
    }
  }
  int r = PyObject_IsInstance(v, abc_mapping);
  if (r < 0) PyErr_Clear();
  return r > 0;
}

// Payload JSON text into `out`; ValueError "invalid payload JSON: ..." when
// it does not parse.
bool payload_data_from_text(const std::string& text, zorlet_core::json::Json& out) {
  auto parsed = zorlet_core::json::parse(text);
  if (!parsed) {
    PyErr_Format(PyExc_ValueError, "invalid payload JSON: %s", parsed.error().c_str());
    return false;
  }
  out = std::move(*parsed);
  return true;
}

// ---- The two field accesses ----
//
// get(name, out)     the field, false with the error set when it cannot be
//                    read; `out` empty when a mapping lacks the key (an
//                    object's attribute must exist);
// need(name, out)    the same, for a field no claim is without;
// lenient(name)      the field, or empty on any failure;
// open(name, v, expected, out)
//                    the access to the nested part `v` found under `name`,
//                    or AttributeError "{path}: expected {expected}, got
//                    {type}" when it cannot hold fields;
// name_error(name)   puts the field's path in front of the pending error.

struct Attributes {
  static constexpr bool kMapping = false;
  PyObject* obj = nullptr;

  bool get(PyObject* name, PyRef& out) const {
    out = PyRef(PyObject_GetAttr(obj, name));
    return static_cast<bool>(out);
  }
  bool need(PyObject* name, PyRef& out) const { return get(name, out); }
  PyRef lenient(PyObject* name) const {
    PyRef v(PyObject_GetAttr(obj, name));
    if (!v) PyErr_Clear();
    return v;
  }
  bool open(PyObject*, PyObject* value, const char*, Attributes& out) const {
    out.obj = value;
    return true;
  }
  void name_error(PyObject*) const {}
};

struct Keys {
  static constexpr bool kMapping = true;
  PyObject* mapping = nullptr;
  // Where this level sits: its parent level and its key there (none at the
  // top). The path is spelled out only for a message, so reading a claim
  // builds no strings.
  const Keys* parent = nullptr;
  PyObject* key_in_parent = nullptr;

  std::string path_of(PyObject* key) const {
    std::string out = parent ? parent->path_of(key_in_parent) : std::string();
    if (!out.empty()) out += '.';
    out += PyUnicode_AsUTF8(key);  // an interned ASCII name: cannot fail
    return out;
  }
  bool get(PyObject* key, PyRef& out) const {
    if (PyDict_CheckExact(mapping)) {
      PyObject* v = PyDict_GetItemWithError(mapping, key);
      out = PyRef::borrow(v);
      return v || !PyErr_Occurred();
    }
    out = PyRef(PyObject_GetItem(mapping, key));
    if (out || !PyErr_ExceptionMatches(PyExc_KeyError)) return static_cast<bool>(out);
    PyErr_Clear();
    return true;
  }
  bool need(PyObject* key, PyRef& out) const {
    if (!get(key, out)) return false;
    if (out) return true;
    PyErr_Format(PyExc_AttributeError, "missing required key '%s'", path_of(key).c_str());
    return false;
  }
  PyRef lenient(PyObject* key) const {
    PyRef v;
    if (!get(key, v)) PyErr_Clear();
    return v;
  }
  bool open(PyObject* key, PyObject* value, const char* expected, Keys& out) const {
    if (is_mapping_value(value)) {
      out = Keys{value, this, key};
      return true;
    }
    PyErr_Format(PyExc_AttributeError, "%s: expected %s, got %s", path_of(key).c_str(), expected,
                 Py_TYPE(value)->tp_name);
    return false;
  }
  void name_error(PyObject* key) const { name_path(path_of(key)); }
};

// ---- Fields ----

template <class At>
bool required_text(const At& at, PyObject* name, std::string& out) {
  PyRef v;
  if (!at.need(name, v)) return false;
  if (utf8_of(v.get(), out)) return true;
  at.name_error(name);
  return false;
}

// A str; a mapping may leave it out (`out` keeps its default).
template <class At>
bool text_if_given(const At& at, PyObject* name, std::string& out) {
  PyRef v;
  if (!at.get(name, v)) return false;
  if (!v || utf8_of(v.get(), out)) return true;
  at.name_error(name);
  return false;
}

// Lenient text: a str gives its text, anything else (or no key) `fallback`.
template <class At>
bool text_or(const At& at, PyObject* name, std::string& out, std::string_view fallback, const Drops& drops) {
  PyRef v;
  if (!at.get(name, v)) return false;
  if (v && PyUnicode_Check(v.get())) return utf8_of(v.get(), out);
  if (v && v.get() != Py_None) drops.note(name, [&] { return type_of(v.get()) + ", not a str; read as ''"; });
  out.assign(fallback);
  return true;
}

// Optional text: a str gives its text, anything else (or no key) is absent.
template <class At>
bool optional_text(const At& at, PyObject* name, std::optional<std::string>& out, const Drops& drops) {
  out.reset();
  PyRef v;
  if (!at.get(name, v)) return false;
  if (v && PyUnicode_Check(v.get())) return utf8_of(v.get(), out.emplace());
  if (v && v.get() != Py_None) drops.note(name, [&] { return type_of(v.get()) + ", not a str; read as None"; });
  return true;
}

// The nested part under `name` (subject, object, predicate, provenance);
// `held` keeps it alive while it is read.
template <class At>
bool part(const At& claim, PyObject* name, PyRef& held, At& out) {
  return claim.need(name, held) && claim.open(name, held.get(), "a mapping", out);
}

template <class At>
bool read_entity(const At& claim, PyObject* name, EntityRef& out, const Drops& claim_drops) {
  const Names& n = names();
  const Drops drops = claim_drops.in(name);
  PyRef held, ext;
  At at;
  if (!part(claim, name, held, at) || !required_text(at, n.id, out.id) ||
      !text_if_given(at, n.entity_type, out.entity_type) ||
      !text_or(at, n.display_name, out.display_name, "", drops) || !at.get(n.external_ids, ext))
    return false;
  out.external_ids.clear();
  return !ext || lenient_text_map(ext.get(), out.external_ids, drops, n.external_ids);
}

template <class At>
bool read_predicate(const At& claim, PredicateRef& out) {
  const Names& n = names();
  PyRef held;
  At at;
  return part(claim, n.predicate, held, at) && required_text(at, n.id, out.id) &&
         text_if_given(at, n.predicate_type, out.predicate_type);
}

template <class At>
bool read_provenance(const At& claim, Provenance& out, const Drops& claim_drops) {
  const Names& n = names();
  const Drops drops = claim_drops.in(n.provenance);
  PyRef held, chain;
  At at;
  if (!part(claim, n.provenance, held, at) || !required_text(at, n.source_type, out.source_type) ||
      !required_text(at, n.source_id, out.source_id) || !optional_text(at, n.method, out.method, drops) ||
      !at.get(n.chain, chain))
    return false;
  out.chain = chain ? str_sequence(chain.get(), drops, n.chain) : std::vector<std::string>{};
  if (!optional_text(at, n.model_version, out.model_version, drops) ||
      !optional_text(at, n.organization, out.organization, drops) ||
      !optional_text(at, n.project, out.project, drops) || !optional_text(at, n.agent_id, out.agent_id, drops) ||
      !optional_text(at, n.source_version, out.source_version, drops))
    return false;
  out.labels = lenient_str_dict(at.lenient(n.labels).get(), drops, n.labels);
  return true;
}

// None, or the payload's schema_ref and data. The data goes through
// json.dumps, whose own exceptions pass (named by path in a mapping); a
// mapping's `data_json` is already that text. No data at all is JSON null.
template <class At>
bool read_payload(const At& claim, std::optional<Payload>& out) {
  const Names& n = names();
  out.reset();
  PyRef held, data, data_json;
  if (!claim.get(n.payload, held)) return false;
  if (!held || held.get() == Py_None) return true;
  At at;
  Payload p;
  if (!claim.open(n.payload, held.get(), "a mapping or None", at) || !text_if_given(at, n.schema_ref, p.schema_ref) ||
      !at.get(n.data, data))
    return false;
  if constexpr (At::kMapping) {
    if (!at.get(n.data_json, data_json)) return false;
    if (data && data_json) {
      PyErr_SetString(PyExc_ValueError, "payload: give either 'data' or 'data_json', not both");
      return false;
    }
  }
  std::string text = "null";
  if (data && !value_to_json_text(data.get(), text)) {
    at.name_error(n.data);
    return false;
  }
  if (data_json && !utf8_of(data_json.get(), text)) {
    at.name_error(n.data_json);
    return false;
  }
  if (!payload_data_from_text(text, p.data)) return false;
  out = std::move(p);
  return true;
}

// The status object's `value`, the strict name; a mapping may give the name
// itself, or leave the status out (active).
template <class At>
bool read_status(const At& claim, ClaimStatus& out) {
  const Names& n = names();
  PyRef held;
  if (!claim.get(n.status, held)) return false;
  out = ClaimStatus::Active;
  if (!held) return true;
  std::string name;
  if (At::kMapping && PyUnicode_Check(held.get())) {
    if (!utf8_of(held.get(), name)) return false;
  } else {
    At at;
    if (!claim.open(n.status, held.get(), "a status name or a mapping", at) || !required_text(at, n.value, name))
      return false;
  }
  auto parsed = zorlet_core::types::parse_status(name);
  if (!parsed) {
    PyErr_Format(PyExc_ValueError, "invalid claim status: %s", parsed.error().c_str());
    return false;
  }
  out = *parsed;
  return true;
}

template <class At>
bool read_confidence(const At& claim, double& out) {
  PyRef v;
  if (!claim.need(names().confidence, v)) return false;
  if (confidence_of(v.get(), out)) return true;
  if (!PyBool_Check(v.get())) claim.name_error(names().confidence);  // the bool message names it already
  return false;
}

template <class At>
bool read_timestamp(const At& claim, int64_t& out) {
  PyRef v;
  if (!claim.need(names().timestamp, v)) return false;
  long long x = PyLong_AsLongLong(v.get());
  if (x == -1 && PyErr_Occurred()) {
    claim.name_error(names().timestamp);
    return false;
  }
  out = x;
  return true;
}

template <class At>
bool read_claim(const At& top, Claim& out, zorlet_store::Listing* altered) {
  const Names& n = names();
  Claim c;
  const Drops drops{altered, &c.claim_id};
  if (!required_text(top, n.claim_id, c.claim_id) || !required_text(top, n.content_id, c.content_id) ||
      !read_confidence(top, c.confidence) || !read_timestamp(top, c.timestamp) ||
      !read_entity(top, n.subject, c.subject, drops) || !read_predicate(top, c.predicate) ||
      !read_entity(top, n.object, c.object, drops) || !read_provenance(top, c.provenance, drops) ||
      !read_payload(top, c.payload) || !read_status(top, c.status))
    return false;
  lenient_namespace(top.lenient(n.namespace_).get(), c.ns, drops);
  c.expires_at = lenient_expiry(top.lenient(n.expires_at).get(), drops, n.expires_at);
  out = std::move(c);
  return true;
}

}  // namespace

bool claim_from_object(PyObject* obj, Claim& out, zorlet_store::Listing* altered) {
  if (is_mapping_value(obj)) return read_claim(Keys{obj}, out, altered);
  return read_claim(Attributes{obj}, out, altered);
}

bool confidence_of(PyObject* value, double& out) {
  if (PyBool_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "confidence: expected float, got bool");
    return false;
  }
  out = PyFloat_AsDouble(value);
  return !(out == -1.0 && PyErr_Occurred());
}

bool claim_values_kept(const Claim& claim) {
  auto problem = zorlet_core::claim_rules::claim_value_problem(claim);
  if (problem) PyErr_SetString(PyExc_ValueError, problem->c_str());
  return !problem;
}

bool str_dict(PyObject* dict, StringMap& out) {
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    std::string key, value;
    if (!utf8_of(k, key) || !utf8_of(v, value)) return false;
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return true;
}

bool value_to_json_text(PyObject* value, std::string& out) {
  static PyObject* dumps = nullptr;  // json.dumps, imported on first use and kept
  if (!dumps) {
    PyRef json(PyImport_ImportModule("json"));
    if (!json) return false;
    dumps = PyObject_GetAttrString(json.get(), "dumps");
    if (!dumps) return false;
  }
  PyRef text(PyObject_CallOneArg(dumps, value));
  if (!text) return false;
  if (!PyUnicode_Check(text.get())) {
    PyErr_Format(PyExc_TypeError, "json.dumps returned %s, not str", Py_TYPE(text.get())->tp_name);
    return false;
  }
  return utf8_of(text.get(), out);
}

}  // namespace zorlet_py
