// zstd for stored claim values; the envelope is described in claim_zstd.h.
#include "backend/lmdb/claim_zstd.h"

#include <algorithm>
#include <cstring>
#include <memory>

// ZSTD_c_literalCompressionMode is one of zstd's advanced parameters, set
// through the stable ZSTD_CCtx_setParameter; a library that does not know it
// refuses it, and the context then keeps its default.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "backend/lmdb/codec.h"

namespace zorlet_store::backend::lmdb::codec {

namespace {

using zorlet_core::errors::fail;

constexpr int kZstdLevel = 3;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Contexts are costly to set up; each thread keeps one of each for its life.
// Frames carry zstd's content checksum (4 bytes): a byte changed on disk in
// a record's literals would otherwise decode to a different claim without a
// word; with it the record does not decode and is reported.
//
// Literals are stored raw rather than Huffman-coded. A claim record is a few
// hundred bytes, and building a Huffman table for so few literals costs more
// than the rest of the frame: on ~300-byte records it takes compression from
// about 6.8 to 2.8 microseconds a record, for frames about 0.5% larger. The
// frames stay standard ones that every zstd decoder reads.
ZSTD_CCtx* compression_context() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx = [] {
    std::unique_ptr<ZSTD_CCtx, CCtxFree> c(ZSTD_createCCtx());
    if (c && (ZSTD_isError(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, kZstdLevel)) ||
              ZSTD_isError(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_checksumFlag, 1))))
      c.reset();
    if (c) ZSTD_CCtx_setParameter(c.get(), ZSTD_c_literalCompressionMode, ZSTD_ps_disable);
    return c;
  }();
  return ctx.get();
}

// The decompression context and the buffer inflated claims land in. The
// buffer is reused across reads and trimmed when one large claim grew it.
struct Inflater {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx{ZSTD_createDCtx()};
  std::unique_ptr<char[]> buf;
  size_t cap = 0;

  static constexpr size_t kKeepBytes = size_t{4} << 20;

  void grow(size_t want, size_t used) {
    auto bigger = std::make_unique_for_overwrite<char[]>(want);
    if (used) std::memcpy(bigger.get(), buf.get(), used);
    buf = std::move(bigger);
    cap = want;
  }
  void trim() {
    if (cap > kKeepBytes) {
      buf.reset();
      cap = 0;
    }
  }

  // Decompresses every frame of `src`; the result lives in `buf` until the
  // next call. Output grows with what the frames actually produce, capped at
  // kMaxClaimRecordBytes, so the sizes announced in frame headers are never
  // trusted for an allocation beyond a small multiple of the input.
  Decoded<std::string_view> inflate(std::string_view src) {
    if (src.empty()) return std::string_view();
    if (!ctx) return std::unexpected(std::string("cannot allocate a zstd decompression context"));
    ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_only);

    size_t guess = src.size() * 8 + 4096;
    unsigned long long announced = ZSTD_getFrameContentSize(src.data(), src.size());
    if (announced != ZSTD_CONTENTSIZE_UNKNOWN && announced != ZSTD_CONTENTSIZE_ERROR && announced < guess)
      guess = static_cast<size_t>(announced) + 1;  // +1 leaves room to see the end
    guess = std::min(guess, kMaxClaimRecordBytes);
    if (cap < guess) grow(guess, 0);

    // The usual value: one frame that announces its size. The one-shot decoder
    // skips the streaming bookkeeping, which is a fair share of the cost for
    // a record of a few hundred bytes. It writes at most `announced` bytes and
    // fails unless the input is exactly whole frames (a short input, trailing
    // bytes, or later frames with more output than that), so anything unusual
    // takes the streaming path below and is judged there. Frames after the
    // first that add no output decode alike on either path.
    if (announced != ZSTD_CONTENTSIZE_UNKNOWN && announced != ZSTD_CONTENTSIZE_ERROR && announced < cap) {
      size_t n = ZSTD_decompressDCtx(ctx.get(), buf.get(), static_cast<size_t>(announced), src.data(), src.size());
      if (!ZSTD_isError(n) && n == announced) return std::string_view(buf.get(), n);
      ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_only);
    }

    ZSTD_inBuffer in{src.data(), src.size(), 0};
    size_t produced = 0;
    size_t last = 0;
    for (;;) {
      if (produced == cap) {
        if (cap >= kMaxClaimRecordBytes)
          return std::unexpected("decompressed claim exceeds " + std::to_string(kMaxClaimRecordBytes) + " bytes");
        grow(std::min(kMaxClaimRecordBytes, std::max<size_t>(cap * 2, 4096)), produced);
      }
      ZSTD_outBuffer out{buf.get(), cap, produced};
      last = ZSTD_decompressStream(ctx.get(), &out, &in);
      if (ZSTD_isError(last)) return std::unexpected(std::string(ZSTD_getErrorName(last)));
      produced = out.pos;
      // Input consumed and output not full: the decoder has flushed all it can.
      if (in.pos == in.size && out.pos < out.size) break;
    }
    if (last != 0) return std::unexpected(std::string("truncated zstd frame"));
    return std::string_view(buf.get(), produced);
  }
};

Inflater& inflater() {
  thread_local Inflater state;
  return state;
}

}  // namespace

Result<std::string_view> compress_claim_record(std::string_view record, std::string& buffer) {
  ZSTD_CCtx* cctx = compression_context();
  if (!cctx) return fail("zstd compress", "cannot allocate a zstd compression context");
  size_t bound = ZSTD_compressBound(record.size());
  size_t rc = 0;
  buffer.resize_and_overwrite(bound + 1, [&](char* p, size_t) {
    p[0] = '\x01';
    rc = ZSTD_compress2(cctx, p + 1, bound, record.data(), record.size());
    return ZSTD_isError(rc) ? size_t{0} : rc + 1;
  });
  if (ZSTD_isError(rc)) return fail("zstd compress", ZSTD_getErrorName(rc));
  return std::string_view(buffer);
}

Result<std::string> compress_claim_record(std::string_view record) {
  std::string value;
  if (auto r = compress_claim_record(record, value); !r) return fail(r.error());
  value.shrink_to_fit();  // the bound is about twice what a claim usually needs
  return value;
}

Result<std::string_view> claim_record_in(std::string_view value, bool& inflated) {
  inflated = false;
  if (value.empty()) return fail("decompress", "empty claim data");
  switch (static_cast<uint8_t>(value[0])) {
    case 1: {
      auto body = inflater().inflate(value.substr(1));
      if (!body) return fail("zstd decompress", body.error());
      inflated = true;
      return *body;
    }
    case 0:
      return value.substr(1);
    default:
      return value;
  }
}

bool single_checksummed_frame(std::string_view value) {
  // Frame header: magic (4 bytes), then the descriptor, whose bit 2 is the
  // content checksum flag.
  if (value.size() < 6 || static_cast<uint8_t>(value[0]) != 1 || !(static_cast<uint8_t>(value[5]) & 0x04)) return false;
  const std::string_view frame = value.substr(1);
  return ZSTD_findFrameCompressedSize(frame.data(), frame.size()) == frame.size();
}

void release_claim_buffer() { inflater().trim(); }

}  // namespace zorlet_store::backend::lmdb::codec
