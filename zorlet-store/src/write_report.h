// What a write tells its caller besides how many claims (or entities) it
// stored.
//
// Every write that takes claims (one claim, a batch, bulk rows, an Arrow
// stream, a merge) and every entity batch keeps one WriteReport for the call.
// Refused claims write their standard-error line here as they happen (the
// line's text is part of the store's behaviour); everything else is gathered
// and goes to the log (target "zorlet_native") once, when the call ends:
//
//   WARNING  "{call}: N claims not stored: 'id' (reason), ..."  the first ten
//   WARNING  "{call}: N claims stored without some index entries: 'id' (reason), ..."
//   WARNING  "{call}: N claim values not kept as given: 'id' (field: what; read as X), ..."
//   WARNING  "{call}: N entities stored without external ids: 'id' (reason), ..."
//   INFO     "{call}: N claims skipped: the claim_id is stored already or came earlier in the call"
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

// A count of items (claims, entities) with the first ten named, each with its
// reason. A value: readers that run before the call's report exists gather
// theirs in one and hand it over.
class Listing {
 public:
  // One more item; `reason()` (giving a std::string) is asked only for the
  // items that are named.
  template <class Reason>
  void add(std::string_view id, Reason&& reason) {
    ++count_;
    if (named_.size() < kNamed) named_.emplace_back(std::string(id), reason());
  }
  // The items of `other` after these.
  void add(const Listing& other);
  // Back to the first `count` items.
  void rewind(uint64_t count);

  uint64_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  // "'id' (reason), ..., and N more"
  std::string names() const;

 private:
  static constexpr size_t kNamed = 10;
  uint64_t count_ = 0;
  std::vector<std::pair<std::string, std::string>> named_;  // (id, reason)
};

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
  // A claim stored without index entries that its store leaves out by rule
  // (`why()` gives the reason): the lookups that go through them miss it.
  template <class Why>
  void partly_indexed(const zorlet_core::types::Claim& claim, Why&& why) {
    partly_indexed_.add(claim.claim_id, why);
  }
  // Values the reader of the call's claims did not keep as given (a lenient
  // field emptied, an expiry out of range), by claim id.
  void altered(const Listing& values) { altered_.add(values); }
  // Entities of the call stored without the external ids they were given.
  void without_external_ids(const Listing& entities) { without_external_ids_.add(entities); }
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
    uint64_t refused, partly_indexed, skipped;
  };
  Mark mark() const { return {refused_.count(), partly_indexed_.count(), skipped_}; }
  void rewind(const Mark& m) {
    refused_.rewind(m.refused);
    partly_indexed_.rewind(m.partly_indexed);
    skipped_ = m.skipped;
  }

  uint64_t refused_count() const { return refused_.count(); }
  uint64_t partly_indexed_count() const { return partly_indexed_.count(); }
  uint64_t skipped_count() const { return skipped_; }
  uint64_t unnormalised_count() const { return unnormalised_; }

  // The log records of the call; once, at its end.
  void log() const;

 private:
  std::string call_;
  Listing refused_;
  Listing partly_indexed_;
  Listing altered_;
  Listing without_external_ids_;
  uint64_t skipped_ = 0;
  uint64_t taken_ = 0;
  uint64_t unnormalised_ = 0;
  std::optional<std::pair<std::string, std::string>> example_;  // (as written, as looked up)
  std::optional<std::string> failure_;
};

}  // namespace zorlet_store
