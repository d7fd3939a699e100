// The one status-name parser: exact for claims, lenient for
// update_claim_status, each with its own error text.
#include <gtest/gtest.h>

#include <string>

#include "zorlet_core/types.h"

namespace {

using zorlet_core::types::ClaimStatus;
using zorlet_core::types::parse_status;
using zorlet_core::types::StatusMatch;

// Each case gives a name, a match mode and either the expected status or the exact error text.
// Exact accepts only the lowercase stored names. Lenient ignores case and maps other names onto
// statuses: "retracted" to Tombstoned, "degraded" to ProvenanceDegraded, "failed" to
// VerificationFailed. Lenient does not trim spaces, so " active" fails, and its error shows the
// name after "status: " with both spaces kept.
TEST(StatusNames, ExactAndLenientMatchesAcceptTheirNames) {
  struct Case {
    const char* name;
    StatusMatch match;
    std::optional<ClaimStatus> status;
    const char* error;
  };
  const Case cases[] = {
      {"active", StatusMatch::Exact, ClaimStatus::Active, ""},
      {"verification_failed", StatusMatch::Exact, ClaimStatus::VerificationFailed, ""},
      {"Active", StatusMatch::Exact, std::nullopt, "unknown ClaimStatus: Active"},
      {"retracted", StatusMatch::Exact, std::nullopt, "unknown ClaimStatus: retracted"},
      {"Active", StatusMatch::Lenient, ClaimStatus::Active, ""},
      {"RETRACTED", StatusMatch::Lenient, ClaimStatus::Tombstoned, ""},
      {"degraded", StatusMatch::Lenient, ClaimStatus::ProvenanceDegraded, ""},
      {"Failed", StatusMatch::Lenient, ClaimStatus::VerificationFailed, ""},
      {"Disputed", StatusMatch::Lenient, ClaimStatus::Disputed, ""},
      {" active", StatusMatch::Lenient, std::nullopt, "Unknown claim status:  active"},
      {"Bogus", StatusMatch::Lenient, std::nullopt, "Unknown claim status: Bogus"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_status(c.name, c.match);
    // ASSERT ends the test at the first case whose success or failure disagrees, so the
    // dereference of c.status below only runs when that case expects a status.
    ASSERT_EQ(parsed.has_value(), c.status.has_value()) << c.name;
    // The error text is compared only for failed parses; the empty error of a success case is
    // never checked.
    if (parsed) EXPECT_EQ(*parsed, *c.status) << c.name;
    else EXPECT_EQ(parsed.error(), c.error);
  }
}

}  // namespace
