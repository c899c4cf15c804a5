// The full download: the whole artifact streamed into a fresh stage, its
// Zstandard frames decoded, indexed and extracted in one pass, so that the
// recipe is built from exactly the bytes that were written. The fallback of
// a preparation whose patch chain is unavailable.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/zstd_source.h"
#include "update/prepare/prepare_update.h"
#include "update/prepare/prepare_update_http.h"

namespace plumtessel::prepare_update {

namespace {

// The decoded stream is cut one byte past the largest archive, so that an
// oversized one is told apart from one of exactly the limit.
constexpr std::uint64_t kDecodedLimit = kMaxTarBytes + 1;

// Ends the stream after `limit` bytes of the source.
class LimitedSource final : public platform::ByteSource {
 public:
  LimitedSource(platform::ByteSource& inner, std::uint64_t limit) noexcept : inner_(inner), left_(limit) {}
  Result<std::size_t> read(std::span<char> buf) override {
    if (left_ == 0 || buf.empty()) return 0;
    if (buf.size() > left_) buf = buf.first(static_cast<std::size_t>(left_));
    const std::size_t n = PT_TRY(inner_.read(buf));
    left_ -= n;
    return n;
  }

 private:
  platform::ByteSource& inner_;
  std::uint64_t left_;
};

}  // namespace

Result<archive_recipe::Owned> Engine::fullDownload() {
  if (staged) {
    if (PT_TRY(io->statAt(*app_parent_dir, stage_name, false)).kind != platform::FileKind::Directory)
      return fail(Error::InvalidUpdateStage);
    PT_TRY(io->deleteTree(*app_parent_dir, stage_name));
    staged = false;
  }
  PT_TRY(io->makeDir(*app_parent_dir, stage_name, kStageMode));
  staged = true;
  const platform::Dir stage = PT_TRY(io->openDir(*app_parent_dir, stage_name, false));

  const std::string url = artifactUrl(download_base_url.value_or(base_url), artifact_file, transaction_id);
  prepare_update_http::Options options;
  options.max_bytes = prepare_update_http::kMaxDownloadBytes;
  options.timeout_ms = prepare_update_http::kDownloadTimeoutMs;
  if (installation_id) options.installation_id = std::string(*installation_id);
  FullDownloadContext context{*this, stage, std::nullopt};
  PT_TRY(prepare_update_http::fetch(
      *io, url,
      [&context](prepare_update_http::CountedReader& body) {
        auto consumed = context.consume(body);
        // The indexer reads the body ahead of what it has judged, so a
        // failure other than the body's own lies earlier in the stream than
        // anything the body met meanwhile.
        if (!consumed && consumed.error() != Error::ReadFailed) body.consumerFailedFirst();
        return consumed;
      },
      options));
  // The consumer accepted the body, so it holds the recipe.
  if (!context.recipe) return fail(Error::Unexpected);

  const BundleIdentity identity = PT_TRY(stageIdentityAt(context.recipe->recipe(), stage_name, false));
  PT_TRY(checkTarget(identity, context.recipe->recipe()));
  return std::move(*context.recipe);
}

Result<void> Engine::FullDownloadContext::consume(platform::ByteSource& body) {
  platform::ZstdOptions zstd;
  zstd.window_log_max = platform::kZstdWindowLogMax;
  // A frame damaged inside file content would otherwise extract silently: the
  // recipe is built from the same bytes, so nothing later would notice.
  zstd.verify_checksum = true;
  const std::unique_ptr<platform::ZstdSource> decoder = PT_TRY(platform::ZstdSource::open(body, zstd));
  LimitedSource limited(*decoder, kDecodedLimit);

  Result<archive_recipe::Owned> indexed = [&] {
    // The target owns the bundle directory the indexer opens and closes it
    // on every path.
    archive_recipe::ExtractionTarget target{*engine.io, stage_dir};
    return archive_recipe::indexStream(engine.allocator, limited, engine.tar_size, &target);
  }();
  // The indexer reads its source ahead, so the decoder may have failed on
  // bytes the indexer never reached: its cause is the one to report only
  // when the indexer failed because the decoder did.
  if (!indexed) {
    if (indexed.error() != Error::ReadFailed) return fail(indexed.error());
    return fail(decoder->keptError().value_or(Error::ReadFailed));
  }
  recipe = std::move(*indexed);
  if (recipe->recipe().archive_size > kMaxTarBytes) return fail(Error::UpdateArchiveTooLarge);
  return {};
}

}  // namespace plumtessel::prepare_update
