// The lenient fields of a claim given to the store: a failed conversion
// never fails the claim, it gives the field's empty value. A value given
// there (anything but a missing field or None) that is not kept as given is
// noted, with the claim id, the field's path and what became of it, for the
// call's write report: a namespace, label, chain entry or external id with a
// lone surrogate, a value of another type, an expiry outside 64 bits.
//
// Each conversion takes the field's value (nullptr when the field is
// missing), the notes of the claim being read and the field's interned name.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "write_report.h"
#include "zorlet_core/types.h"

namespace zorlet_py {

// Where the reader notes a given value it did not keep: the call's listing
// (none while a batch is only checked ahead of its write), the claim's id
// (read first) and the nested part being read (none at the top). The note is
// "{part}.{field}: {what}"; `what()` runs only for the claims named.
struct Drops {
  zorlet_store::Listing* listing = nullptr;
  const std::string* claim_id = nullptr;
  PyObject* part = nullptr;  // an interned name: "subject", "provenance"

  Drops in(PyObject* part_name) const { return {listing, claim_id, part_name}; }
  template <class What>
  void note(PyObject* field, What&& what) const {
    if (!listing) return;
    listing->add(*claim_id, [&] {
      std::string path = part ? std::string(PyUnicode_AsUTF8(part)) + "." : std::string();
      return path + PyUnicode_AsUTF8(field) + ": " + what();
    });
  }
};

// The name of a value's type, as the notes show it ("int").
inline std::string type_of(PyObject* v) { return Py_TYPE(v)->tp_name; }

// A sequence of str, all or nothing; anything else is the empty list.
std::vector<std::string> str_sequence(PyObject* v, const Drops& drops, PyObject* field);
// A dict whose keys and values are all str, all or nothing; anything else is
// the empty map.
zorlet_core::types::StringMap lenient_str_dict(PyObject* v, const Drops& drops, PyObject* field);
// Expiry: an int as is; None, another type or an int out of range is 0.
int64_t lenient_expiry(PyObject* value, const Drops& drops, PyObject* field);
// None -> empty; a dict of str -> str as is; other dicts entry by entry with
// str() of the values (entries that fail are skipped); anything else ->
// empty. False with an internal fault set when the dict changes under the
// walk.
bool lenient_text_map(PyObject* obj, zorlet_core::types::StringMap& out, const Drops& drops, PyObject* field);
// The namespace: a str as is; None, no field or anything else "".
void lenient_namespace(PyObject* ns, std::string& out, const Drops& drops);

}  // namespace zorlet_py
