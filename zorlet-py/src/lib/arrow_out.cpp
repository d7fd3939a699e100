// Arrow export: arrow_claims() and arrow_entities() return a small object
// whose __arrow_c_stream__ hands out an ArrowArrayStream of record batches.
//
// Record batch layout (a struct array whose children are the columns):
//
//   utf8            := validity? offsets:i32[n+1] data:u8[offsets[n]]
//   list<utf8>      := validity? offsets:i32[n+1]  child "item": utf8
//   map<utf8,utf8>  := validity? offsets:i32[n+1]  child "entries": struct
//                        { "key": utf8 (never null), "value": utf8 }
//   float64/int64/uint64 := validity? values[n]
//
// A validity bitmap is only exported for a column that holds a null in this
// batch; otherwise its pointer is null, as the format allows.
//
// The batch builders below are plain C++: they read owned `Claim` and
// `EntitySummary` records and never touch Python, so a batch is filled with
// the interpreter lock released. The rows come from the store's scans
// (NativeStore::scan_claims / scan_entities): one snapshot, taken when the
// stream object is made, read a batch at a time. The whole export walks the
// store once and holds one batch. For the persistent store the snapshot is
// one read transaction, ended when the stream is exhausted or released, or
// the store closes; until then it keeps the pages it reads from being reused,
// so a stream made and left unread holds the data file's free space back.
#include <Python.h>

#include <cerrno>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "args.h"
#include "arrow.h"
#include "arrow_abi.h"
#include "methods.h"
#include "native_store.h"
#include "py_ref.h"
#include "zorlet_core/json.h"

namespace zorlet_py {

namespace {

using zorlet_core::types::Claim;
using zorlet_core::types::EntitySummary;
using zorlet_core::types::StringMap;

// ---- Owned schemas ----

struct SchemaNode {
  std::string format;
  std::string name;
  int64_t flags = 0;
  std::vector<SchemaNode> children;
};

struct SchemaPrivate {
  std::string format, name;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_ptrs;
};

void release_schema(ArrowSchema* schema) {
  auto* priv = static_cast<SchemaPrivate*>(schema->private_data);
  for (ArrowSchema& child : priv->children)
    if (child.release) child.release(&child);
  delete priv;
  schema->release = nullptr;
}

void export_schema(const SchemaNode& node, ArrowSchema* out) {
  auto priv = std::make_unique<SchemaPrivate>();
  priv->format = node.format;
  priv->name = node.name;
  priv->children.resize(node.children.size());
  for (size_t i = 0; i < node.children.size(); ++i) {
    export_schema(node.children[i], &priv->children[i]);
    priv->child_ptrs.push_back(&priv->children[i]);
  }
  *out = ArrowSchema{};
  out->format = priv->format.c_str();
  out->name = priv->name.c_str();
  out->metadata = nullptr;
  out->flags = node.flags;
  out->n_children = static_cast<int64_t>(node.children.size());
  out->children = priv->child_ptrs.empty() ? nullptr : priv->child_ptrs.data();
  out->dictionary = nullptr;
  out->release = release_schema;
  out->private_data = priv.release();
}

SchemaNode text_field(const char* name, bool nullable = false) {
  return {"u", name, nullable ? ARROW_FLAG_NULLABLE : 0, {}};
}
SchemaNode list_field(const char* name) { return {"+l", name, 0, {text_field("item", true)}}; }
SchemaNode map_field(const char* name) {
  return {"+m", name, 0, {{"+s", "entries", 0, {text_field("key"), text_field("value", true)}}}};
}
SchemaNode record(std::vector<SchemaNode> columns) { return {"+s", "", 0, std::move(columns)}; }

// ---- Owned arrays ----

using Buffer = std::variant<std::monostate, std::vector<uint8_t>, std::vector<int32_t>, std::vector<int64_t>,
                            std::vector<uint64_t>, std::vector<double>, std::vector<char>>;

struct ArrayParts {
  int64_t length = 0;
  int64_t null_count = 0;
  std::vector<Buffer> buffers;
  std::vector<ArrayParts> children;
};

struct ArrayPrivate {
  std::vector<Buffer> buffers;  // their heap blocks are what `buffers` below point into
  std::vector<const void*> buffer_ptrs;
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_ptrs;
};

// Consumers may not accept a null pointer for a present but empty buffer.
alignas(64) const uint8_t kEmptyBuffer[64] = {};

const void* buffer_data(const Buffer& b) {
  return std::visit(
      [](const auto& v) -> const void* {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) return nullptr;
        else return v.empty() ? static_cast<const void*>(kEmptyBuffer) : static_cast<const void*>(v.data());
      },
      b);
}

void release_array(ArrowArray* array) {
  auto* priv = static_cast<ArrayPrivate*>(array->private_data);
  for (ArrowArray& child : priv->children)
    if (child.release) child.release(&child);  // a consumer may have moved a child out
  delete priv;
  array->release = nullptr;
}

void export_array(ArrayParts&& parts, ArrowArray* out) {
  auto priv = std::make_unique<ArrayPrivate>();
  priv->buffers = std::move(parts.buffers);
  for (const Buffer& b : priv->buffers) priv->buffer_ptrs.push_back(buffer_data(b));
  priv->children.resize(parts.children.size());
  for (size_t i = 0; i < parts.children.size(); ++i) {
    export_array(std::move(parts.children[i]), &priv->children[i]);
    priv->child_ptrs.push_back(&priv->children[i]);
  }
  *out = ArrowArray{};
  out->length = parts.length;
  out->null_count = parts.null_count;
  out->offset = 0;
  out->n_buffers = static_cast<int64_t>(priv->buffer_ptrs.size());
  out->n_children = static_cast<int64_t>(priv->children.size());
  out->buffers = priv->buffer_ptrs.data();
  out->children = priv->child_ptrs.empty() ? nullptr : priv->child_ptrs.data();
  out->dictionary = nullptr;
  out->release = release_array;
  out->private_data = priv.release();
}

// ---- Column builders ----

// One bit per row, set when the row holds a value; dropped when no row is null.
class Validity {
 public:
  void push(bool valid) {
    if ((length_ & 7) == 0) bits_.push_back(0);
    if (valid) bits_.back() |= static_cast<uint8_t>(1u << (length_ & 7));
    else ++nulls_;
    ++length_;
  }
  int64_t nulls() const { return nulls_; }
  Buffer finish() { return nulls_ == 0 ? Buffer{} : Buffer{std::move(bits_)}; }

 private:
  std::vector<uint8_t> bits_;
  int64_t length_ = 0;
  int64_t nulls_ = 0;
};

// utf8 keeps 32-bit offsets: a batch whose text in one column passes 2 GiB
// cannot be written, and the consumer is told to ask for smaller batches.
void check_offset(size_t end) {
  if (end > static_cast<size_t>(INT32_MAX))
    throw std::length_error("a batch holds more than 2 GiB of text in one column; use a smaller batch_size");
}

class TextBuilder {
 public:
  void add(std::string_view s) {
    check_offset(data_.size() + s.size());
    data_.insert(data_.end(), s.begin(), s.end());
    offsets_.push_back(static_cast<int32_t>(data_.size()));
    validity_.push(true);
  }
  void add_null() {
    offsets_.push_back(static_cast<int32_t>(data_.size()));
    validity_.push(false);
  }
  void add_opt(const std::optional<std::string>& s) { s ? add(std::string_view(*s)) : add_null(); }
  int64_t length() const { return static_cast<int64_t>(offsets_.size()) - 1; }
  ArrayParts finish() {
    int64_t n = length(), nulls = validity_.nulls();
    return {n, nulls, {validity_.finish(), std::move(offsets_), std::move(data_)}, {}};
  }

 private:
  std::vector<int32_t> offsets_{0};
  std::vector<char> data_;
  Validity validity_;
};

class ListBuilder {
 public:
  void add(const std::vector<std::string>& items) {
    for (const auto& item : items) items_.add(item);
    check_offset(static_cast<size_t>(items_.length()));
    offsets_.push_back(static_cast<int32_t>(items_.length()));
  }
  ArrayParts finish() {
    int64_t n = static_cast<int64_t>(offsets_.size()) - 1;
    ArrayParts parts{n, 0, {Buffer{}, std::move(offsets_)}, {}};
    parts.children.push_back(items_.finish());
    return parts;
  }

 private:
  std::vector<int32_t> offsets_{0};
  TextBuilder items_;
};

class MapBuilder {
 public:
  void add(const StringMap& map) {
    for (const auto& [k, v] : map) {
      keys_.add(k);
      values_.add(v);
    }
    check_offset(static_cast<size_t>(keys_.length()));
    offsets_.push_back(static_cast<int32_t>(keys_.length()));
  }
  ArrayParts finish() {
    int64_t n = static_cast<int64_t>(offsets_.size()) - 1;
    int64_t entries = keys_.length();
    ArrayParts entry_struct{entries, 0, {Buffer{}}, {}};
    entry_struct.children.push_back(keys_.finish());
    entry_struct.children.push_back(values_.finish());
    ArrayParts parts{n, 0, {Buffer{}, std::move(offsets_)}, {}};
    parts.children.push_back(std::move(entry_struct));
    return parts;
  }

 private:
  std::vector<int32_t> offsets_{0};
  TextBuilder keys_, values_;
};

template <class T>
class ValueBuilder {
 public:
  void add(T v) { values_.push_back(v); }
  ArrayParts finish() {
    int64_t n = static_cast<int64_t>(values_.size());
    return {n, 0, {Buffer{}, std::move(values_)}, {}};
  }

 private:
  std::vector<T> values_;
};

ArrayParts record_parts(int64_t rows, std::vector<ArrayParts> columns) {
  ArrayParts parts{rows, 0, {Buffer{}}, std::move(columns)};
  return parts;
}

// ---- The claim batch ----

SchemaNode claim_schema() {
  return record({
      text_field("claim_id"),           text_field("content_id"),
      text_field("subject_id"),         text_field("subject_type"),
      text_field("subject_name"),       map_field("subject_external_ids"),
      text_field("predicate_id"),       text_field("predicate_type"),
      text_field("object_id"),          text_field("object_type"),
      text_field("object_name"),        map_field("object_external_ids"),
      {"g", "confidence", 0, {}},       text_field("source_type"),
      text_field("source_id"),          text_field("method", true),
      list_field("chain"),              text_field("model_version", true),
      text_field("organization", true), text_field("project", true),
      text_field("agent_id", true),     text_field("source_version", true),
      map_field("labels"),              text_field("payload_schema", true),
      text_field("payload_json", true), {"l", "timestamp", 0, {}},
      text_field("status"),             text_field("namespace"),
      {"l", "expires_at", 0, {}},
  });
}

class ClaimBatch {
 public:
  void add(const Claim& c) {
    claim_id_.add(c.claim_id);
    content_id_.add(c.content_id);
    subject_id_.add(c.subject.id);
    subject_type_.add(c.subject.entity_type);
    subject_name_.add(c.subject.display_name);
    subject_ext_.add(c.subject.external_ids);
    predicate_id_.add(c.predicate.id);
    predicate_type_.add(c.predicate.predicate_type);
    object_id_.add(c.object.id);
    object_type_.add(c.object.entity_type);
    object_name_.add(c.object.display_name);
    object_ext_.add(c.object.external_ids);
    confidence_.add(c.confidence);
    const auto& p = c.provenance;
    source_type_.add(p.source_type);
    source_id_.add(p.source_id);
    method_.add_opt(p.method);
    chain_.add(p.chain);
    model_version_.add_opt(p.model_version);
    organization_.add_opt(p.organization);
    project_.add_opt(p.project);
    agent_id_.add_opt(p.agent_id);
    source_version_.add_opt(p.source_version);
    labels_.add(p.labels);
    if (c.payload) {
      payload_schema_.add(c.payload->schema_ref);
      payload_json_.add(zorlet_core::json::to_text(c.payload->data));  // the claim dict's data_json
    } else {
      payload_schema_.add_null();
      payload_json_.add_null();
    }
    timestamp_.add(c.timestamp);
    status_.add(zorlet_core::types::status_name(c.status));
    namespace_.add(c.ns);
    expires_at_.add(c.expires_at);
    ++rows_;
  }

  // Column order is claim_schema()'s.
  ArrayParts finish() {
    std::vector<ArrayParts> cols;
    cols.reserve(29);
    for (TextBuilder* t : {&claim_id_, &content_id_, &subject_id_, &subject_type_, &subject_name_})
      cols.push_back(t->finish());
    cols.push_back(subject_ext_.finish());
    for (TextBuilder* t : {&predicate_id_, &predicate_type_, &object_id_, &object_type_, &object_name_})
      cols.push_back(t->finish());
    cols.push_back(object_ext_.finish());
    cols.push_back(confidence_.finish());
    for (TextBuilder* t : {&source_type_, &source_id_, &method_}) cols.push_back(t->finish());
    cols.push_back(chain_.finish());
    for (TextBuilder* t : {&model_version_, &organization_, &project_, &agent_id_, &source_version_})
      cols.push_back(t->finish());
    cols.push_back(labels_.finish());
    cols.push_back(payload_schema_.finish());
    cols.push_back(payload_json_.finish());
    cols.push_back(timestamp_.finish());
    cols.push_back(status_.finish());
    cols.push_back(namespace_.finish());
    cols.push_back(expires_at_.finish());
    return record_parts(rows_, std::move(cols));
  }

 private:
  int64_t rows_ = 0;
  TextBuilder claim_id_, content_id_, subject_id_, subject_type_, subject_name_;
  MapBuilder subject_ext_;
  TextBuilder predicate_id_, predicate_type_, object_id_, object_type_, object_name_;
  MapBuilder object_ext_;
  ValueBuilder<double> confidence_;
  TextBuilder source_type_, source_id_, method_;
  ListBuilder chain_;
  TextBuilder model_version_, organization_, project_, agent_id_, source_version_;
  MapBuilder labels_;
  TextBuilder payload_schema_, payload_json_;
  ValueBuilder<int64_t> timestamp_;
  TextBuilder status_, namespace_;
  ValueBuilder<int64_t> expires_at_;
};

// ---- The entity batch ----

SchemaNode entity_schema() {
  return record({text_field("id"), text_field("name"), text_field("entity_type"), map_field("external_ids"),
                 {"L", "claim_count", 0, {}}});
}

class EntityBatch {
 public:
  void add(const EntitySummary& e) {
    id_.add(e.id);
    name_.add(e.name);
    entity_type_.add(e.entity_type);
    external_ids_.add(e.external_ids);
    claim_count_.add(e.claim_count);
    ++rows_;
  }
  ArrayParts finish() {
    std::vector<ArrayParts> cols;
    cols.push_back(id_.finish());
    cols.push_back(name_.finish());
    cols.push_back(entity_type_.finish());
    cols.push_back(external_ids_.finish());
    cols.push_back(claim_count_.finish());
    return record_parts(rows_, std::move(cols));
  }

 private:
  int64_t rows_ = 0;
  TextBuilder id_, name_, entity_type_;
  MapBuilder external_ids_;
  ValueBuilder<uint64_t> claim_count_;
};

// ---- The stream ----

using zorlet_store::backend::ClaimScan;
using zorlet_store::backend::EntityScan;

enum class StreamKind { Claims, Entities };

// What every capsule of one stream object shares: the once-only mark and the
// snapshot, taken when the stream object was made. The capsule that pulls
// the first batch wins the mark and moves the scan out, so the snapshot ends
// with that capsule (or, never read, with the last holder of this).
struct StreamSource {
  std::atomic<bool> read{false};
  std::unique_ptr<ClaimScan> claims;
  std::unique_ptr<EntityScan> entities;
};

// The store's access word without the interpreter lock: the callbacks may
// run on a consumer's own threads, which never hold it.
bool try_acquire_shared(PyNativeStore* self) {
  intptr_t cur = self->access.load(std::memory_order_relaxed);
  while (cur >= 0)
    if (self->access.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire)) return true;
  return false;
}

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
  StreamState(StreamKind kind, size_t batch_size, PyObject* owner, std::shared_ptr<StreamSource> source)
      : kind_(kind), batch_size_(batch_size), owner_(Py_NewRef(owner)), source_(std::move(source)) {}
  ~StreamState() {
    claims_.reset();  // the snapshot ends before the store may go
    entities_.reset();
    drop_reference(owner_);
  }
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  int schema(ArrowSchema* out) {
    return guarded([&] { export_schema(kind_ == StreamKind::Claims ? claim_schema() : entity_schema(), out); });
  }

  int next(ArrowArray* out) {
    if (!error_.empty()) return last_rc_;
    if (done_) {
      *out = ArrowArray{};
      return 0;
    }
    // The first batch claims the stream object for this capsule; a capsule
    // taken earlier only to look at the schema may still be released unread.
    if (!started_) {
      if (source_->read.exchange(true)) {
        error_ = "this Arrow stream was already read; call arrow_claims() or arrow_entities() for a new one";
        return last_rc_ = EINVAL;
      }
      started_ = true;
      claims_ = std::move(source_->claims);
      entities_ = std::move(source_->entities);
    }
    auto* store = reinterpret_cast<PyNativeStore*>(owner_);
    if (!try_acquire_shared(store)) {
      error_ = "the store is held by an exclusive call; read the Arrow stream outside it";
      return last_rc_ = EBUSY;
    }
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
    if (kind_ == StreamKind::Claims) {
      std::vector<Claim> rows;
      n = claims_->next(rows, batch_size_);
      ClaimBatch batch;
      for (const Claim& c : rows) batch.add(c);
      parts = batch.finish();
    } else {
      std::vector<EntitySummary> rows;
      n = entities_->next(rows, batch_size_);
      EntityBatch batch;
      for (const EntitySummary& e : rows) batch.add(e);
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

  // Runs `body`, turning every exception into an errno and a message; the
  // stream then stays failed, as the interface requires.
  template <class Body>
  int guarded(Body&& body) {
    try {
      body();
      return 0;
    } catch (const zorlet_core::errors::InternalFault& e) {
      error_ = std::string("the store was closed while this Arrow stream was open: ") + e.what();
      return last_rc_ = EIO;
    } catch (const std::bad_alloc&) {
      error_ = "out of memory while filling an Arrow batch";
      return last_rc_ = ENOMEM;
    } catch (const std::exception& e) {
      error_ = e.what();
      return last_rc_ = EINVAL;
    }
  }

  StreamKind kind_;
  size_t batch_size_;
  PyObject* owner_;  // strong reference: the store outlives every batch
  std::unique_ptr<ClaimScan> claims_;  // the snapshot, once this capsule reads it
  std::unique_ptr<EntityScan> entities_;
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

// ---- The Python stream object ----

// Readable once: the first batch pulled through any of its capsules marks
// it read. Consumers such as DuckDB take one capsule for the schema and a
// second one for the rows, so handing out a capsule alone does not count.
struct PyArrowStream {
  PyObject_HEAD
  PyObject* store;  // strong reference
  StreamKind kind;
  size_t batch_size;
  std::shared_ptr<StreamSource> source;
};

void arrow_stream_dealloc(PyObject* self) {
  auto* s = reinterpret_cast<PyArrowStream*>(self);
  Py_CLEAR(s->store);
  s->source.~shared_ptr();
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// __arrow_c_stream__(requested_schema=None): the columns are fixed, so a
// requested schema is not applied and the consumer casts if it wants to, as
// the capsule protocol allows.
PyObject* arrow_c_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"requested_schema"};
  PyObject* requested[1] = {nullptr};
  if (!bind_args("__arrow_c_stream__", kNames, 1, 0, args, nargs, kwnames, requested)) return nullptr;
  auto* s = reinterpret_cast<PyArrowStream*>(self);
  if (s->source->read.load()) {
    PyErr_SetString(PyExc_RuntimeError,
                     "this Arrow stream was already read; call arrow_claims() or arrow_entities() for a new one");
    return nullptr;
  }
  auto stream = std::make_unique<ArrowArrayStream>();
  try {
    stream->private_data = new StreamState(s->kind, s->batch_size, s->store, s->source);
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

PyMethodDef kArrowStreamMethods[] = {
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(arrow_c_stream)),
     METH_FASTCALL | METH_KEYWORDS,
     "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
     "Export the record batches as an Arrow C stream (a PyCapsule named \"arrow_array_stream\").\n"
     "The stream can be read once."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* arrow_stream_type() {
  static PyTypeObject* type = [] {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(arrow_stream_dealloc)},
        {Py_tp_methods, kArrowStreamMethods},
        {Py_tp_doc, const_cast<char*>("A one-time Arrow stream of a store's claims or entities.")},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {
        "zorlet_native.ArrowStream",
        static_cast<int>(sizeof(PyArrowStream)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));  // kept for the life of the process
  }();
  return type;
}

// Takes the snapshot now, under the caller's shared access: writes made after
// this call are not in the stream. The scan is made before the Python object,
// so a throw (a closed store, no memory; mapped by with_access) leaves
// nothing to release.
PyObject* new_stream(PyObject* store, NativeStore& s, StreamKind kind, uint64_t batch_size) {
  if (batch_size == 0) {
    PyErr_SetString(PyExc_ValueError, "batch_size must be at least 1");
    return nullptr;
  }
  auto source = std::make_shared<StreamSource>();
  if (kind == StreamKind::Claims) source->claims = s.scan_claims();
  else source->entities = s.scan_entities();
  PyTypeObject* type = arrow_stream_type();
  if (!type) return nullptr;
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  auto* stream = reinterpret_cast<PyArrowStream*>(obj);
  stream->store = Py_NewRef(store);
  stream->kind = kind;
  stream->batch_size = static_cast<size_t>(batch_size);
  new (&stream->source) std::shared_ptr<StreamSource>(std::move(source));
  return obj;
}

// The stream object is made under shared access; each batch it yields takes
// shared access again for its fill.
PyObject* arrow_claims(Self self, uint64_t batch_size) {
  return with_access(self.obj, Access::Shared,
                     [&](NativeStore& s) { return new_stream(self.obj, s, StreamKind::Claims, batch_size); });
}

PyObject* arrow_entities(Self self, uint64_t batch_size) {
  return with_access(self.obj, Access::Shared,
                     [&](NativeStore& s) { return new_stream(self.obj, s, StreamKind::Entities, batch_size); });
}

}  // namespace

extern const MethodDef kArrowMethods[] = {
    method<&arrow_claims>(
        "arrow_claims", {{"batch_size", "65536"}}, {},
        "Claims as an Arrow stream: an object with __arrow_c_stream__ that yields record batches of at most\n"
        "batch_size rows, the claims of all_claims() in the same order. Read it once, with\n"
        "pyarrow.RecordBatchReader.from_stream, polars.DataFrame(stream) (a DataFrame), duckdb or any\n"
        "Arrow consumer."),
    method<&arrow_entities>("arrow_entities", {{"batch_size", "65536"}}, {},
                            "Entities as an Arrow stream (id, name, entity_type, external_ids, claim_count), in "
                            "list_entities()\norder. Read it once."),
    method<&insert_arrow>("insert_arrow", {{"data"}, kProgressParam}, {}, kInsertArrowDoc),
    end_of_methods(),
};

}  // namespace zorlet_py
