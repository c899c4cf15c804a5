// Streaming the installer payload into the tar indexer. Kept apart from the
// rest of the install-root code so that programs which only install the
// uninstall manager do not pull in the indexer.

#include <memory_resource>

#include "archive/archive_recipe.h"
#include "install/install_root.h"
#include "install/install_rules.h"
#include "platform/globals.h"
#include "platform/zstd_source.h"

namespace plumtessel::main {

namespace {

constexpr std::size_t kPayloadReadBytes = 65536;
constexpr std::size_t kRecipeWriteBytes = 65536;

platform::Io& io() { return *g_io; }

bool isPayloadHash(std::string_view hash) noexcept {
  if (hash.empty()) return false;
  for (char c : hash) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<void> extractInstallArchive(std::string_view payload_path, std::string_view destination, std::string_view hash) {
  const platform::OpenOptions options{.access = platform::Access::Read, .nonblock = true};
  const platform::File payload = PT_TRY(io().openFile(platform::Dir::cwd(), payload_path, options));
  const platform::Stat st = PT_TRY(io().stat(payload));
  if (st.kind != platform::FileKind::Regular) return fail(Error::InvalidInstaller);
  platform::FileSource source(io(), payload);
  return extractInstallArchiveReader(source, destination, hash);
}

Result<void> extractInstallArchiveReader(platform::ByteSource& compressed, std::string_view destination,
                                         std::string_view hash) {
  if (!isPayloadHash(hash)) return fail(Error::InvalidArchiveHash);
  const std::string recipe_name = archive_recipe::recipeFileName(hash);

  const platform::Dir dest = PT_TRY(io().openDir(platform::Dir::cwd(), destination, false));
  PT_TRY(io().chmod(dest, 0700));

  platform::ZstdOptions zstd_options;
  zstd_options.window_log_max = platform::kZstdWindowLogMax;
  // A damaged payload must not install silently: the recipe would be built
  // from the same damaged bytes and nothing later would notice.
  zstd_options.verify_checksum = true;
  zstd_options.input_buffer = kPayloadReadBytes;
  std::unique_ptr<platform::ZstdSource> decoder = PT_TRY(platform::ZstdSource::open(compressed, zstd_options));

  Result<archive_recipe::Owned> indexed = [&] {
    // The target owns the opened top-level directory and closes it on
    // every path.
    archive_recipe::ExtractionTarget target{io(), dest};
    return archive_recipe::indexStream(std::pmr::get_default_resource(), *decoder, std::nullopt, &target);
  }();
  if (!indexed) return fail(indexed.error());
  const archive_recipe::ArchiveRecipe& recipe = indexed->recipe();

  const platform::OpenOptions create{
      .access = platform::Access::Write, .create = true, .exclusive = true, .truncate = true, .mode = 0600};
  const platform::File file = PT_TRY(io().openFile(dest, recipe_name, create));
  // Sized before anything is written, so an oversized recipe never reaches
  // the disk. A file left behind on failure goes with the whole extraction
  // directory.
  PT_TRY(archive_recipe::checkSerializedSize(recipe));
  archive_recipe::FileWriter writer(io(), file, kRecipeWriteBytes);
  PT_TRY(archive_recipe::writeRecipe(recipe, writer));
  PT_TRY(writer.flush());
  PT_TRY(io().fsync(file));
  return {};
}

}  // namespace plumtessel::main
