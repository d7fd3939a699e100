// The registry: namespace vocabularies, predicate constraints and payload
// schemas, stored as metadata and given back as Python values.
#include <map>

#include "convert.h"
#include "methods.h"
#include "zorlet_core/json.h"

namespace zorlet_py {

using zorlet_store::metadata::Vocabulary;

// A vocabulary given as {str: [str, ...]}, read under the access word (a dict
// subclass may run Python code); anything that does not convert gives an
// empty map, without an error.
struct VocabularyArg {
  PyObject* obj = nullptr;
  Vocabulary vocabulary;
};
template <>
struct Arg<VocabularyArg> {
  static bool convert(PyObject* o, const char*, VocabularyArg& out) {
    out.obj = o;
    return true;
  }
  static bool late(VocabularyArg& v, const char* name) {
    std::map<std::string, std::vector<std::string>> map;
    if (PyDict_Check(v.obj)) {
      Py_ssize_t pos = 0;
      PyObject *key, *value;
      while (PyDict_Next(v.obj, &pos, &key, &value)) {
        std::string k;
        std::vector<std::string> items;
        if (!PyUnicode_Check(key) || !utf8_of(key, k) || !conv::text_list(value, name, items)) {
          PyErr_Clear();
          map.clear();
          break;
        }
        map.insert_or_assign(std::move(k), std::move(items));
      }
    }
    auto take = [&](const char* part, std::vector<std::string>& into) {
      if (auto it = map.find(part); it != map.end()) into = std::move(it->second);
    };
    take("entity_types", v.vocabulary.entity_types);
    take("predicate_types", v.vocabulary.predicate_types);
    take("source_types", v.vocabulary.source_types);
    return true;
  }
};

// Any JSON-able value: json.dumps, then the store's JSON reader, under the
// access word; the reader's message alone on failure (NaN and the
// infinities, which json.dumps writes but JSON does not allow).
struct JsonArg {
  PyObject* obj = nullptr;
  zorlet_core::json::Json value;
};
template <>
struct Arg<JsonArg> {
  static bool convert(PyObject* o, const char*, JsonArg& out) {
    out.obj = o;
    return true;
  }
  static bool late(JsonArg& v, const char*) {
    std::string text;
    if (!value_to_json_text(v.obj, text)) return false;
    auto parsed = zorlet_core::json::parse(text);
    if (!parsed) {
      PyErr_SetString(PyExc_ValueError, parsed.error().c_str());
      return false;
    }
    v.value = std::move(*parsed);
    return true;
  }
};

template <>
struct ToPy<Vocabulary> {
  static PyObject* make(const Vocabulary& v) {
    PyRef entry(PyDict_New());
    if (!entry) return nullptr;
    const std::pair<const char*, const std::vector<std::string>*> parts[] = {
        {"entity_types", &v.entity_types},
        {"predicate_types", &v.predicate_types},
        {"source_types", &v.source_types},
    };
    for (const auto& [name, list] : parts) {
      PyRef items(ToPy<std::vector<std::string>>::make(*list));
      if (!items || PyDict_SetItemString(entry.get(), name, items.get()) != 0) return nullptr;
    }
    return entry.release();
  }
};

namespace {

void register_vocabulary(NativeStore& s, const std::string& ns, VocabularyArg& vocab) {
  s.register_vocabulary(ns, std::move(vocab.vocabulary));
}

void register_predicate(NativeStore& s, const std::string& predicate_id, const JsonArg& constraints) {
  s.register_predicate(predicate_id, constraints.value);
}

void register_payload_schema(NativeStore& s, const std::string& schema_id, const JsonArg& schema) {
  s.register_payload_schema(schema_id, schema.value);
}

std::map<std::string, Vocabulary> get_registered_vocabularies(NativeStore& s) {
  return s.get_registered_vocabularies();
}

// {id: json.loads(stored text)}; a fresh object per call.
PyObject* documents_dict(const std::map<std::string, std::string>& docs) {
  PyRef json(PyImport_ImportModule("json"));
  if (!json) return nullptr;
  PyRef loads(PyObject_GetAttrString(json.get(), "loads"));
  if (!loads) return nullptr;
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [id, text] : docs) {
    // Stored documents are compact JSON text already; writing them again
    // would give the same text.
    PyRef arg(str_of(text));
    if (!arg) return nullptr;
    PyRef value(PyObject_CallOneArg(loads.get(), arg.get()));
    PyRef key(str_of(id));
    if (!value || !key || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return nullptr;
  }
  return dict.release();
}

PyObject* get_predicate_constraints(NativeStore& s) { return documents_dict(s.get_predicate_constraints()); }

PyObject* get_payload_schemas(NativeStore& s) { return documents_dict(s.get_payload_schemas()); }


}  // namespace

extern const MethodDef kRegistryMethods[] = {
    method<&register_vocabulary>("register_vocabulary", {{"namespace"}, {"vocab"}}, kWrite, "Register a vocabulary for a namespace; kept in the registry, written at close. Returns None."),
    method<&register_predicate>("register_predicate", {{"predicate_id"}, {"constraints"}}, kWrite, "Register constraints (a JSON-encodable value) for a predicate id. Returns None."),
    method<&register_payload_schema>("register_payload_schema", {{"schema_id"}, {"schema"}}, kWrite, "Register a payload schema (a JSON-encodable value) under its id. Returns None."),
    method<&get_registered_vocabularies>("get_registered_vocabularies", kRead, "The registered vocabularies, by namespace."),
    method<&get_predicate_constraints>("get_predicate_constraints", kRead, "The registered predicate constraints as {predicate_id: JSON text}."),
    method<&get_payload_schemas>("get_payload_schemas", kRead, "The registered payload schemas as {schema_id: JSON text}."),
    end_of_methods(),
};

}  // namespace zorlet_py
