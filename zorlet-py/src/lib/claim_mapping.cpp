// Claims given as mappings: the dict a lookup returns is a claim that can be
// inserted again.
//
// The mapping has the keys and nested shapes of the returned claim dict and is
// read as mappings all the way down (an object in place of a nested mapping is
// a wrong type). Against the attribute reader in convert.cpp it differs in
// three ways only:
//   - every key may be missing except the nine that identify a claim
//     (claim_id, content_id, subject.id, predicate.id, object.id, confidence,
//     provenance.source_type, provenance.source_id, timestamp); a missing key
//     takes the claim's default: empty text, empty list or map, absent, no
//     payload, status "active", expiry 0;
//   - `status` may be the status name itself, or a mapping with `value`;
//   - `payload` carries `data` (any JSON-encodable value) or `data_json` (its
//     compact text, as lookups return it), not both.
// Present values convert by the attribute reader's rules, lenient fields
// included, so one claim reads the same whichever way it is given. Errors
// have the attribute reader's types: a missing required key, or a value
// where a mapping belongs, is AttributeError (an object without the
// attribute); a wrong value type is TypeError (or OverflowError). Their
// messages name the full key path ("provenance.source_id"), because a nested
// dict has no name of its own.
#include <string>
#include <string_view>

#include "args.h"
#include "convert.h"
#include "py_ref.h"
#include "zorlet_core/json.h"

namespace zorlet_py {

using zorlet_core::types::Claim;
using zorlet_core::types::EntityRef;
using zorlet_core::types::Payload;
using zorlet_core::types::Provenance;

namespace {

PyObject* intern(const char* s) {
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) Py_FatalError("zorlet_native: cannot intern a key");
  return o;  // kept for the life of the process
}

// Interned keys, so a lookup in an exact dict compares pointers first.
struct Keys {
  PyObject *claim_id = intern("claim_id"), *content_id = intern("content_id"), *subject = intern("subject"),
           *predicate = intern("predicate"), *object = intern("object"), *confidence = intern("confidence"),
           *provenance = intern("provenance"), *payload = intern("payload"), *timestamp = intern("timestamp"),
           *status = intern("status"), *namespace_ = intern("namespace"), *expires_at = intern("expires_at");
  PyObject *id = intern("id"), *entity_type = intern("entity_type"), *display_name = intern("display_name"),
           *external_ids = intern("external_ids"), *predicate_type = intern("predicate_type");
  PyObject *source_type = intern("source_type"), *source_id = intern("source_id"), *method = intern("method"),
           *chain = intern("chain"), *model_version = intern("model_version"),
           *organization = intern("organization"), *project = intern("project"), *agent_id = intern("agent_id"),
           *source_version = intern("source_version"), *labels = intern("labels");
  PyObject *schema_ref = intern("schema_ref"), *data = intern("data"), *data_json = intern("data_json"),
           *value = intern("value");
};

const Keys& keys() {
  static const Keys k;
  return k;
}

// One level of the claim: the mapping and its key path ("" at the top), so
// every message can name the full path of the key it concerns.
struct Level {
  PyObject* mapping;
  std::string_view path;

  std::string path_of(PyObject* key) const {
    std::string out(path);
    if (!out.empty()) out += '.';
    out += PyUnicode_AsUTF8(key);  // an interned ASCII key: cannot fail
    return out;
  }

  // The value under `key`, or an empty reference when the key is absent.
  // false with the error set when the lookup itself fails.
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

  // A required key: missing is AttributeError naming its path.
  bool need(PyObject* key, PyRef& out) const {
    if (!get(key, out)) return false;
    if (out) return true;
    PyErr_Format(PyExc_AttributeError, "missing required key '%s'", path_of(key).c_str());
    return false;
  }
};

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

// The nested mapping under `key`; an optional key that is absent leaves `out` empty.
bool nested(const Level& at, PyObject* key, bool required, PyRef& out) {
  if (!(required ? at.need(key, out) : at.get(key, out))) return false;
  if (!out || is_mapping_value(out.get())) return true;
  PyErr_Format(PyExc_AttributeError, "%s: expected a mapping, got %s", at.path_of(key).c_str(),
               Py_TYPE(out.get())->tp_name);
  return false;
}

bool required_text(const Level& at, PyObject* key, std::string& out) {
  PyRef v;
  if (!at.need(key, v)) return false;
  if (utf8_of(v.get(), out)) return true;
  name_path(at.path_of(key));
  return false;
}

// Text whose key may be missing (`out` keeps its default) but, when given,
// must be a str.
bool text_if_given(const Level& at, PyObject* key, std::string& out) {
  PyRef v;
  if (!at.get(key, v)) return false;
  if (!v || utf8_of(v.get(), out)) return true;
  name_path(at.path_of(key));
  return false;
}

// Lenient text: a str gives its text, anything else (or no key) `fallback`.
bool text_or(const Level& at, PyObject* key, std::string& out, std::string_view fallback) {
  PyRef v;
  if (!at.get(key, v)) return false;
  if (v && PyUnicode_Check(v.get())) return utf8_of(v.get(), out);
  out.assign(fallback);
  return true;
}

// Optional text: a str gives its text, anything else (or no key) is absent.
bool optional_text(const Level& at, PyObject* key, std::optional<std::string>& out) {
  out.reset();
  PyRef v;
  if (!at.get(key, v)) return false;
  if (!v || !PyUnicode_Check(v.get())) return true;
  return utf8_of(v.get(), out.emplace());
}

bool read_entity(const Level& claim, PyObject* key, EntityRef& out) {
  const Keys& k = keys();
  PyRef m;
  if (!nested(claim, key, true, m)) return false;
  const std::string path = claim.path_of(key);
  const Level at{m.get(), path};
  if (!required_text(at, k.id, out.id) || !text_if_given(at, k.entity_type, out.entity_type) ||
      !text_or(at, k.display_name, out.display_name, ""))
    return false;
  PyRef ext;
  if (!at.get(k.external_ids, ext)) return false;
  out.external_ids.clear();
  return !ext || lenient_text_map(ext.get(), out.external_ids);
}

bool read_predicate(const Level& claim, Claim& out) {
  const Keys& k = keys();
  PyRef m;
  if (!nested(claim, k.predicate, true, m)) return false;
  const Level at{m.get(), "predicate"};
  return required_text(at, k.id, out.predicate.id) &&
         text_if_given(at, k.predicate_type, out.predicate.predicate_type);
}

bool read_provenance(const Level& claim, Provenance& out) {
  const Keys& k = keys();
  PyRef m;
  if (!nested(claim, k.provenance, true, m)) return false;
  const Level at{m.get(), "provenance"};
  if (!required_text(at, k.source_type, out.source_type) || !required_text(at, k.source_id, out.source_id) ||
      !optional_text(at, k.method, out.method))
    return false;
  PyRef chain;
  if (!at.get(k.chain, chain)) return false;
  out.chain = chain ? str_sequence(chain.get()) : std::vector<std::string>{};
  if (!optional_text(at, k.model_version, out.model_version) ||
      !optional_text(at, k.organization, out.organization) || !optional_text(at, k.project, out.project) ||
      !optional_text(at, k.agent_id, out.agent_id) || !optional_text(at, k.source_version, out.source_version))
    return false;
  PyRef labels;
  if (!at.get(k.labels, labels)) return false;
  out.labels = lenient_str_dict(labels.get());
  return true;
}

// `data` goes through json.dumps as on the attribute path; `data_json` is
// already that text. Neither key gives JSON null.
bool read_payload(const Level& claim, std::optional<Payload>& out) {
  const Keys& k = keys();
  out.reset();
  PyRef m;
  if (!claim.get(k.payload, m)) return false;
  if (!m || m.get() == Py_None) return true;
  if (!is_mapping_value(m.get())) {
    PyErr_Format(PyExc_AttributeError, "payload: expected a mapping or None, got %s", Py_TYPE(m.get())->tp_name);
    return false;
  }
  const Level at{m.get(), "payload"};
  Payload p;
  PyRef data, data_json;
  if (!text_or(at, k.schema_ref, p.schema_ref, "") || !at.get(k.data, data) || !at.get(k.data_json, data_json))
    return false;
  if (data && data_json) {
    PyErr_SetString(PyExc_ValueError, "payload: give either 'data' or 'data_json', not both");
    return false;
  }
  std::string text = "null";
  if (data && !value_to_json_text(data.get(), text)) {
    name_path("payload.data");
    return false;
  }
  if (data_json && !utf8_of(data_json.get(), text)) {
    name_path("payload.data_json");
    return false;
  }
  if (!payload_data_from_text(text, p.data)) return false;
  out = std::move(p);
  return true;
}

bool read_status(const Level& claim, zorlet_core::types::ClaimStatus& out) {
  const Keys& k = keys();
  PyRef v;
  if (!claim.get(k.status, v)) return false;
  if (!v) {
    out = zorlet_core::types::ClaimStatus::Active;
    return true;
  }
  std::string name;
  if (PyUnicode_Check(v.get())) {
    if (!utf8_of(v.get(), name)) return false;
  } else if (is_mapping_value(v.get())) {
    if (!required_text(Level{v.get(), "status"}, k.value, name)) return false;
  } else {
    PyErr_Format(PyExc_AttributeError, "status: expected a status name or a mapping, got %s",
                 Py_TYPE(v.get())->tp_name);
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

bool read_confidence(const Level& claim, double& out) {
  PyRef v;
  if (!claim.need(keys().confidence, v)) return false;
  if (PyBool_Check(v.get())) return confidence_of(v.get(), out);
  out = PyFloat_AsDouble(v.get());
  if (out != -1.0 || !PyErr_Occurred()) return true;
  name_path("confidence");
  return false;
}

bool read_timestamp(const Level& claim, int64_t& out) {
  PyRef v;
  if (!claim.need(keys().timestamp, v)) return false;
  long long x = PyLong_AsLongLong(v.get());
  if (x == -1 && PyErr_Occurred()) {
    name_path("timestamp");
    return false;
  }
  out = x;
  return true;
}

}  // namespace

bool is_claim_mapping(PyObject* obj) { return is_mapping_value(obj); }

bool claim_from_mapping(PyObject* obj, Claim& out) {
  const Keys& k = keys();
  const Level top{obj, ""};
  Claim c;
  if (!required_text(top, k.claim_id, c.claim_id) || !required_text(top, k.content_id, c.content_id) ||
      !read_confidence(top, c.confidence) || !read_timestamp(top, c.timestamp) ||
      !read_entity(top, k.subject, c.subject) || !read_predicate(top, c) || !read_entity(top, k.object, c.object) ||
      !read_provenance(top, c.provenance) || !read_payload(top, c.payload) || !read_status(top, c.status) ||
      !text_or(top, k.namespace_, c.ns, ""))
    return false;

  PyRef exp;
  if (!top.get(k.expires_at, exp)) return false;
  c.expires_at = lenient_expiry(exp.get());  // as on the attribute path
  out = std::move(c);
  return true;
}

}  // namespace zorlet_py
