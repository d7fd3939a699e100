#include "write_report.h"

#include "zorlet_core/log.h"
#include "zorlet_core/normalization.h"

namespace zorlet_store {

namespace {

constexpr std::string_view kTarget = "zorlet_native";

// The reason as a reader looks for it: the kind of refusal first, then the
// store's text.
std::string reason_of(const zorlet_core::types::Claim& c, const zorlet_core::errors::ZorletError& why) {
  const std::string text = why.display();
  std::string_view kind = "failed put";
  if (c.claim_id.empty()) kind = "empty id: claim_id";
  else if (c.subject.id.empty()) kind = "empty id: subject.id";
  else if (c.object.id.empty()) kind = "empty id: object.id";
  else if (c.predicate.id.empty()) kind = "empty id: predicate.id";
  else if (text.find("nests deeper") != std::string::npos) kind = "nesting";
  else if (text.find("MDB_BAD_VALSIZE") != std::string::npos || text.find("exceeds the limit") != std::string::npos)
    kind = "size limit";
  return std::string(kind) + "; " + text;
}

// An id as a log record shows it: quoted, a long one cut short with its size.
std::string in_quotes(std::string_view s) {
  constexpr size_t kShown = 64;
  std::string out = "'";
  out += s.substr(0, kShown);
  out += '\'';
  if (s.size() > kShown) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

}  // namespace

void WriteReport::refused(const zorlet_core::types::Claim& claim, const zorlet_core::errors::ZorletError& why,
                          std::string_view stderr_prefix) {
  if (!stderr_prefix.empty())
    zorlet_core::log::stderr_line(std::string(stderr_prefix) + " write_claim failed: " + why.display());
  ++refused_;
  if (listed_.size() < kListed) listed_.emplace_back(claim.claim_id, reason_of(claim, why));
}

void WriteReport::check_ids(const zorlet_core::types::Claim& claim) {
  ++taken_;
  using zorlet_core::normalization::is_normal_entity_id;
  const bool subject_ok = is_normal_entity_id(claim.subject.id);
  if (subject_ok && is_normal_entity_id(claim.object.id)) return;
  ++unnormalised_;
  if (!example_) {
    const std::string& id = subject_ok ? claim.object.id : claim.subject.id;
    example_.emplace(id, zorlet_core::normalization::normalize_entity_id(id));
  }
}

void WriteReport::log() const {
  if (failure_)
    zorlet_core::log::error(kTarget, call_ + ": stopped: " + *failure_ +
                                         "; nothing of that transaction is stored, the claims committed before it stay");
  if (refused_ > 0) {
    std::string text = call_ + ": " + std::to_string(refused_) + (refused_ == 1 ? " claim" : " claims") +
                       " not stored: ";
    for (size_t i = 0; i < listed_.size(); ++i) {
      if (i > 0) text += ", ";
      text += in_quotes(listed_[i].first) + " (" + listed_[i].second + ")";
    }
    if (refused_ > listed_.size()) text += ", and " + std::to_string(refused_ - listed_.size()) + " more";
    zorlet_core::log::warn(kTarget, text);
  }
  if (skipped_ > 0)
    zorlet_core::log::info(kTarget, call_ + ": " + std::to_string(skipped_) + (skipped_ == 1 ? " claim" : " claims") +
                                        " skipped: the claim_id is stored already or came earlier in the call");
  if (unnormalised_ > 0 && example_)
    zorlet_core::log::warn(kTarget, call_ + ": " + std::to_string(unnormalised_) + " of " + std::to_string(taken_) +
                                        " claims carry entity ids that lookups normalise, e.g. " +
                                        in_quotes(example_->first) + " is looked up as " + in_quotes(example_->second) +
                                        ": write normalised ids");
}

}  // namespace zorlet_store
