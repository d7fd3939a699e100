// The Arrow C data and C stream interfaces: the three ABI structs and their
// flags, exactly as the Arrow columnar format defines them, so that any
// producer or consumer (pyarrow, polars, DuckDB) can exchange record batches
// with this module without either side linking the other's library.
//
// The include guards are the ones the format prescribes: a translation unit
// that already saw another copy of these definitions keeps that copy.
//
// Ownership, in one line per struct: whoever holds a struct whose `release`
// is non-null owns it and must call `release` exactly once; moving a struct
// is a bitwise copy followed by setting the source's `release` to null.
#pragma once

#include <cstdint>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  // Array type description
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;

  // Release callback
  void (*release)(struct ArrowSchema*);
  // Opaque producer-specific data
  void* private_data;
};

struct ArrowArray {
  // Array data description
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;

  // Release callback
  void (*release)(struct ArrowArray*);
  // Opaque producer-specific data
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  // Callbacks providing stream functionality; each returns 0 or an errno
  // value, and get_last_error() then describes the failure.
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  // A released `out` (release == null) marks the end of the stream.
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  // Valid until the next call on this stream; null when nothing is known.
  const char* (*get_last_error)(struct ArrowArrayStream*);

  // Release callback
  void (*release)(struct ArrowArrayStream*);
  // Opaque producer-specific data
  void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

}  // extern "C"
