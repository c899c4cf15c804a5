// The patch header check and the streaming patch reader, over the input as a
// patch file and a fixed old archive (patch_old_archive.h; the seeds were
// made against the same bytes). What must hold for any input:
// - the reader never hands out more than the header's new size, ends cleanly
//   only after exactly that many bytes, and keeps ending cleanly after that;
// - once it fails it keeps failing with `ReadFailed` and keeps a cause that is
//   neither `ReadFailed` nor the clean end;
// - the outcome and the bytes do not depend on how much the consumer asks
//   for at a time;
// - an accepted patch gives exactly what a plain, whole-buffer application of
//   the same control, diff and extra streams gives (decoded by libzstd
//   directly), the reference below.

#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "archive/stream_patch.h"
#include "fuzz_support.h"
#include "patch_old_archive.h"
#include "platform/digest.h"
#include "platform/hex.h"

namespace {

using namespace plumtessel;
namespace sp = stream_patch;

// Output beyond this is not read: the reader is streaming, and a patch may
// declare and produce far more than a fuzzing run can wait for.
constexpr std::uint64_t kReadCap = 16u << 20;
// The reference holds whole streams in memory; larger ones are not compared.
constexpr std::size_t kReferenceCap = 4u << 20;

struct Outcome {
  std::optional<Error> cause;  // nullopt: a clean end
  std::uint64_t produced = 0;
  std::string digest;
  bool capped = false;
};

Outcome readAll(sp::PatchReader& reader, std::size_t step, std::uint64_t new_size, std::string* keep) {
  Outcome o;
  platform::Sha256 h;
  std::string buf(step, '\0');
  for (;;) {
    auto n = reader.read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      PT_FUZZ_CHECK(n.error() == Error::ReadFailed, fuzz::errorText(n.error()));
      const auto kept = reader.keptError();
      PT_FUZZ_CHECK(kept.has_value() && *kept != Error::ReadFailed && *kept != Error::EndOfStream);
      auto again = reader.read(std::span<char>(buf.data(), buf.size()));
      PT_FUZZ_CHECK(!again && again.error() == Error::ReadFailed);
      PT_FUZZ_CHECK(reader.keptError() == kept);
      o.cause = *kept;
      break;
    }
    if (*n == 0) {
      PT_FUZZ_CHECK(reader.finished());
      PT_FUZZ_CHECK(o.produced == new_size, "a clean end before the new size");
      auto again = reader.read(std::span<char>(buf.data(), buf.size()));
      PT_FUZZ_CHECK(again && *again == 0);
      break;
    }
    PT_FUZZ_CHECK(*n <= buf.size());
    o.produced += *n;
    PT_FUZZ_CHECK(o.produced <= new_size, "more bytes than the new size");
    h.update(std::string_view(buf.data(), *n));
    if (keep) keep->append(buf.data(), *n);
    if (o.produced >= kReadCap) {
      o.capped = true;
      break;
    }
  }
  o.digest = platform::hexLower(h.finish());
  return o;
}

std::optional<std::string> decodeWhole(std::string_view frame) {
  std::string out(kReferenceCap, '\0');
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return std::nullopt;
  out.resize(n);
  return out;
}

std::int64_t signMagnitude(std::string_view at) { return sp::decodeSignMagnitude(at.data()); }

struct Streams {
  std::string control, diff, extra;
};

// The three streams decoded whole by libzstd, or nullopt. libzstd's one-shot
// decoding is stricter than its streaming: it refuses a frame that declares
// a content size its blocks do not hold, which streaming lets pass when the
// last block is empty. Such a frame yields the same bytes either way, so it
// is no concern of the comparison, which is about the patch application.
std::optional<Streams> decodeStreams(std::string_view patch, const sp::PatchHeader& h) {
  auto control = decodeWhole(patch.substr(h.controlOffset(), h.control_length));
  auto diff = decodeWhole(patch.substr(h.diffOffset(), h.diff_length));
  auto extra = decodeWhole(patch.substr(h.extraOffset(), h.extraLength()));
  if (!control || !diff || !extra) return std::nullopt;
  return Streams{std::move(*control), std::move(*diff), std::move(*extra)};
}

// The application as the format states it, over whole buffers; nullopt for
// a patch it refuses.
std::optional<std::string> reference(const Streams& s, const sp::PatchHeader& h, std::string_view old) {
  const std::string* control = &s.control;
  const std::string* diff = &s.diff;
  const std::string* extra = &s.extra;
  if (control->size() % 24 != 0) return std::nullopt;
  std::string out;
  std::int64_t old_pos = 0;
  std::size_t dpos = 0, epos = 0;
  std::optional<std::int64_t> pending;
  const std::uint64_t max_records = 2 * h.new_size + 1024;
  for (std::size_t rec = 0; rec * 24 < control->size(); ++rec) {
    if (pending && __builtin_add_overflow(old_pos, *pending, &old_pos)) return std::nullopt;
    if (rec >= max_records) return std::nullopt;
    const std::string_view r = std::string_view(*control).substr(rec * 24, 24);
    const std::int64_t x = signMagnitude(r.substr(0, 8)), y = signMagnitude(r.substr(8, 8));
    pending = signMagnitude(r.substr(16, 8));
    if (x < 0 || y < 0) return std::nullopt;
    const std::uint64_t left = h.new_size - out.size();
    if (static_cast<std::uint64_t>(x) > left || static_cast<std::uint64_t>(y) > left - static_cast<std::uint64_t>(x))
      return std::nullopt;
    if (static_cast<std::uint64_t>(x) > diff->size() - dpos || static_cast<std::uint64_t>(y) > extra->size() - epos)
      return std::nullopt;
    for (std::int64_t k = 0; k < x; ++k) {
      std::int64_t at;
      if (__builtin_add_overflow(old_pos, k, &at)) return std::nullopt;
      const unsigned char add = at >= 0 && static_cast<std::uint64_t>(at) < old.size()
                                    ? static_cast<unsigned char>(old[static_cast<std::size_t>(at)])
                                    : 0;
      out.push_back(static_cast<char>(static_cast<unsigned char>((*diff)[dpos++]) + add));
    }
    if (__builtin_add_overflow(old_pos, x, &old_pos)) return std::nullopt;
    out.append(*extra, epos, static_cast<std::size_t>(y));
    epos += static_cast<std::size_t>(y);
  }
  if (out.size() != h.new_size || dpos != diff->size() || epos != extra->size()) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view patch = fuzz::bytesOf(data, size);
  static const std::string old = fuzz::patchOldArchive();
  static const int fd = ::memfd_create("patch", MFD_CLOEXEC);
  PT_FUZZ_CHECK(fd >= 0);
  PT_FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  PT_FUZZ_CHECK(::pwrite(fd, patch.data(), patch.size(), 0) == static_cast<ssize_t>(patch.size()));
  platform::Io& io = platform::posixIo();
  const platform::File file(::dup(fd));

  auto header = sp::checkHeader(io, file);
  if (!header) return fuzz::outcome(header), 0;
  PT_FUZZ_CHECK(header->file_length == size);
  PT_FUZZ_CHECK(header->extraOffset() <= header->file_length);

  sp::MemorySource source(old);
  std::optional<Outcome> first;
  std::string bytes;
  for (std::size_t step : {std::size_t{65536}, 1 + size % 4093}) {
    auto reader = sp::PatchReader::open(io, file, *header, source);
    if (!reader) {
      fuzz::outcome(reader);
      PT_FUZZ_CHECK(reader.error() != Error::ReadFailed && reader.error() != Error::EndOfStream);
      return 0;
    }
    Outcome o = readAll(**reader, step, header->new_size, first ? nullptr : &bytes);
    if (!first) {
      first = o;
      continue;
    }
    if (first->capped || o.capped) break;
    PT_FUZZ_CHECK(o.cause == first->cause && o.produced == first->produced && o.digest == first->digest,
                  "the outcome depends on the read size");
  }

  fuzz::outcome(first->capped ? "capped" : first->cause ? errorName(*first->cause) : "accepted");
  if (first->cause || first->capped) return 0;
  if (header->new_size > kReferenceCap) return 0;
  const auto streams = decodeStreams(patch, *header);
  if (!streams) return 0;
  const auto expected = reference(*streams, *header, old);
  PT_FUZZ_CHECK(expected.has_value(), "the reader accepts what the plain application refuses");
  PT_FUZZ_CHECK(*expected == bytes, "the reader's output differs from the plain application");
  return 0;
}
