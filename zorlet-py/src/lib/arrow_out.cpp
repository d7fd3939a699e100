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
// The batch builders below are plain C++: they read claim views and owned
// `EntitySummary` records and never touch Python, so a batch is filled with
// the interpreter lock released. The rows come from the store's streams and
// scans (NativeStore::stream_claims, which answers any claim lookup, and
// scan_entities): one snapshot, taken when the stream object is made, read a
// batch at a time, each claim handed straight to the column builders of the
// asked columns. The whole export walks the lookup once and holds one batch. For the persistent store the snapshot is
// one read transaction, ended when the stream is exhausted or released, or
// the store closes; until then it keeps the pages it reads from being reused,
// so a stream made and left unread holds the data file's free space back.
#include <Python.h>

#include <unistd.h>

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
using zorlet_store::backend::ClaimView;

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
  void reserve(size_t rows) { bits_.reserve((rows + 7) / 8); }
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
  // Room for `rows` more values of `bytes` each, as a start.
  void reserve(size_t rows, size_t bytes) {
    offsets_.reserve(offsets_.size() + rows);
    data_.reserve(data_.size() + rows * bytes);
    validity_.reserve(rows);
  }
  void add_opt(const std::optional<std::string_view>& s) { s ? add(*s) : add_null(); }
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
  void reserve(size_t rows) { offsets_.reserve(offsets_.size() + rows); }
  void add(const zorlet_store::backend::TextListView& items) {
    items.for_each([&](std::string_view item) { items_.add(item); });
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
  void reserve(size_t rows) { offsets_.reserve(offsets_.size() + rows); }
  void add(const zorlet_store::backend::TextMapView& map) {
    map.for_each([&](std::string_view k, std::string_view v) {
      keys_.add(k);
      values_.add(v);
    });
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
  void reserve(size_t rows) { values_.reserve(values_.size() + rows); }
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

// The pinned claim columns, in schema order; a stream holds those asked for,
// in the order asked. `summary` marks the fields of the claim summary, which
// a stream of those alone reads without inflating a claim.
enum class Col : uint8_t {
  ClaimId, ContentId, SubjectId, SubjectType, SubjectName, SubjectExternalIds, PredicateId, PredicateType,
  ObjectId, ObjectType, ObjectName, ObjectExternalIds, Confidence, SourceType, SourceId, Method, Chain,
  ModelVersion, Organization, Project, AgentId, SourceVersion, Labels, PayloadSchema, PayloadJson, Timestamp,
  Status, Namespace, ExpiresAt,
};

struct ColumnSpec {
  SchemaNode field;
  bool summary;
};

const std::vector<ColumnSpec>& claim_columns() {
  static const std::vector<ColumnSpec> columns = {
      {text_field("claim_id"), true},           {text_field("content_id"), false},
      {text_field("subject_id"), true},         {text_field("subject_type"), true},
      {text_field("subject_name"), false},      {map_field("subject_external_ids"), false},
      {text_field("predicate_id"), true},       {text_field("predicate_type"), false},
      {text_field("object_id"), true},          {text_field("object_type"), true},
      {text_field("object_name"), false},       {map_field("object_external_ids"), false},
      {{"g", "confidence", 0, {}}, true},       {text_field("source_type"), false},
      {text_field("source_id"), true},          {text_field("method", true), false},
      {list_field("chain"), false},             {text_field("model_version", true), false},
      {text_field("organization", true), false}, {text_field("project", true), false},
      {text_field("agent_id", true), false},    {text_field("source_version", true), false},
      {map_field("labels"), false},             {text_field("payload_schema", true), false},
      {text_field("payload_json", true), false}, {{"l", "timestamp", 0, {}}, false},
      {text_field("status"), false},            {text_field("namespace"), true},
      {{"l", "expires_at", 0, {}}, false},
  };
  return columns;
}

// The names a caller may ask for, for the error that lists them.
std::string column_names() {
  std::string names;
  for (const ColumnSpec& c : claim_columns()) names += (names.empty() ? "" : ", ") + c.field.name;
  return names;
}

SchemaNode claim_schema(const std::vector<Col>& columns) {
  std::vector<SchemaNode> fields;
  for (Col c : columns) fields.push_back(claim_columns()[static_cast<size_t>(c)].field);
  return record(std::move(fields));
}

using ColumnBuilder =
    std::variant<TextBuilder, MapBuilder, ListBuilder, ValueBuilder<double>, ValueBuilder<int64_t>>;

ColumnBuilder builder_for(Col c) {
  switch (c) {
    case Col::SubjectExternalIds:
    case Col::ObjectExternalIds:
    case Col::Labels: return MapBuilder{};
    case Col::Chain: return ListBuilder{};
    case Col::Confidence: return ValueBuilder<double>{};
    case Col::Timestamp:
    case Col::ExpiresAt: return ValueBuilder<int64_t>{};
    default: return TextBuilder{};
  }
}

// One batch of the asked columns, filled from the views a claim stream hands
// over (each valid during its `add` only, so every value is copied here).
class ClaimColumns final : public zorlet_store::backend::ClaimSink {
 public:
  explicit ClaimColumns(const std::vector<Col>& columns) : columns_(columns) {
    builders_.reserve(columns.size());
    for (Col c : columns) builders_.push_back(builder_for(c));
  }

  // Room for the rows to come: offsets and values exactly, a start for texts.
  void expect(size_t rows) override {
    constexpr size_t kTextBytes = 16;
    for (ColumnBuilder& b : builders_)
      std::visit(
          [&](auto& x) {
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, TextBuilder>) x.reserve(rows, kTextBytes);
            else x.reserve(rows);
          },
          b);
  }

  void add(const ClaimView& c) override {
    for (size_t i = 0; i < columns_.size(); ++i) append(columns_[i], builders_[i], c);
    ++rows_;
  }

  ArrayParts finish() {
    std::vector<ArrayParts> cols;
    cols.reserve(builders_.size());
    for (ColumnBuilder& b : builders_) cols.push_back(std::visit([](auto& x) { return x.finish(); }, b));
    return record_parts(rows_, std::move(cols));
  }

 private:
  static void append(Col col, ColumnBuilder& b, const ClaimView& c) {
    auto text = [&]() -> TextBuilder& { return std::get<TextBuilder>(b); };
    auto map = [&]() -> MapBuilder& { return std::get<MapBuilder>(b); };
    switch (col) {
      case Col::ClaimId: return text().add(c.claim_id);
      case Col::ContentId: return text().add(c.content_id);
      case Col::SubjectId: return text().add(c.subject.id);
      case Col::SubjectType: return text().add(c.subject.entity_type);
      case Col::SubjectName: return text().add(c.subject.display_name);
      case Col::SubjectExternalIds: return map().add(c.subject.external_ids);
      case Col::PredicateId: return text().add(c.predicate_id);
      case Col::PredicateType: return text().add(c.predicate_type);
      case Col::ObjectId: return text().add(c.object.id);
      case Col::ObjectType: return text().add(c.object.entity_type);
      case Col::ObjectName: return text().add(c.object.display_name);
      case Col::ObjectExternalIds: return map().add(c.object.external_ids);
      case Col::Confidence: return std::get<ValueBuilder<double>>(b).add(c.confidence);
      case Col::SourceType: return text().add(c.source_type);
      case Col::SourceId: return text().add(c.source_id);
      case Col::Method: return text().add_opt(c.method);
      case Col::Chain: return std::get<ListBuilder>(b).add(c.chain);
      case Col::ModelVersion: return text().add_opt(c.model_version);
      case Col::Organization: return text().add_opt(c.organization);
      case Col::Project: return text().add_opt(c.project);
      case Col::AgentId: return text().add_opt(c.agent_id);
      case Col::SourceVersion: return text().add_opt(c.source_version);
      case Col::Labels: return map().add(c.labels);
      // The payload as the claim dict shows it: schema_ref and data_json.
      case Col::PayloadSchema: return c.has_payload ? text().add(c.schema_ref) : text().add_null();
      case Col::PayloadJson: return c.has_payload ? text().add(c.data_json) : text().add_null();
      case Col::Timestamp: return std::get<ValueBuilder<int64_t>>(b).add(c.timestamp);
      case Col::Status: return text().add(zorlet_core::types::status_name(c.status));
      case Col::Namespace: return text().add(c.ns);
      case Col::ExpiresAt: return std::get<ValueBuilder<int64_t>>(b).add(c.expires_at);
    }
  }

  const std::vector<Col>& columns_;
  std::vector<ColumnBuilder> builders_;
  int64_t rows_ = 0;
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
    external_ids_.add(zorlet_store::backend::TextMapView(e.external_ids));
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

using zorlet_store::backend::ClaimStream;
using zorlet_store::backend::EntityScan;

enum class StreamKind { Claims, Entities };

// What every capsule of one stream object shares: the once-only mark, the
// asked columns and the snapshot, taken when the stream object was made. The
// capsule that pulls the first batch wins the mark and moves the scan out, so
// the snapshot ends with that capsule (or, never read, with the last holder
// of this).
struct StreamSource {
  std::atomic<bool> read{false};
  std::vector<Col> columns;
  std::unique_ptr<ClaimStream> claims;
  std::unique_ptr<EntityScan> entities;
  pid_t pid = ::getpid();  // a stream belongs to the process that made it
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
    return guarded(
        [&] { export_schema(kind_ == StreamKind::Claims ? claim_schema(source_->columns) : entity_schema(), out); });
  }

  int next(ArrowArray* out) {
    if (!error_.empty()) return last_rc_;
    if (done_) {
      *out = ArrowArray{};
      return 0;
    }
    // A fork() child holds a copy of its parent's snapshot that it must not
    // read (the read transaction's reader slot is the parent's).
    if (::getpid() != source_->pid) {
      error_ = "this Arrow stream was opened before fork(); open the store again in the child and ask for a new "
               "stream there";
      return last_rc_ = EIO;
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
      ClaimColumns batch(source_->columns);
      n = claims_->next(batch, batch_size_);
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
  std::unique_ptr<ClaimStream> claims_;  // the snapshot, once this capsule reads it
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
PyObject* new_stream(PyObject* store, uint64_t batch_size, std::shared_ptr<StreamSource> source, StreamKind kind) {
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

bool batch_size_ok(uint64_t batch_size) {
  if (batch_size != 0) return true;
  PyErr_SetString(PyExc_ValueError, "batch_size must be at least 1");
  return false;
}

// ---- arrow_claims' arguments ----

using zorlet_store::backend::ClaimSelection;

// The keyword-only arguments after batch_size, in declaration order.
constexpr const char* kClaimsParams[] = {"batch_size",   "columns",       "entity_id",     "source_id",
                                         "content_id",   "predicate_id",  "min_timestamp", "max_timestamp",
                                         "predicate_type", "source_type", "min_confidence"};
constexpr int kClaimsParamCount = static_cast<int>(std::size(kClaimsParams));

// The asked columns as positions in the pinned schema, in the caller's order;
// ValueError listing the valid names for an unknown or repeated one.
bool parse_columns(PyObject* arg, std::vector<Col>& out) {
  const auto& all = claim_columns();
  if (!arg || arg == Py_None) {
    for (size_t i = 0; i < all.size(); ++i) out.push_back(static_cast<Col>(i));
    return true;
  }
  std::vector<std::string> names;
  if (!conv::text_list(arg, "columns", names)) return false;
  if (names.empty()) {
    PyErr_Format(PyExc_ValueError, "columns names no column; the columns are: %s", column_names().c_str());
    return false;
  }
  for (const std::string& name : names) {
    auto at = std::find_if(all.begin(), all.end(), [&](const ColumnSpec& c) { return c.field.name == name; });
    if (at == all.end()) {
      PyErr_Format(PyExc_ValueError, "unknown column '%s'; the columns are: %s", name.c_str(),
                   column_names().c_str());
      return false;
    }
    Col col = static_cast<Col>(at - all.begin());
    if (std::find(out.begin(), out.end(), col) != out.end()) {
      PyErr_Format(PyExc_ValueError, "column '%s' is asked for twice; the columns are: %s", name.c_str(),
                   column_names().c_str());
      return false;
    }
    out.push_back(col);
  }
  return true;
}

bool given(PyObject* arg) { return arg && arg != Py_None; }

// The one selector among the arguments (the time window counts as one, its
// two bounds together); ValueError naming both when two are given.
bool parse_selection(PyObject* const* slot, ClaimSelection& sel) {
  using By = ClaimSelection::By;
  struct Selector {
    int slot;
    By by;
  };
  constexpr Selector kSelectors[] = {{2, By::Entity}, {3, By::Source}, {4, By::Content}, {5, By::Predicate},
                                     {6, By::TimeRange}, {7, By::TimeRange}};
  const char* chosen = nullptr;
  for (const Selector& s : kSelectors) {
    if (!given(slot[s.slot])) continue;
    const char* name = kClaimsParams[s.slot];
    if (chosen && !(sel.by == By::TimeRange && s.by == By::TimeRange)) {
      auto label = [](const char* n) -> std::string {
        std::string_view v(n);
        return v == "min_timestamp" || v == "max_timestamp" ? "the time window (min_timestamp/max_timestamp)"
                                                            : std::string(n);
      };
      PyErr_Format(PyExc_ValueError, "arrow_claims takes at most one selector; got %s and %s",
                   label(chosen).c_str(), label(name).c_str());
      return false;
    }
    chosen = name;
    sel.by = s.by;
    if (s.by == By::TimeRange) {
      if (!conv::i64(slot[s.slot], name, s.slot == 6 ? sel.min_ts : sel.max_ts)) return false;
    } else if (!conv::text(slot[s.slot], name, sel.key)) {
      return false;
    }
  }
  return true;
}

// arrow_claims(batch_size=65536, *, columns=None, <one selector>, <filters>):
// bound by hand, as its eleven parameters and the keyword-only mark go beyond
// what one method entry declares.
PyObject* arrow_claims(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "arrow_claims() takes at most 1 positional argument (%zd given)", nargs);
    return nullptr;
  }
  PyObject* slot[kClaimsParamCount] = {};
  if (!bind_args("arrow_claims", kClaimsParams, kClaimsParamCount, 0, args, nargs, kwnames, slot)) return nullptr;
  uint64_t batch_size = 65536;
  double min_confidence = 0.0;
  auto source = std::make_shared<StreamSource>();
  ClaimSelection sel;
  if (!conv::u64(slot[0], "batch_size", batch_size) || !batch_size_ok(batch_size) ||
      !parse_columns(slot[1], source->columns) || !parse_selection(slot, sel) ||
      !conv::opt_text(slot[8], "predicate_type", sel.filters.predicate_type) ||
      !conv::opt_text(slot[9], "source_type", sel.filters.source_type) ||
      !conv::f64(slot[10], "min_confidence", min_confidence))
    return nullptr;
  // claims_for always applies its bound; the other lookups have none, so
  // their rows stay theirs unless a bound is asked for.
  if (sel.by == ClaimSelection::By::Entity || min_confidence != 0.0) sel.filters.min_confidence = min_confidence;
  sel.summary_only = !sel.filters.predicate_type && !sel.filters.source_type &&
                     std::all_of(source->columns.begin(), source->columns.end(),
                                 [](Col c) { return claim_columns()[static_cast<size_t>(c)].summary; });
  return with_access(self, Access::Shared, [&](NativeStore& s) {
    source->claims = s.stream_claims(sel);
    return new_stream(self, batch_size, std::move(source), StreamKind::Claims);
  });
}

// The stream object is made under shared access; each batch it yields takes
// shared access again for its fill.
PyObject* arrow_entities(Self self, uint64_t batch_size) {
  if (!batch_size_ok(batch_size)) return nullptr;
  return with_access(self.obj, Access::Shared, [&](NativeStore& s) {
    auto source = std::make_shared<StreamSource>();
    source->entities = s.scan_entities();
    return new_stream(self.obj, batch_size, std::move(source), StreamKind::Entities);
  });
}

bool install_bound_by_hand(const MethodDef&) { return true; }

}  // namespace

extern const MethodDef kArrowMethods[] = {
    // Its own signature leads the doc, as its arguments are bound by hand.
    MethodDef{
        "arrow_claims", {}, 0, {},
        "arrow_claims($self, batch_size=65536, *, columns=None, entity_id=None, source_id=None, content_id=None, "
        "predicate_id=None, min_timestamp=None, max_timestamp=None, predicate_type=None, source_type=None, "
        "min_confidence=0.0)\n--\n\n"
        "Claims as an Arrow stream: an object with __arrow_c_stream__ that yields record batches of at most\n"
        "batch_size rows. Read it once, with pyarrow.RecordBatchReader.from_stream, polars.DataFrame(stream)\n"
        "(a DataFrame), duckdb or any Arrow consumer.\n\n"
        "Rows: at most one selector, each giving exactly the rows and order of its lookup: entity_id\n"
        "(claims_for: normalised, alias group), source_id (claims_by_source_id), content_id\n"
        "(claims_by_content_id), predicate_id (claims_by_predicate_id), or the time window min_timestamp/\n"
        "max_timestamp (claims_in_range, either bound open); none: all_claims(). predicate_type,\n"
        "source_type and min_confidence filter any selector's rows as claims_for filters them\n"
        "(min_confidence=0.0 filters nothing beyond what the selector's lookup does).\n\n"
        "columns: names from the 29 claim columns, in the order wanted (default: all, in schema order).\n"
        "Fast path: when every column asked for is one of claim_id, namespace, subject_id, subject_type,\n"
        "object_id, object_type, predicate_id, source_id, confidence, and neither predicate_type nor\n"
        "source_type is given, rows are read from the stored claim summaries without inflating a claim.\n\n"
        "The stream reads one snapshot, taken now, held until it is read to its end, released, or the\n"
        "store closes. ValueError for two selectors, an unknown or repeated column.",
        false, &arrow_claims, &install_bound_by_hand},
    method<&arrow_entities>("arrow_entities", {{"batch_size", "65536"}}, {},
                            "Entities as an Arrow stream (id, name, entity_type, external_ids, claim_count), in "
                            "list_entities()\norder. Read it once."),
    method<&insert_arrow>("insert_arrow", {{"data"}, kProgressParam}, {}, kInsertArrowDoc),
    end_of_methods(),
};

}  // namespace zorlet_py
