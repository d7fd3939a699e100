// What every write path checks of a claim's values before anything is
// stored, on both backends: the one place the rule is written.
//
//   confidence  a finite number (NaN and the infinities are refused; finite
//               values outside [0, 1] are kept as given);
//   payload     data nesting at most kMaxPayloadDepth arrays and objects
//               (every reader of a payload then stays within that depth).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "zorlet_core/json.h"
#include "zorlet_core/types.h"

namespace zorlet_core::claim_rules {

inline constexpr size_t kMaxPayloadDepth = 2048;

// "confidence must be a finite number, got nan"; nothing when it is one.
std::optional<std::string> confidence_problem(double confidence);

// Whether `data` nests more than `limit` arrays and objects; walks without
// recursion, so any depth can be asked about.
bool nests_deeper_than(const json::Json& data, size_t limit);

// The first value of `claim` that no store keeps, as the text of the refusal
// ("payload: data nests deeper than 2048 levels"); nothing when all are kept.
std::optional<std::string> claim_value_problem(const types::Claim& claim);

}  // namespace zorlet_core::claim_rules
