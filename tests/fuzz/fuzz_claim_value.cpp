// Stored claim values of every layout: decoding never crashes, whatever
// decodes survives a round trip through the writer, and the counter rebuild's
// field reader gives the summary the full decode gives, encoded or appended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/lmdb/codec.h"

using namespace zorlet_store::backend::lmdb::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The field views live until the next claim read: take their summary first,
  // encoded and appended after other bytes.
  auto fields = counter_fields(bytes);
  std::string field_summary = fields ? encode_summary(*fields) : std::string();
  std::string appended = "run";
  if (fields && (append_summary(appended, *fields) != field_summary.size() || appended != "run" + field_summary))
    std::abort();
  auto claim = decompress_claim(bytes);
  if (!claim) return 0;
  if (fields && field_summary != encode_summary(summary_of(*claim))) std::abort();
  auto value = encode_claim_value(*claim);
  if (!value) std::abort();
  auto again = decompress_claim(*value);
  if (!again || encode_claim_record(*again) != encode_claim_record(*claim)) std::abort();
  return 0;
}
