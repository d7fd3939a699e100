#include "zorlet_core/errors.h"

namespace zorlet_core::errors {

ZorletError ZorletError::provenance(std::string_view context, std::string_view detail) {
  std::string text;
  text.reserve(context.size() + 2 + detail.size());
  text.append(context).append(": ").append(detail);
  return {ErrorKind::Provenance, std::move(text)};
}

std::string ZorletError::display() const {
  std::string_view prefix;
  switch (kind_) {
    case ErrorKind::Storage:
    case ErrorKind::NotFound:
      prefix = "ProvenanceError: ";
      break;
    case ErrorKind::InvalidArgument:
      prefix = "ValidationError: ";
      break;
    case ErrorKind::ReadOnly:
      return payload_.empty() ? "ReadOnlyError: store is read-only" : "ReadOnlyError: store is read-only: " + payload_;
  }
  std::string text(prefix);
  text += payload_;
  return text;
}

}  // namespace zorlet_core::errors
