// Claims and entities across the Python boundary.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "claim_view.h"
#include "write_report.h"
#include "zorlet_core/types.h"

namespace zorlet_py {

// Pauses Python's cycle collector while a result is built. Every object made
// here is a fresh dict, list or str that cannot be part of a cycle, yet each
// allocation counts towards the collector's thresholds: a list of 100000
// claims would otherwise trigger full collections over an ever larger heap,
// which costs more than building the dicts.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable()) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  int was_enabled_;
};

// ---- Claims in (claim_reader.cpp) ----

// Reads a claim given as an object (attribute by attribute) or as a mapping
// with the keys of the returned claim dict; false with the Python error set
// on the first failure. The given values of lenient fields that are not kept
// as given are noted in `altered` when there is one (claim_reader.cpp).
bool claim_from_object(PyObject* obj, zorlet_core::types::Claim& out, zorlet_store::Listing* altered = nullptr);

// A claim's confidence from a Python number; True and False are not numbers
// here (TypeError "confidence: expected float, got bool"). The value itself
// is judged by claim_rules.h where the claim is written.
bool confidence_of(PyObject* value, double& out);
// ValueError naming the value of `claim` that no store keeps (claim_rules.h);
// true when there is none.
bool claim_values_kept(const zorlet_core::types::Claim& claim);

// ---- Claims and entities out (convert.cpp) ----

// The claim dict (fixed key order); nullptr with an error set on failure.
// Every claim dict is built from a `ClaimView`: an owned claim is viewed
// first, a lookup's batch is read as it is.
PyObject* claim_to_dict(const zorlet_core::types::Claim& claim);
// A list of claim dicts sharing the str of every repeated text; a failure
// abandons the whole list.
PyObject* claims_to_list(const std::vector<zorlet_core::types::Claim>& claims);
PyObject* claims_to_list(const zorlet_store::backend::ClaimBatch& batch);
// The batch's one claim as a dict, or None for an empty batch.
PyObject* claim_or_none(const zorlet_store::backend::ClaimBatch& batch);
// (claim dict, depth) tuples.
PyObject* claims_with_depth_to_list(const zorlet_store::backend::ClaimBatch& batch);

// get_claim's and bfs_claims's answers, told apart from a plain list.
struct FoundClaim {
  zorlet_store::backend::ClaimBatch batch;
};
struct ClaimsAtDepth {
  zorlet_store::backend::ClaimBatch batch;
};
// The entity dict: id, name, entity_type, external_ids, claim_count.
PyObject* entity_to_dict(const zorlet_core::types::EntitySummary& entity);
PyObject* entities_to_list(const std::vector<zorlet_core::types::EntitySummary>& entities);

// ---- The readers of str -> str dicts and of JSON values (claim_reader.cpp, lenient.cpp) ----
//
// Each leniency is part of the interface of
// the field that uses it, so they stay distinct:
//   str_dict           every key and value a str, else the first failure
//                      (TypeError; the callers decide what it means: the
//                      `external_ids` argument raises it with the argument
//                      prefix, claim labels fall back to no labels at all);
//   lenient_text_map   claim entity external ids: str() of the values,
//                      entries that fail skipped (and noted);
//   the bulk tables read external ids from JSON text, any text that is not
//   a JSON object of strings giving none (noted; entities.cpp), and
//   predict_causal's `opposites` names the failing part (graph.cpp).

// A dict (exactly checked by the caller) of str -> str into `out`; false
// with the Python error set at the first key or value that is not a str.
bool str_dict(PyObject* dict, zorlet_core::types::StringMap& out);

// json.dumps(value); false with its exception set.
bool value_to_json_text(PyObject* value, std::string& out);

}  // namespace zorlet_py
