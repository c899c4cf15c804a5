#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_forceIgnoreChecksum, ZSTD_getFrameHeader
#include "platform/zstd_source.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <new>
#include <vector>

namespace plumtessel::platform {
namespace {

Error mapZstdError(std::size_t code) noexcept {
  switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_prefix_unknown: return Error::ZstdUnknownFrame;
    case ZSTD_error_frameParameter_windowTooLarge: return Error::ZstdWindowTooLarge;
    case ZSTD_error_checksum_wrong: return Error::ZstdChecksumMismatch;
    case ZSTD_error_dictionary_wrong: return Error::ZstdDictionaryUnsupported;
    case ZSTD_error_memory_allocation: return Error::OutOfMemory;
    // Without a dictionary, "dictionary corrupted" means a block that refers
    // to tables no earlier block set up: damaged data like the rest.
    case ZSTD_error_dictionary_corrupted:
    default: return Error::ZstdCorruptData;
  }
}

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};

}  // namespace

struct ZstdSource::Impl {
  ByteSource* inner = nullptr;
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx;
  std::vector<char> input;
  ZSTD_inBuffer in{nullptr, 0, 0};
  // The last decoder call filled the whole output: it may hold more.
  bool flush_pending = false;
  // 0 when the decoder stands between frames (or before the first one).
  std::size_t last_hint = 0;
  bool seen_input = false;
  bool inner_ended = false;
};

ZstdSource::ZstdSource(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ZstdSource::~ZstdSource() = default;

Result<std::unique_ptr<ZstdSource>> ZstdSource::open(ByteSource& inner, const ZstdOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->inner = &inner;
  impl->dctx.reset(ZSTD_createDCtx());
  if (!impl->dctx) return fail(Error::OutOfMemory);
  ZSTD_DCtx* d = impl->dctx.get();
  if (ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, static_cast<int>(options.window_log_max))))
    return fail(Error::InvalidArgument);
  if (ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_forceIgnoreChecksum,
                                          options.verify_checksum ? ZSTD_d_validateChecksum : ZSTD_d_ignoreChecksum)))
    return fail(Error::InvalidArgument);
  impl->input.resize(options.input_buffer ? options.input_buffer : ZSTD_DStreamInSize());
  return std::unique_ptr<ZstdSource>(new ZstdSource(std::move(impl)));
}

Result<std::size_t> ZstdSource::read(std::span<char> buf) {
  if (error_) return fail(*error_);
  if (buf.empty()) return 0;
  Impl& s = *impl_;
  auto failWith = [&](Error e) -> Result<std::size_t> {
    error_ = e;
    return fail(e);
  };
  for (;;) {
    if (s.in.pos < s.in.size || s.flush_pending) {
      ZSTD_outBuffer out{buf.data(), buf.size(), 0};
      const std::size_t in_before = s.in.pos;
      std::size_t ret = ZSTD_decompressStream(s.dctx.get(), &out, &s.in);
      if (ZSTD_isError(ret)) return failWith(mapZstdError(ret));
      // A call that moved nothing (a flush after a frame that had already
      // ended) answers with the next frame's header hint: that is no frame
      // in progress.
      if (out.pos > 0 || s.in.pos > in_before) s.last_hint = ret;
      s.flush_pending = out.pos == out.size;
      if (out.pos > 0) return out.pos;
      continue;
    }
    if (s.inner_ended) {
      // Ending inside a frame, or with no frame at all, is a truncation.
      if (s.last_hint != 0 || !s.seen_input) return failWith(Error::ZstdTruncatedFrame);
      return 0;
    }
    auto n = s.inner->read(std::span<char>(s.input));
    if (!n) return failWith(n.error());
    if (*n == 0) {
      s.inner_ended = true;
      continue;
    }
    s.seen_input = true;
    s.in = ZSTD_inBuffer{s.input.data(), *n, 0};
  }
}

Result<ZstdFrameHeaderProbe> probeZstdFrameHeader(std::string_view bytes) noexcept {
  ZSTD_frameHeader zfh{};
  std::size_t ret = ZSTD_getFrameHeader(&zfh, bytes.data(), bytes.size());
  if (ZSTD_isError(ret)) return fail(mapZstdError(ret));
  ZstdFrameHeaderProbe probe;
  if (ret > 0) {
    probe.needed = ret;
    return probe;
  }
  ZstdFrameHeader& h = probe.header;
  h.header_size = zfh.headerSize;
  if (zfh.frameType == ZSTD_skippableFrame) {
    h.type = ZstdFrameType::Skippable;
    h.content_size = zfh.frameContentSize;
    return probe;
  }
  h.type = ZstdFrameType::Frame;
  h.window_size = zfh.windowSize;
  h.dict_id = zfh.dictID;
  if (zfh.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) h.content_size = zfh.frameContentSize;
  h.has_checksum = zfh.checksumFlag != 0;
  // Frame header descriptor: byte 4, bit 5 is the single-segment flag.
  h.single_segment = (static_cast<unsigned char>(bytes[4]) & 0x20) != 0;
  return probe;
}

}  // namespace plumtessel::platform
