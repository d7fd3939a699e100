/*
 * Builds the text of errors. The two-part provenance joins context and detail with ": " and
 * records the context's length, so context() can slice it back out. display starts with the kind's
 * name, then shows the kind's fixed payload when the kind has one.
 */
#include "zorlet_core/errors.h"

namespace zorlet_core::errors {

ZorletError ZorletError::provenance(std::string_view context, std::string_view detail) {
  std::string text;
  text.reserve(context.size() + 2 + detail.size());
  text.append(context).append(": ").append(detail);
  ZorletError e{ErrorKind::Provenance, std::move(text)};
  // For example, context "commit" and detail "full" give "commit: full" with a context size of 6.
  e.context_size_ = context.size();
  return e;
}

std::string ZorletError::display() const {
  const ErrorKindRow& row = kErrorKinds[static_cast<size_t>(kind_)];
  // A ReadOnly error with payload "x" displays as "ReadOnlyError: store is read-only: x".
  std::string_view payload = row.fixed_payload.empty() ? std::string_view(payload_) : row.fixed_payload;
  std::string text;
  text.reserve(row.name.size() + 4 + payload.size() + payload_.size());
  text.append(row.name).append(": ").append(payload);
  // A fixed text may carry a reason after it (a refusal on read-only media).
  if (!row.fixed_payload.empty() && !payload_.empty()) text.append(": ").append(payload_);
  return text;
}

}  // namespace zorlet_core::errors
