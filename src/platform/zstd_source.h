#pragma once
// A streaming Zstandard decoder as a byte source over another byte source.
// Concatenated frames decode one after another and skippable frames are
// passed over; dictionaries are not supported. The end of the inner source
// inside a frame (or before any frame) is `ZstdTruncatedFrame`, never a
// clean end.
//
// Failures: the decoder's own cause (`ZstdUnknownFrame`, `ZstdCorruptData`,
// `ZstdWindowTooLarge`, `ZstdChecksumMismatch`, `ZstdDictionaryUnsupported`,
// `ZstdTruncatedFrame`, `OutOfMemory`) or the inner source's error as it
// came. The first failure is kept: every later read returns it again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/byte_source.h"
#include "platform/error.h"

namespace plumtessel::platform {

// The largest Zstandard window any stream of this system may use: 2^23
// bytes, 8 MiB (the installer payload, the full download and patch blocks).
inline constexpr unsigned kZstdWindowLogMax = 23;

struct ZstdOptions {
  // Frames whose window exceeds 2^window_log_max bytes fail with
  // `ZstdWindowTooLarge`.
  unsigned window_log_max = kZstdWindowLogMax;
  // When set, a frame that carries a content checksum is checked at its end.
  bool verify_checksum = true;
  // Bytes read from the inner source at a time; 0 picks libzstd's preferred
  // input size.
  std::size_t input_buffer = 0;
};

class ZstdSource final : public ByteSource {
 public:
  // `inner` must outlive this source.
  static Result<std::unique_ptr<ZstdSource>> open(ByteSource& inner, const ZstdOptions& options = {});
  ~ZstdSource() override;
  ZstdSource(const ZstdSource&) = delete;
  ZstdSource& operator=(const ZstdSource&) = delete;

  Result<std::size_t> read(std::span<char> buf) override;

  // The first failure, if any.
  std::optional<Error> keptError() const noexcept override { return error_; }

 private:
  struct Impl;
  explicit ZstdSource(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
  std::optional<Error> error_;
};

enum class ZstdFrameType : std::uint8_t { Frame, Skippable };

struct ZstdFrameHeader {
  ZstdFrameType type = ZstdFrameType::Frame;
  // From the window descriptor, or the content size of a single-segment
  // frame; 0 for a skippable frame.
  std::uint64_t window_size = 0;
  std::uint32_t dict_id = 0;
  // Absent when the header does not state it. For a skippable frame: the
  // size of its user data.
  std::optional<std::uint64_t> content_size;
  bool has_checksum = false;
  bool single_segment = false;
  // Bytes of the header, the 4 magic bytes included.
  std::size_t header_size = 0;
};

struct ZstdFrameHeaderProbe {
  // Above 0: the header is incomplete and needs this many bytes in all;
  // `header` is then not filled.
  std::size_t needed = 0;
  ZstdFrameHeader header;
};

// Decodes the frame header at the start of `bytes`. Not a Zstandard or
// skippable frame: `ZstdUnknownFrame`; a malformed header: `ZstdCorruptData`.
Result<ZstdFrameHeaderProbe> probeZstdFrameHeader(std::string_view bytes) noexcept;

}  // namespace plumtessel::platform
