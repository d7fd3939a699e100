/*
 * Gathers what a write call reports and turns it into one standard-error line per refused claim,
 * when a prefix is given, plus log records emitted once at the end. Listing keeps a full count but
 * stores only the first ten items with their reasons. WriteReport holds four such listings and
 * some counters, fills them during the call, and writes them all in log(). mark() and rewind()
 * restore the counts when a transaction is written again.
 */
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
  // The empty-id checks come before the text matches, so a claim with an empty field is classed by
  // the first one found (claim_id, subject, object, predicate), whatever the error says.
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
  // A 100-byte id shows its first 64 bytes, then "... (100 bytes)".
  constexpr size_t kShown = 64;
  std::string out = "'";
  out += s.substr(0, kShown);
  out += '\'';
  if (s.size() > kShown) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

// "N claims" / "1 claim".
std::string counted(uint64_t n, std::string_view one, std::string_view many) {
  // Only n == 1 takes the singular: 0 and 2 give "0 claims" and "2 claims".
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

void Listing::add(const Listing& other) {
  count_ += other.count_;
  for (const auto& item : other.named_) {
    // Naming stops at ten, but the whole count of other was already added, so names() reports the
    // unnamed rest as "and N more".
    if (named_.size() == kNamed) break;
    named_.push_back(item);
  }
}

void Listing::rewind(uint64_t count) {
  count_ = count;
  // With ten named, rewind(3) keeps three names, while rewind(12) leaves all ten.
  if (named_.size() > count_) named_.resize(count_);
}

std::string Listing::names() const {
  std::string text;
  for (size_t i = 0; i < named_.size(); ++i) {
    if (i > 0) text += ", ";
    text += in_quotes(named_[i].first) + " (" + named_[i].second + ")";
  }
  // A count of 15 with ten named ends the text with ", and 5 more".
  if (count_ > named_.size()) text += ", and " + std::to_string(count_ - named_.size()) + " more";
  return text;
}

void WriteReport::refused(const zorlet_core::types::Claim& claim, const zorlet_core::errors::ZorletError& why,
                          std::string_view stderr_prefix) {
  if (!stderr_prefix.empty())
    zorlet_core::log::stderr_line(std::string(stderr_prefix) + " write_claim failed: " + why.display());
  // The lambda defers reason_of, so the reason text is built only for the first ten refused
  // claims.
  refused_.add(claim.claim_id, [&] { return reason_of(claim, why); });
}

void WriteReport::check_ids(const zorlet_core::types::Claim& claim) {
  // Every claim checked counts here, giving the M of "N of M claims".
  ++taken_;
  using zorlet_core::normalization::is_normal_entity_id;
  const bool subject_ok = is_normal_entity_id(claim.subject.id);
  // The object id is checked only after the subject passes, so the example takes the subject id
  // when both fail.
  if (subject_ok && is_normal_entity_id(claim.object.id)) return;
  ++unnormalised_;
  // Only the first unnormalised claim supplies the example.
  if (!example_) {
    const std::string& id = subject_ok ? claim.object.id : claim.subject.id;
    example_.emplace(id, zorlet_core::normalization::normalize_entity_id(id));
  }
}

void WriteReport::log() const {
  if (failure_)
    zorlet_core::log::error(kTarget, call_ + ": stopped: " + *failure_ +
                                         "; nothing of that transaction is stored, the claims committed before it stay");
  const auto warn_listing = [&](const Listing& l, std::string_view one, std::string_view many, std::string_view what) {
    if (!l.empty()) zorlet_core::log::warn(kTarget, call_ + ": " + counted(l.count(), one, many) + std::string(what) + l.names());
  };
  warn_listing(refused_, "claim", "claims", " not stored: ");
  warn_listing(partly_indexed_, "claim", "claims", " stored without some index entries: ");
  warn_listing(altered_, "claim value", "claim values", " not kept as given: ");
  warn_listing(without_external_ids_, "entity", "entities", " stored without external ids: ");
  if (skipped_ > 0)
    zorlet_core::log::info(kTarget, call_ + ": " + counted(skipped_, "claim", "claims") +
                                        " skipped: the claim_id is stored already or came earlier in the call");
  // example_ is set whenever unnormalised_ first rises, so this test holds whenever the count is
  // non-zero.
  if (unnormalised_ > 0 && example_)
    zorlet_core::log::warn(kTarget, call_ + ": " + std::to_string(unnormalised_) + " of " + std::to_string(taken_) +
                                        " claims carry entity ids that lookups normalise, e.g. " +
                                        in_quotes(example_->first) + " is looked up as " + in_quotes(example_->second) +
                                        ": write normalised ids");
}

}  // namespace zorlet_store
