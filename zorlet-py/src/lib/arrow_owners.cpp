/*
 * Builds Arrow C schema and array structs from plain C++ trees, and gives each exported struct a
 * release callback that frees what it points into. export_schema and export_array recurse
 * depth-first. Each level puts its node's data in a heap-allocated private block and exports the
 * children into that block's vectors. It then points the C struct's fields at that storage and
 * hands the block over as private_data. The release callbacks first release every child whose
 * release pointer is still set, then delete the block and null the struct's own release field,
 * which marks it released.
 */
#include "arrow_owners.h"

#include <cstring>
#include <memory>
#include <type_traits>

namespace zorlet_py::arrow {

namespace {

// Holds the strings and child structs the exported ArrowSchema points into; child_ptrs is the
// pointer array the C struct's children field needs.
struct SchemaPrivate {
  std::string format, name;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_ptrs;
};

// Children go first because their structs live inside priv, which is deleted next.
void release_schema(ArrowSchema* schema) {
  auto* priv = static_cast<SchemaPrivate*>(schema->private_data);
  for (ArrowSchema& child : priv->children)
    if (child.release) child.release(&child);
  delete priv;
  schema->release = nullptr;
}

struct ArrayPrivate {
  std::vector<Buffer> buffers;  // their heap blocks are what `buffers` below point into
  std::vector<const void*> buffer_ptrs;
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_ptrs;
};

// Consumers may not accept a null pointer for a present but empty buffer.
alignas(64) const uint8_t kEmptyBuffer[64] = {};

// An absent buffer (monostate, as in record_parts' validity slot) exports as nullptr. An empty
// vector exports as kEmptyBuffer, so the pointer is never null.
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

}  // namespace

SchemaNode text_field(const char* name, bool nullable) { return {"u", name, nullable ? ARROW_FLAG_NULLABLE : 0, {}}; }
SchemaNode list_field(const char* name) { return {"+l", name, 0, {text_field("item", true)}}; }
// The entries struct gets a non-nullable "key" and a nullable "value", both text.
SchemaNode map_field(const char* name) {
  return {"+m", name, 0, {{"+s", "entries", 0, {text_field("key"), text_field("value", true)}}}};
}
SchemaNode record(std::vector<SchemaNode> columns) { return {"+s", "", 0, std::move(columns)}; }

void export_schema(const SchemaNode& node, ArrowSchema* out) {
  auto priv = std::make_unique<SchemaPrivate>();
  priv->format = node.format;
  priv->name = node.name;
  // The size is fixed before any address is taken, so the pointers pushed into child_ptrs stay
  // valid; growing children by push_back could reallocate and leave them dangling.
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
  // Ownership passes to the struct only here, so anything thrown earlier frees the block through
  // the unique_ptr.
  out->private_data = priv.release();
}

ArrayParts record_parts(int64_t rows, std::vector<ArrayParts> columns) {
  // One buffer, a monostate, so the struct array has no validity bitmap and its null_count is 0.
  return ArrayParts{rows, 0, {Buffer{}}, std::move(columns)};
}

void export_array(ArrayParts&& parts, ArrowArray* out) {
  auto priv = std::make_unique<ArrayPrivate>();
  // The pointers are taken from priv's own buffers after the move. priv->buffers is not changed
  // afterwards, so each pointer stays valid until release_array.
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
  // Exported arrays always start at their first element; a consumer slices through its own offset.
  out->offset = 0;
  out->n_buffers = static_cast<int64_t>(priv->buffer_ptrs.size());
  out->n_children = static_cast<int64_t>(priv->children.size());
  out->buffers = priv->buffer_ptrs.data();
  out->children = priv->child_ptrs.empty() ? nullptr : priv->child_ptrs.data();
  out->dictionary = nullptr;
  out->release = release_array;
  out->private_data = priv.release();
}

// Prefers the producer's get_last_error text. It falls back to strerror(rc) when the callback is
// missing or returns null, so EIO with no message gives the system's text for EIO.
std::string StreamOwner::error_text(int rc) {
  const char* msg = s.get_last_error ? s.get_last_error(&s) : nullptr;
  return msg ? std::string(msg) : std::string(std::strerror(rc));
}

}  // namespace zorlet_py::arrow
