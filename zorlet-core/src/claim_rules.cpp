/*
 * Checks a claim's values before they are stored. confidence_problem refuses NaN and the
 * infinities and names which one it got. nests_deeper_than measures payload depth with an explicit
 * stack. claim_value_problem reports only the first failure, checking confidence before payload.
 */
#include "zorlet_core/claim_rules.h"

#include <cmath>
#include <utility>
#include <vector>

namespace zorlet_core::claim_rules {

std::optional<std::string> confidence_problem(double confidence) {
  if (std::isfinite(confidence)) return std::nullopt;
  const char* shown = std::isnan(confidence) ? "nan" : (confidence > 0 ? "inf" : "-inf");
  return std::string("confidence must be a finite number, got ") + shown;
}

bool nests_deeper_than(const json::Json& data, size_t limit) {
  // Each entry pairs a value with its nesting depth, and the root counts as depth 1. With limit 1,
  // [[1]] gives true: the root is at depth 1, its child [1] is pushed at depth 2, and 2 > 1.
  std::vector<std::pair<const json::Json*, size_t>> pending{{&data, 1}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    // Only arrays and objects count as a level, so a scalar root or leaf never makes the result
    // true.
    if (!v->is_structured()) continue;
    if (depth > limit) return true;
    for (const auto& child : *v)
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

std::optional<std::string> claim_value_problem(const types::Claim& claim) {
  if (auto problem = confidence_problem(claim.confidence)) return problem;
  if (claim.payload && nests_deeper_than(claim.payload->data, kMaxPayloadDepth))
    return "payload: data nests deeper than " + std::to_string(kMaxPayloadDepth) + " levels";
  return std::nullopt;
}

}  // namespace zorlet_core::claim_rules
