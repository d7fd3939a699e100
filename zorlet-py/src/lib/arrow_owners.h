// Owners of the Arrow C structs (arrow_abi.h), both ways.
//
// Out: a schema or a record batch built here as plain C++ values
// (`SchemaNode`, `ArrayParts`) and exported into a consumer's struct, which
// then owns it: its release callback frees what it points into.
//
// In: a struct a producer filled (`SchemaOwner`, `ArrayOwner`,
// `StreamOwner`), released by its owner on every path, exactly once.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "arrow_abi.h"

namespace zorlet_py::arrow {

// ---- Out ----

struct SchemaNode {
  std::string format;
  std::string name;
  int64_t flags = 0;
  std::vector<SchemaNode> children;
};

SchemaNode text_field(const char* name, bool nullable = false);
SchemaNode list_field(const char* name);
SchemaNode map_field(const char* name);
SchemaNode record(std::vector<SchemaNode> columns);

// Fills `out` with `node`; `out` then owns a copy of it.
void export_schema(const SchemaNode& node, ArrowSchema* out);

// A buffer of an array, its heap block what the exported pointer points into.
using Buffer = std::variant<std::monostate, std::vector<uint8_t>, std::vector<int32_t>, std::vector<int64_t>,
                            std::vector<uint64_t>, std::vector<double>, std::vector<char>>;

struct ArrayParts {
  int64_t length = 0;
  int64_t null_count = 0;
  std::vector<Buffer> buffers;
  std::vector<ArrayParts> children;
};

// A record batch (a struct array) of `rows` rows and these columns.
ArrayParts record_parts(int64_t rows, std::vector<ArrayParts> columns);

// Moves `parts` into `out`, which then owns them.
void export_array(ArrayParts&& parts, ArrowArray* out);

// ---- In ----

struct SchemaOwner {
  ArrowSchema s{};
  SchemaOwner() = default;
  SchemaOwner(const SchemaOwner&) = delete;
  SchemaOwner& operator=(const SchemaOwner&) = delete;
  ~SchemaOwner() {
    if (s.release) s.release(&s);
  }
};

struct ArrayOwner {
  ArrowArray a{};
  ArrayOwner() = default;
  ArrayOwner(const ArrayOwner&) = delete;
  ArrayOwner& operator=(const ArrayOwner&) = delete;
  ~ArrayOwner() { reset(); }
  void reset() {
    if (a.release) a.release(&a);
    a = ArrowArray{};
  }
};

struct StreamOwner {
  ArrowArrayStream s{};
  StreamOwner() = default;
  StreamOwner(const StreamOwner&) = delete;
  StreamOwner& operator=(const StreamOwner&) = delete;
  ~StreamOwner() { release(); }
  void release() {
    if (s.release) s.release(&s);
  }
  // What the producer says of its failure `rc`, or the errno's text.
  std::string error_text(int rc);
};

}  // namespace zorlet_py::arrow
