// The ArrowArrayStream's callbacks. A consumer may call them on its own
// threads, which never hold the interpreter lock, and may release the stream
// long after the store closed: every callback works without Python, and
// reports failure the way the C stream interface does, as an errno with a
// message for get_last_error().
#include "arrow_stream.h"

#include <cerrno>
#include <new>

#include "native_store.h"

namespace zorlet_py::arrow {

namespace {

// Drops a strong reference from any thread. The interpreter lock is taken
// only by a thread that already holds it; any other thread (a consumer's
// worker) hands the decrement to the main thread, so a worker never waits
// for a lock its caller may be holding while it waits for the worker.
int decref_pending(void* obj) {
  Py_DECREF(static_cast<PyObject*>(obj));
  return 0;
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

void drop_reference(PyObject* obj) {
  if (!Py_IsInitialized() || interpreter_finalizing()) return;  // the interpreter reclaims it
  if (PyGILState_Check()) Py_DECREF(obj);
  else if (Py_AddPendingCall(decref_pending, obj) != 0) {
    PyGILState_STATE gil = PyGILState_Ensure();
    Py_DECREF(obj);
    PyGILState_Release(gil);
  }
}

class StreamState {
 public:
  StreamState(size_t batch_size, PyObject* owner, std::shared_ptr<StreamSource> source)
      : batch_size_(batch_size), owner_(Py_NewRef(owner)), source_(std::move(source)) {}
  ~StreamState() {
    claims_.reset();  // the snapshot ends before the store may go
    entities_.reset();
    drop_reference(owner_);
  }
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  int schema(ArrowSchema* out) {
    return guarded([&] {
      export_schema(source_->kind == StreamKind::Claims ? claim_schema(source_->columns) : entity_schema(), out);
    });
  }

  int next(ArrowArray* out) {
    if (!error_.empty()) return last_rc_;
    if (done_) {
      *out = ArrowArray{};
      return 0;
    }
    // A fork() child holds a copy of its parent's snapshot that it must not
    // read (the read transaction's reader slot is the parent's).
    if (::getpid() != source_->pid)
      return fail(EIO, "this Arrow stream was opened before fork(); open the store again in the child and ask for "
                       "a new stream there");
    // The first batch claims the stream object for this capsule; a capsule
    // taken earlier only to look at the schema may still be released unread.
    if (!started_) {
      if (source_->read.exchange(true))
        return fail(EINVAL, "this Arrow stream was already read; call arrow_claims() or arrow_entities() for a new one");
      started_ = true;
      claims_ = std::move(source_->claims);
      entities_ = std::move(source_->entities);
    }
    // Each batch takes shared access, as a method call does, but without the
    // interpreter lock, which this thread need not hold.
    auto* store = reinterpret_cast<PyNativeStore*>(owner_);
    if (!try_acquire(store, Access::Shared))
      return fail(EBUSY, "the store is held by an exclusive call; read the Arrow stream outside it");
    // The lock is released while the batch is filled, if this thread holds it.
    PyThreadState* ts = PyGILState_Check() ? PyEval_SaveThread() : nullptr;
    int rc = guarded([&] { fill(out); });
    if (ts) PyEval_RestoreThread(ts);
    release(store, Access::Shared);
    return rc;
  }

  const char* last_error() const { return error_.empty() ? nullptr : error_.c_str(); }

 private:
  void fill(ArrowArray* out) {
    size_t n = 0;
    ArrayParts parts;
    if (source_->kind == StreamKind::Claims) {
      ClaimColumns batch(source_->columns, source_->keys);
      n = claims_ ? claims_->next(batch, batch_size_) : 0;  // none: a selection of no ids
      parts = batch.finish();
    } else {
      std::vector<zorlet_core::types::EntitySummary> rows;
      n = entities_->next(rows, batch_size_);
      EntityBatch batch;
      for (const auto& e : rows) batch.add(e);
      parts = batch.finish();
    }
    if (n < batch_size_) {  // a short batch is the last one: the snapshot ends now
      done_ = true;
      claims_.reset();
      entities_.reset();
    }
    if (n == 0) {
      *out = ArrowArray{};
      return;
    }
    export_array(std::move(parts), out);
  }

  int fail(int rc, std::string text) {
    error_ = std::move(text);
    return last_rc_ = rc;
  }

  // Runs `body`, turning every exception into an errno and a message; the
  // stream then stays failed, as the interface requires.
  template <class Body>
  int guarded(Body&& body) {
    try {
      body();
      return 0;
    } catch (const zorlet_core::errors::InternalFault& e) {
      return fail(EIO, std::string("the store was closed while this Arrow stream was open: ") + e.what());
    } catch (const std::bad_alloc&) {
      return fail(ENOMEM, "out of memory while filling an Arrow batch");
    } catch (const std::exception& e) {
      return fail(EINVAL, e.what());
    }
  }

  size_t batch_size_;
  PyObject* owner_;  // strong reference: the store outlives every batch
  std::unique_ptr<zorlet_store::backend::ClaimStream> claims_;  // the snapshot, once this capsule reads it
  std::unique_ptr<zorlet_store::backend::EntityScan> entities_;
  std::shared_ptr<StreamSource> source_;  // shared by every capsule of one stream object
  bool started_ = false;
  bool done_ = false;
  std::string error_;
  int last_rc_ = 0;
};

StreamState* state_of(ArrowArrayStream* stream) { return static_cast<StreamState*>(stream->private_data); }

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) { return state_of(stream)->schema(out); }
int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) { return state_of(stream)->next(out); }
const char* stream_last_error(ArrowArrayStream* stream) { return state_of(stream)->last_error(); }
void stream_release(ArrowArrayStream* stream) {
  delete state_of(stream);
  stream->release = nullptr;
}

void capsule_destructor(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (!stream) {
    PyErr_Clear();
    return;
  }
  if (stream->release) stream->release(stream);  // not moved out by a consumer
  delete stream;
}

}  // namespace

PyObject* stream_capsule(PyObject* store, size_t batch_size, std::shared_ptr<StreamSource> source) {
  auto stream = std::make_unique<ArrowArrayStream>();
  try {
    stream->private_data = new StreamState(batch_size, store, std::move(source));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  stream->get_schema = stream_get_schema;
  stream->get_next = stream_get_next;
  stream->get_last_error = stream_last_error;
  stream->release = stream_release;
  PyObject* capsule = PyCapsule_New(stream.get(), "arrow_array_stream", capsule_destructor);
  if (!capsule) {
    stream->release(stream.get());
    return nullptr;
  }
  stream.release();
  return capsule;
}

}  // namespace zorlet_py::arrow
