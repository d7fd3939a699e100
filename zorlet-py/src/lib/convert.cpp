// Claims and entities out to Python: the claim dict and the entity dict.
//
// Every claim dict is built from a `ClaimView`, with its keys interned once
// per process (names.h) and the texts that repeat across the claims of one
// call shared (TextCache), so the per-claim cost is lookups and the values
// themselves. Claims coming in are read by claim_reader.cpp.
#include "convert.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "args.h"
#include "names.h"
#include "py_ref.h"
#include "to_py.h"

namespace zorlet_py {

using zorlet_core::types::Claim;
using zorlet_core::types::ClaimStatus;
using zorlet_core::types::EntitySummary;
using zorlet_store::backend::ClaimBatch;
using zorlet_store::backend::ClaimView;
using zorlet_store::backend::EntityRefView;
using zorlet_store::backend::TextListView;
using zorlet_store::backend::TextMapView;

// The str objects of one conversion call. The texts that repeat from claim
// to claim (entity ids, types and names, predicate ids, source fields,
// namespaces) become a Python str once and are shared by every dict that
// shows them; str is immutable, so sharing is invisible to the caller.
//
// Direct-mapped: a slot holds the last text hashed to it, and a collision
// simply replaces it, so a lookup is one hash, one compare and no
// allocation. The texts are views into the claims being converted, which
// outlive the cache.
//
// The slot is chosen by a deliberately cheap key: the length and the first
// and last eight bytes of the text. A full hash of every text costs about
// what a hit saves; this key separates the texts that repeat (ids that
// differ in their tails, short type and source names) and a miss only costs
// a fresh str.
//
// The table is sized for the claims of the call, from 16 slots for one claim
// to 512 for a list: it is cleared on creation and every slot released at
// the end, which for a single claim would cost more than the claim itself.
class TextCache {
 public:
  explicit TextCache(size_t claims)
      : slots_(std::bit_ceil(std::clamp<size_t>(claims * 8, kFewestSlots, kMostSlots))),
        slot_(std::make_unique<Slot[]>(slots_)) {}
  TextCache(const TextCache&) = delete;
  TextCache& operator=(const TextCache&) = delete;
  ~TextCache() {
    for (size_t i = 0; i < slots_; ++i) Py_XDECREF(slot_[i].obj);
  }

  // A new reference to the str of `text`, or nullptr with an error set.
  PyObject* get(std::string_view text) {
    if (text.size() > kLongest) return str_of(text);
    const size_t h = cheap_key(text);
    Slot& s = slot_[h & (slots_ - 1)];
    if (s.obj && s.hash == h && s.text == text) return Py_NewRef(s.obj);
    PyObject* o = str_of(text);
    if (!o) return nullptr;
    Py_XSETREF(s.obj, Py_NewRef(o));
    s.hash = h;
    s.text = text;
    return o;
  }
  PyObject* get_opt(const zorlet_store::backend::OptTextView& text) {
    return text ? get(*text) : Py_NewRef(Py_None);
  }

 private:
  static size_t cheap_key(std::string_view t) {
    const size_t n = t.size();
    uint64_t head = 0, tail = 0;
    if (n >= 8) {
      std::memcpy(&head, t.data(), 8);
      std::memcpy(&tail, t.data() + n - 8, 8);
    } else if (n > 0) {
      std::memcpy(&head, t.data(), n);
    }
    uint64_t h = (head ^ std::rotl(tail, 31) ^ n) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
  // Long texts are rarely shared and would cost a long compare.
  static constexpr size_t kLongest = 256;
  static constexpr size_t kFewestSlots = 16;
  static constexpr size_t kMostSlots = 512;
  struct Slot {
    size_t hash = 0;
    std::string_view text;
    PyObject* obj = nullptr;
  };
  size_t slots_;
  std::unique_ptr<Slot[]> slot_;
};

namespace {

// ---- Building dicts ----

// One kind of dict: its key count and, where it is needed, its keys in order
// with None for every value.
//
// A dict grown key by key from empty is rebuilt twice on the way to twelve
// entries, so every dict here starts at its final size. Up to 3.12 the
// presized constructor is exported and is the fastest way there. It is
// private API and may go, so newer versions take the public route: the
// first dict of a kind that builds completely leaves its keys behind, and
// later dicts start as a copy of those, which CPython makes by copying the
// key table at its final size. Measured on `claims_for` over 50000 claims,
// the copy costs about 4% more CPU time than the presized constructor.
struct DictShape {
  Py_ssize_t size;
  PyObject* keys_with_none = nullptr;  // kept for the life of the process
};

#if PY_VERSION_HEX < 0x030D0000
#define ZORLET_PRESIZED_DICTS 1
#endif

// Owns a dict under construction; every setter steals the value it is given
// and fails when that value could not be built. The keys are set in the same
// order for every dict of one shape.
class DictBuilder {
 public:
  explicit DictBuilder(DictShape& shape) : shape_(shape), d_(start(shape)) {}
  bool set(PyObject* key, PyObject* value) {
    if (!d_ || !value) {
      Py_XDECREF(value);
      ok_ = false;
      return false;
    }
    if (PyDict_SetItem(d_.get(), key, value) < 0) ok_ = false;
    Py_DECREF(value);
    return ok_;
  }
  PyObject* release() {
    if (!ok_ || !d_) return nullptr;
#ifndef ZORLET_PRESIZED_DICTS
    if (!shape_.keys_with_none) remember_shape();
#endif
    return d_.release();
  }

 private:
  static PyObject* start(const DictShape& shape) {
#ifdef ZORLET_PRESIZED_DICTS
    return _PyDict_NewPresized(shape.size);
#else
    return shape.keys_with_none ? PyDict_Copy(shape.keys_with_none) : PyDict_New();
#endif
  }

  [[maybe_unused]] void remember_shape() {
    PyObject* keys = PyDict_New();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (keys && PyDict_Next(d_.get(), &pos, &key, &value)) {
      if (PyDict_SetItem(keys, key, Py_None) < 0) Py_CLEAR(keys);
    }
    if (!keys) PyErr_Clear();  // no shape yet: the next dict tries again
    shape_.keys_with_none = keys;
  }

  DictShape& shape_;
  PyRef d_;
  bool ok_ = true;
};

// str -> str maps (external ids, labels): usually empty.
PyObject* text_dict(const TextMapView& m, TextCache& texts) {
  PyRef dict(PyDict_New());
  if (!dict || m.empty()) return dict.release();
  bool ok = true;
  m.for_each([&](std::string_view key, std::string_view value) {
    if (!ok) return;
    PyRef k(texts.get(key));
    PyRef v(texts.get(value));
    ok = k && v && PyDict_SetItem(dict.get(), k.get(), v.get()) == 0;
  });
  return ok ? dict.release() : nullptr;
}

PyObject* text_list(const TextListView& items, TextCache& texts) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  bool ok = true;
  items.for_each([&](std::string_view item) {
    if (!ok) return;
    PyObject* o = texts.get(item);
    if (!o) {
      ok = false;
      return;
    }
    PyList_SET_ITEM(list.get(), i++, o);
  });
  return ok ? list.release() : nullptr;
}

// The status names, made once per process like the dict keys.
PyObject* status_str(ClaimStatus status) {
  static PyObject* made[8] = {};
  const auto i = static_cast<size_t>(status);
  if (i >= std::size(made)) return str_of(zorlet_core::types::status_name(status));
  if (!made[i]) made[i] = intern(std::string(zorlet_core::types::status_name(status)).c_str());
  return Py_NewRef(made[i]);
}

PyObject* entity_ref_dict(const EntityRefView& e, TextCache& texts) {
  const Names& n = names();
  static DictShape shape{4};
  DictBuilder d(shape);
  d.set(n.id, texts.get(e.id)) && d.set(n.entity_type, texts.get(e.entity_type)) &&
      d.set(n.display_name, texts.get(e.display_name)) && d.set(n.external_ids, text_dict(e.external_ids, texts));
  return d.release();
}

PyObject* predicate_dict(const ClaimView& c, TextCache& texts) {
  const Names& n = names();
  static DictShape shape{2};
  DictBuilder d(shape);
  d.set(n.id, texts.get(c.predicate_id)) && d.set(n.predicate_type, texts.get(c.predicate_type));
  return d.release();
}

PyObject* provenance_dict(const ClaimView& c, TextCache& texts) {
  const Names& n = names();
  static DictShape shape{10};
  DictBuilder d(shape);
  d.set(n.source_type, texts.get(c.source_type)) && d.set(n.source_id, texts.get(c.source_id)) &&
      d.set(n.method, texts.get_opt(c.method)) && d.set(n.chain, text_list(c.chain, texts)) &&
      d.set(n.model_version, texts.get_opt(c.model_version)) && d.set(n.organization, texts.get_opt(c.organization)) &&
      d.set(n.project, texts.get_opt(c.project)) && d.set(n.agent_id, texts.get_opt(c.agent_id)) &&
      d.set(n.source_version, texts.get_opt(c.source_version)) && d.set(n.labels, text_dict(c.labels, texts));
  return d.release();
}

// The payload data is already the compact text of the stored data.
PyObject* payload_dict(const ClaimView& c, TextCache& texts) {
  if (!c.has_payload) return Py_NewRef(Py_None);
  const Names& n = names();
  static DictShape shape{2};
  DictBuilder d(shape);
  d.set(n.schema_ref, texts.get(c.schema_ref)) && d.set(n.data_json, str_of(c.data_json));
  return d.release();
}

// The claim dict with the texts of `texts`. The claim ids are unique to
// their claim and skip the cache.
PyObject* claim_dict(const ClaimView& c, TextCache& texts) {
  const Names& n = names();
  static DictShape shape{12};
  DictBuilder d(shape);
  d.set(n.claim_id, str_of(c.claim_id)) && d.set(n.content_id, str_of(c.content_id)) &&
      d.set(n.subject, entity_ref_dict(c.subject, texts)) && d.set(n.predicate, predicate_dict(c, texts)) &&
      d.set(n.object, entity_ref_dict(c.object, texts)) && d.set(n.confidence, PyFloat_FromDouble(c.confidence)) &&
      d.set(n.provenance, provenance_dict(c, texts)) && d.set(n.payload, payload_dict(c, texts)) &&
      d.set(n.timestamp, PyLong_FromLongLong(c.timestamp)) && d.set(n.status, status_str(c.status)) &&
      d.set(n.namespace_, texts.get(c.ns)) && d.set(n.expires_at, PyLong_FromLongLong(c.expires_at));
  return d.release();
}

// The view of an owned claim, its payload text made into `payload_text`;
// false with ValueError set when the payload cannot be written.
bool owned_view(const Claim& c, std::string& payload_text, ClaimView& out) {
  try {
    out = zorlet_store::backend::view_of(c, &payload_text);
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_ValueError, "payload serialization error: %s", e.what());
    return false;
  }
  return true;
}

}  // namespace

PyObject* claim_to_dict(const Claim& c) {
  TextCache texts(1);
  std::string payload_text;
  ClaimView view;
  if (!owned_view(c, payload_text, view)) return nullptr;
  return claim_dict(view, texts);
}

PyObject* claims_to_list(const std::vector<Claim>& claims) {
  GcPause pause;
  TextCache texts(claims.size());  // released after the list, whose dicts hold their own references
  PyRef list(PyList_New(static_cast<Py_ssize_t>(claims.size())));
  if (!list) return nullptr;
  std::string payload_text;
  ClaimView view;
  for (size_t i = 0; i < claims.size(); ++i) {
    if (!owned_view(claims[i], payload_text, view)) return nullptr;
    PyObject* d = claim_dict(view, texts);
    if (!d) return nullptr;  // the partial list goes with `list`
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d);
  }
  return list.release();
}

PyObject* claim_or_none(const ClaimBatch& batch) {
  if (batch.empty()) return Py_NewRef(Py_None);
  TextCache texts(1);
  return claim_dict(batch[0], texts);
}

PyObject* claims_to_list(const ClaimBatch& batch) {
  GcPause pause;
  TextCache texts(batch.size());
  PyRef list(PyList_New(static_cast<Py_ssize_t>(batch.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < batch.size(); ++i) {
    PyObject* d = claim_dict(batch[i], texts);
    if (!d) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d);
  }
  return list.release();
}

PyObject* claims_with_depth_to_list(const ClaimBatch& batch) {
  GcPause pause;
  TextCache texts(batch.size());
  PyRef list(PyList_New(static_cast<Py_ssize_t>(batch.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < batch.size(); ++i) {
    PyObject* item = tuple_of(claim_dict(batch[i], texts), py_u64(batch.depth(i)));
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* entity_to_dict(const EntitySummary& e) {
  const Names& n = names();
  static DictShape shape{5};
  DictBuilder d(shape);
  d.set(n.id, str_of(e.id)) && d.set(n.name, str_of(e.name)) && d.set(n.entity_type, str_of(e.entity_type)) &&
      d.set(n.external_ids, dict_of(e.external_ids)) && d.set(n.claim_count, py_u64(e.claim_count));
  return d.release();
}

PyObject* entities_to_list(const std::vector<EntitySummary>& entities) {
  GcPause pause;
  PyRef list(PyList_New(static_cast<Py_ssize_t>(entities.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < entities.size(); ++i) {
    PyObject* d = entity_to_dict(entities[i]);
    if (!d) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d);
  }
  return list.release();
}

}  // namespace zorlet_py
