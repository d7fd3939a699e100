// The envelope of a stored claim value and its zstd frame:
//
//   claim value := 0x01 zstd-frame(claim record)   (what the writer produces, level 3,
//                                                    with the frame's content checksum;
//                                                    frames written earlier have none)
//                | 0x00 claim record
//                | claim record                     (untagged, written before the envelope)
//
// Compression and decompression contexts live one per thread for its life;
// inflated records land in a per-thread buffer that is reused from read to
// read and trimmed after a large one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zorlet_core/errors.h"

namespace zorlet_store::backend::lmdb::codec {

using zorlet_core::errors::Result;

// Largest claim record the store writes or inflates. A zstd frame can expand
// some 30000-fold, so a small damaged value could otherwise ask for gigabytes;
// the writer refuses records above the same bound, so every claim it accepts
// can be read back.
inline constexpr size_t kMaxClaimRecordBytes = size_t{256} << 20;

// The record inside a stored claim value: inflated into this thread's buffer
// for 0x01, the rest for 0x00, the whole value when untagged. `inflated` says
// whether the thread's buffer holds it (valid until the next claim read on
// this thread). Errors: "decompress" (empty value), "zstd decompress".
Result<std::string_view> claim_record_in(std::string_view value, bool& inflated);

// Whether `value` is a tagged value of one frame carrying the content
// checksum, as the writer makes them (frames of earlier writers have none).
bool single_checksummed_frame(std::string_view value);

// Gives back this thread's inflate buffer when one large claim grew it.
void release_claim_buffer();

}  // namespace zorlet_store::backend::lmdb::codec
