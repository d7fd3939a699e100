// The export's stream: what one arrow_claims() or arrow_entities() call
// selected (`StreamSource`), the ArrowArrayStream handed to a consumer in a
// PyCapsule, and the Python object (ArrowStream) whose __arrow_c_stream__
// hands out those capsules.
//
// The rows come from the store's streams and scans (NativeStore::stream_claims,
// which answers any claim lookup, and scan_entities): one snapshot, taken
// when the stream object is made, read a batch at a time, each claim handed
// straight to the column builders of the asked columns. The whole export
// walks the lookup once and holds one batch. For the persistent store the
// snapshot is one read transaction, ended when the stream is exhausted or
// released, or the store closes; until then it keeps the pages it reads from
// being reused, so a stream made and left unread holds the data file's free
// space back.
#pragma once

#include <Python.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "arrow_batches.h"
#include "backend.h"

namespace zorlet_py::arrow {

enum class StreamKind { Claims, Entities };

// What every capsule of one stream object shares: the once-only mark, the
// asked columns and ids, and the snapshot, taken when the stream object was
// made. The capsule that pulls the first batch wins the mark and moves the
// scan out, so the snapshot ends with that capsule (or, never read, with the
// last holder of this).
struct StreamSource {
  StreamKind kind = StreamKind::Claims;
  std::atomic<bool> read{false};
  ColumnList columns;
  std::vector<std::string> keys;  // the selection's ids, for selected_by
  std::unique_ptr<zorlet_store::backend::ClaimStream> claims;
  std::unique_ptr<zorlet_store::backend::EntityScan> entities;
  pid_t pid = ::getpid();  // a stream belongs to the process that made it
};

// A new ArrowStream object over `source`, holding a strong reference to
// `store` (new reference, or nullptr with an error set).
PyObject* new_stream(PyObject* store, uint64_t batch_size, std::shared_ptr<StreamSource> source);

// A new capsule "arrow_array_stream" of one ArrowArrayStream over `source`
// (new reference, or nullptr with an error set).
PyObject* stream_capsule(PyObject* store, size_t batch_size, std::shared_ptr<StreamSource> source);

}  // namespace zorlet_py::arrow
