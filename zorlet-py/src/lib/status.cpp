// Status methods: retraction, status changes by name (single and batch),
// purge, alias reset, and the alias-group lookups.
//
// Every write here takes the instance exclusively and keeps the interpreter
// lock; a store failure is RuntimeError with the error's display text. The
// batch form refuses unknown status names itself, with ValueError, before
// the store is touched.
#include "methods.h"
#include "zorlet_core/normalization.h"

namespace zorlet_py {

namespace {

using zorlet_core::types::ClaimStatus;
using Updates = std::vector<std::pair<std::string, ClaimStatus>>;

// The names the batch form accepts, after full lower-casing: narrower than
// the single form's, which also takes verified, failed and disputed.
// A batch sets only the first four statuses, named as update_claim_status
// names them (the lenient match).
std::optional<ClaimStatus> batch_status(std::string_view lowered) {
  auto status = zorlet_core::types::parse_status(lowered, zorlet_core::types::StatusMatch::Lenient);
  if (!status || static_cast<uint8_t>(*status) > static_cast<uint8_t>(ClaimStatus::ProvenanceDegraded))
    return std::nullopt;
  return *status;
}

// One (claim id, status name) pair: a tuple of exactly two str.
bool read_update(PyObject* item, const char* name, std::pair<std::string, std::string>& out) {
  if (!PyTuple_Check(item)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected tuple, got %s", name, Py_TYPE(item)->tp_name);
    return false;
  }
  if (PyTuple_GET_SIZE(item) != 2) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", PyTuple_GET_SIZE(item));
    return false;
  }
  if (!utf8_of(PyTuple_GET_ITEM(item, 0), out.first) || !utf8_of(PyTuple_GET_ITEM(item, 1), out.second)) {
    prefix_type_error(name);
    return false;
  }
  return true;
}

// A sequence (not a str) of pairs, with every name translated; the first
// bad element or unknown name raises and nothing reaches the store.
bool status_updates(PyObject* o, const char* name, Updates& out) {
  if (PyUnicode_Check(o)) return arg_type_error(name, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence of tuples, got %s", name, Py_TYPE(o)->tp_name);
    return false;
  }
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    prefix_type_error(name);
    return false;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item(PySequence_GetItem(o, i));
    if (!item) {
      prefix_type_error(name);
      return false;
    }
    std::pair<std::string, std::string> pair;
    if (!read_update(item.get(), name, pair)) return false;
    pairs.push_back(std::move(pair));
  }
  out.reserve(pairs.size());
  for (auto& [claim_id, status_name] : pairs) {
    std::string lowered = zorlet_core::normalization::to_lower_full(status_name);
    auto status = batch_status(lowered);
    if (!status) {
      PyRef message(str_of("Unknown claim status: " + lowered));
      if (message) PyErr_SetObject(PyExc_ValueError, message.get());
      return false;
    }
    out.emplace_back(std::move(claim_id), *status);
  }
  return true;
}

}  // namespace

// (claim id, status) pairs, every name already translated.
struct StatusUpdates {
  Updates items;
};
template <>
struct Arg<StatusUpdates> {
  static bool convert(PyObject* o, const char* name, StatusUpdates& out) { return status_updates(o, name, out.items); }
};

namespace {

zorlet_core::errors::Result<bool> retract_claim(NativeStore& s, const std::string& claim_id) {
  return s.retract_claim(claim_id);
}

zorlet_core::errors::Result<std::vector<std::string>> retract_source(NativeStore& s, const std::string& source_id) {
  return s.retract_source(source_id);
}

zorlet_core::errors::Result<bool> update_claim_status(NativeStore& s, const std::string& claim_id,
                                                      const std::string& status) {
  return s.update_claim_status(claim_id, status);
}

zorlet_core::errors::Result<uint64_t> update_claim_status_batch(NativeStore& s, StatusUpdates& updates) {
  return s.update_claim_status_batch(std::move(updates.items));
}

zorlet_core::errors::Result<uint64_t> purge_source(NativeStore& s, const std::string& source_id) {
  return s.purge_source(source_id);
}

zorlet_core::errors::Result<void> clear_aliases(NativeStore& s) { return s.clear_aliases(); }

// `resolve` and `get_alias_group` shorten alias paths as they walk them, so
// they need the instance exclusively; the read-only forms share it.
std::string resolve(NativeStore& s, const std::string& entity_id) { return s.resolve(entity_id); }

std::string resolve_readonly(NativeStore& s, const std::string& entity_id) { return s.resolve_readonly(entity_id); }

zorlet_store::backend::StringSet get_alias_group(NativeStore& s, const std::string& entity_id) {
  return s.get_alias_group(entity_id);
}

zorlet_store::backend::StringSet get_alias_group_readonly(NativeStore& s, const std::string& entity_id) {
  return s.get_alias_group_readonly(entity_id);
}


}  // namespace

extern const MethodDef kStatusMethods[] = {
    method<&retract_claim>("retract_claim", {{"claim_id"}}, kWrite,
                           "Retract a claim by ID (set status to Tombstoned).\n"
                           "Returns True if the claim existed, False otherwise."),
    method<&retract_source>("retract_source", {{"source_id"}}, kWrite,
                            "Retract all claims from a source. Returns list of retracted claim IDs."),
    method<&update_claim_status>("update_claim_status", {{"claim_id"}, {"status"}}, kWrite,
                                 "Update the status of a claim by string name.\n"
                                 "Accepted values: \"active\", \"archived\", \"tombstoned\"/\"retracted\", "
                                 "\"provenance_degraded\"/\"degraded\"."),
    method<&update_claim_status_batch>("update_claim_status_batch", {{"updates"}}, kWrite,
                                       "Batch-update claim statuses. Each element is (claim_id, status_string).\n"
                                       "Returns the number of claims actually updated."),
    method<&purge_source>("purge_source", {{"source_id"}}, kWrite,
                          "Physically delete all claims from a source_id from all indexes.\n"
                          "Unlike retract_source() which tombstones (preserving append-only),\n"
                          "this removes data permanently. Returns the number of claims deleted.\n"
                          "Call compact() afterwards to reclaim disk space."),
    method<&clear_aliases>("clear_aliases", kWrite,
                           "Reset the union-find alias table and rebuild from remaining same_as claims.\n"
                           "Call after purge_source() when same_as claims were purged."),
    method<&resolve>("resolve", {{"entity_id"}}, kWrite, "The canonical id of the entity's alias group (the id normalised first)."),
    method<&resolve_readonly>("resolve_readonly", {{"entity_id"}}, kRead,
                              "Read-only resolve \xe2\x80\x94 no path compression, safe for concurrent reads."),
    method<&get_alias_group>("get_alias_group", {{"entity_id"}}, kWrite, "The ids in the alias group of the entity (united by same_as claims), as a set."),
    method<&get_alias_group_readonly>("get_alias_group_readonly", {{"entity_id"}}, kRead,
                                      "Read-only equivalent of `get_alias_group`."),
    end_of_methods(),
};

}  // namespace zorlet_py
