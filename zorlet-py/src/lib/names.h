// The interned names of the claim and entity fields, used as attribute
// names when a claim object is read and as dict keys when a claim dict is
// read or built. Interning them once per process makes a lookup in an exact
// dict a pointer compare first, and costs no string building per claim.
#pragma once

#include <Python.h>

namespace zorlet_py {

struct Names {
  PyObject *claim_id, *content_id, *confidence, *timestamp, *subject, *predicate, *object, *provenance, *payload,
      *status, *value, *namespace_, *expires_at;
  PyObject *id, *entity_type, *display_name, *external_ids, *predicate_type;
  PyObject *source_type, *source_id, *method, *chain, *model_version, *organization, *project, *agent_id,
      *source_version, *labels;
  PyObject *schema_ref, *data, *data_json;
  PyObject *name, *claim_count;
};

// A str made once and kept for the life of the process.
inline PyObject* intern(const char* s) {
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) Py_FatalError("zorlet_native: cannot intern a name");
  return o;
}

inline const Names& names() {
  static const Names n = {
      intern("claim_id"),      intern("content_id"),     intern("confidence"),     intern("timestamp"),
      intern("subject"),       intern("predicate"),      intern("object"),         intern("provenance"),
      intern("payload"),       intern("status"),         intern("value"),          intern("namespace"),
      intern("expires_at"),    intern("id"),             intern("entity_type"),    intern("display_name"),
      intern("external_ids"),  intern("predicate_type"), intern("source_type"),    intern("source_id"),
      intern("method"),        intern("chain"),          intern("model_version"),  intern("organization"),
      intern("project"),       intern("agent_id"),       intern("source_version"), intern("labels"),
      intern("schema_ref"),    intern("data"),           intern("data_json"),      intern("name"),
      intern("claim_count"),
  };
  return n;
}

}  // namespace zorlet_py
