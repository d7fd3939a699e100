/*
 * Converts claim statuses to and from their text names and numeric codes. Names can match
 * strictly, or leniently, which lowercases the input and also accepts a few aliases.
 */
#include "zorlet_core/types.h"

#include <utility>

#include "zorlet_core/normalization.h"

namespace zorlet_core::types {

namespace {
// Indexed by the enum's numeric value, so this order must follow ClaimStatus.
constexpr std::string_view kStatusNames[kClaimStatusCount] = {
    "active", "archived", "tombstoned", "provenance_degraded", "verified", "verification_failed", "disputed",
};
// Further names a lenient match accepts.
constexpr std::pair<std::string_view, ClaimStatus> kStatusAliases[] = {
    {"retracted", ClaimStatus::Tombstoned},
    {"degraded", ClaimStatus::ProvenanceDegraded},
    {"failed", ClaimStatus::VerificationFailed},
};
}

std::string_view status_name(ClaimStatus status) { return kStatusNames[static_cast<uint8_t>(status)]; }

std::expected<ClaimStatus, std::string> parse_status(std::string_view name, StatusMatch match) {
  const bool lenient = match == StatusMatch::Lenient;
  // Only the lenient path builds a lowercased copy; wanted views into it, so it must outlive the
  // loops below.
  const std::string lowered = lenient ? normalization::to_lower_full(name) : std::string();
  const std::string_view wanted = lenient ? std::string_view(lowered) : name;
  for (uint8_t i = 0; i < kClaimStatusCount; ++i)
    if (kStatusNames[i] == wanted) return static_cast<ClaimStatus>(i);
  if (lenient)
    for (const auto& [alias, status] : kStatusAliases)
      if (alias == wanted) return status;
  // The message wording differs between the two modes.
  return std::unexpected((lenient ? "Unknown claim status: " : "unknown ClaimStatus: ") + std::string(name));
}

std::optional<ClaimStatus> status_from_code(uint32_t code) {
  // Codes 0 to kClaimStatusCount-1 map straight onto the enum.
  if (code >= kClaimStatusCount) return std::nullopt;
  return static_cast<ClaimStatus>(code);
}

}  // namespace zorlet_core::types
