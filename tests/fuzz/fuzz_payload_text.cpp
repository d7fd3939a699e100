// Payload JSON text: whatever the stored-form test vouches for parses, and
// writing what it parses to gives back the very same text, so a read may show
// such text without parsing it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend/lmdb/payload_text.h"
#include "utf8.h"
#include "zorlet_core/json.h"

using namespace zorlet_store::backend::lmdb::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Stored strings are valid UTF-8 and within the depth bound before the test runs.
  if (!zorlet_store::utf8::valid_utf8(text) || text_nests_deeper_than(text, kMaxJsonDepth)) return 0;
  if (!in_stored_form(text)) return 0;
  auto parsed = zorlet_core::json::parse(text);
  if (!parsed || zorlet_core::json::to_text(*parsed) != text) std::abort();
  return 0;
}
