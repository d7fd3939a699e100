// The one error model of the store, and the internal-fault exception.
//
// Every fallible internal operation returns Result<T>: either its value or
// one ZorletError, whose kind says what failed. The kind alone decides the
// display text the boundary shows (`display()`); the boundary itself decides
// what a failure becomes there: reads answer empty (and log, see the
// backends' read calls), writes carry the error to the binding, whose one
// mapper turns it into an exception.
//
// Nothing inside the store throws for an ordinary failure; the only exception
// that crosses a module boundary is InternalFault, raised for a broken
// precondition (an environment used after close), which the binding turns
// into its BaseException-derived fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zorlet_core::errors {

// What failed. Storage and NotFound display as "ProvenanceError: ...",
// InvalidArgument as "ValidationError: ...", ReadOnly as the fixed
// "ReadOnlyError: store is read-only" (kErrorKinds), followed by ": {why}"
// when a reason was given.
enum class ErrorKind : uint8_t {
  Storage = 0,          // LMDB, the file system, the record codec: "{context}: {detail}"
  NotFound = 1,         // a store directory that is not there
  InvalidArgument = 2,  // an argument the operation refuses
  ReadOnly = 3,         // a write asked of a read-only store
  // The display names of the kinds above, as the binding's texts call them.
  Provenance = Storage,
  Validation = InvalidArgument,
};

// One row per kind, in the order of the kinds: the name its display text
// starts with, which the binding also gives Python callers as the exception's
// `kind`, and the fixed payload of a kind that carries none. Two kinds may
// share a name: a missing store directory is a ProvenanceError to the caller,
// told apart by its code (ENOENT).
struct ErrorKindRow {
  ErrorKind kind;
  std::string_view name;
  std::string_view fixed_payload;  // empty: the error's own payload
};

inline constexpr ErrorKindRow kErrorKinds[] = {
    {ErrorKind::Storage, "ProvenanceError", {}},
    {ErrorKind::NotFound, "ProvenanceError", {}},
    {ErrorKind::InvalidArgument, "ValidationError", {}},
    {ErrorKind::ReadOnly, "ReadOnlyError", "store is read-only"},
};

constexpr bool error_kind_rows_follow_kinds() {
  for (size_t i = 0; i < std::size(kErrorKinds); ++i)
    if (static_cast<size_t>(kErrorKinds[i].kind) != i) return false;
  return std::size(kErrorKinds) == static_cast<size_t>(ErrorKind::ReadOnly) + 1;
}
static_assert(error_kind_rows_follow_kinds(), "kErrorKinds: one row per ErrorKind, in order");

class ZorletError {
 public:
  ZorletError(ErrorKind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  static ZorletError provenance(std::string payload) { return {ErrorKind::Provenance, std::move(payload)}; }
  // "{context}: {detail}", the storage-failure convention; the context is kept.
  static ZorletError provenance(std::string_view context, std::string_view detail);
  // The storage failure of a step that returned `code` (an LMDB return code
  // or an errno value), with that code kept for callers that act on it.
  static ZorletError storage(std::string_view context, std::string_view detail, int code) {
    ZorletError e = provenance(context, detail);
    e.code_ = code;
    return e;
  }
  // Wraps a nested error: its whole display text becomes the detail; its
  // code is kept, the context is the outer one.
  static ZorletError wrap(std::string_view context, const ZorletError& inner) {
    return storage(context, inner.display(), inner.code_);
  }
  // A store directory that is not there; `code` is the errno value that said
  // so (ENOENT, or what else the file system answered).
  static ZorletError not_found(std::string payload, int code) {
    ZorletError e{ErrorKind::NotFound, std::move(payload)};
    e.code_ = code;
    return e;
  }
  static ZorletError read_only() { return {ErrorKind::ReadOnly, {}}; }
  // A write refused for a reason beyond the read-only open itself.
  static ZorletError read_only(std::string why) { return {ErrorKind::ReadOnly, std::move(why)}; }
  static ZorletError validation(std::string payload) { return {ErrorKind::Validation, std::move(payload)}; }

  ErrorKind kind() const { return kind_; }
  // The kind's name, the start of the display text ("ReadOnlyError").
  std::string_view kind_name() const { return kErrorKinds[static_cast<size_t>(kind_)].name; }
  const std::string& payload() const { return payload_; }
  // The LMDB return code (or errno value) of the failed step; 0 when the
  // failure had none.
  int code() const { return code_; }
  // The step that failed ("put claims", "commit"), the payload's part before
  // ": "; empty for a failure made without one.
  std::string_view context() const { return std::string_view(payload_).substr(0, context_size_); }
  // The text the Python user reads: a fixed prefix naming the kind, then the payload.
  std::string display() const;
  // The same failure, code and kind, with `note` appended to its text.
  ZorletError noted(std::string_view note) const {
    ZorletError e = *this;
    e.payload_ += note;
    return e;
  }

 private:
  ErrorKind kind_;
  std::string payload_;
  int code_ = 0;
  size_t context_size_ = 0;  // the context is payload_'s first bytes: "{context}: {detail}"
};

template <class T>
using Result = std::expected<T, ZorletError>;

inline std::unexpected<ZorletError> fail(ZorletError e) { return std::unexpected<ZorletError>(std::move(e)); }
inline std::unexpected<ZorletError> fail(std::string_view context, std::string_view detail) {
  return std::unexpected<ZorletError>(ZorletError::provenance(context, detail));
}

// A broken precondition, not a result. The Python layer turns it into its
// BaseException-derived fault.
class InternalFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zorlet_core::errors
