// What a claim write tells its caller besides how many claims it stored.
//
// Every write that takes claims (one claim, a batch, bulk rows, an Arrow
// stream, a merge) keeps one WriteReport for the call. Refused claims write
// their standard-error line here as they happen (the line's text is part of
// the store's behaviour); everything else is gathered and goes to the log
// (target "zorlet_native") once, when the call ends:
//
//   WARNING  "{call}: N claims not stored: 'id' (reason), ..."  the first ten
//   INFO     "{call}: N claims skipped: their claim_id is stored already"
//   WARNING  "N of M claims carry entity ids that lookups normalise, e.g. ..."
//   ERROR    "{call}: stopped: {why}; ..."     a transaction failed and ended the call
//
// A report belongs to the calling thread: writers fill it where they decide,
// which is on that thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorlet_core/errors.h"
#include "zorlet_core/types.h"

namespace zorlet_store {

class WriteReport {
 public:
  // `call` names the Python method in the records ("insert_claims_batch").
  explicit WriteReport(std::string call) : call_(std::move(call)) {}
  WriteReport(const WriteReport&) = delete;
  WriteReport& operator=(const WriteReport&) = delete;

  // A claim not stored because of `why`. With a prefix, the standard-error
  // line "{prefix} write_claim failed: {display}" is written now.
  void refused(const zorlet_core::types::Claim& claim, const zorlet_core::errors::ZorletError& why,
               std::string_view stderr_prefix = {});
  // Claims passed over because their id is stored already (or came earlier
  // in the same call).
  void skipped(uint64_t n) { skipped_ += n; }
  // The transaction failure that ended the call (its standard-error text,
  // without the prefix); the ERROR record names it.
  void failed(std::string why) { failure_ = std::move(why); }
  // Notes the claims whose subject or object id is not in the normal form
  // lookups use; call once per claim taken.
  void check_ids(const zorlet_core::types::Claim& claim);

  // What the report holds at a point of the call, to go back to when a
  // transaction is written again (after the map grew): its claims are
  // reported again then.
  struct Mark {
    uint64_t refused, skipped;
  };
  Mark mark() const { return {refused_, skipped_}; }
  void rewind(const Mark& m) {
    refused_ = m.refused;
    skipped_ = m.skipped;
    if (listed_.size() > refused_) listed_.resize(refused_);
  }

  uint64_t refused_count() const { return refused_; }
  uint64_t skipped_count() const { return skipped_; }
  uint64_t unnormalised_count() const { return unnormalised_; }

  // The log records of the call; once, at its end.
  void log() const;

 private:
  static constexpr size_t kListed = 10;

  std::string call_;
  uint64_t refused_ = 0;
  std::vector<std::pair<std::string, std::string>> listed_;  // (claim id, reason), the first kListed
  uint64_t skipped_ = 0;
  uint64_t taken_ = 0;
  uint64_t unnormalised_ = 0;
  std::optional<std::pair<std::string, std::string>> example_;  // (as written, as looked up)
  std::optional<std::string> failure_;
};

}  // namespace zorlet_store
