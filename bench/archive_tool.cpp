// Drives the archive recipe on real files, for benchmarks and black-box
// tests:
//   archive_tool index <archive.tar> --recipe <out.json> [--extract <dir>] [--limit <bytes>]
//   archive_tool rebuild <recipe.json> <root-dir> <out.tar>
//   archive_tool verify <recipe.json> <root-dir>
//   archive_tool parse <recipe.json>
// Exit status 0, or 1 with the last stderr line "error: <Name>".

#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_recipe.h"
#include "platform/byte_source.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/io.h"
#include "platform/log.h"

extern char** environ;

namespace plumtessel {
namespace {

using platform::Dir;
using platform::File;
using platform::Io;

void usage() {
  platform::log::line(
      "usage: archive_tool index <archive.tar> --recipe <out.json> [--extract <dir>] [--limit <bytes>]\n"
      "       archive_tool rebuild <recipe.json> <root-dir> <out.tar>\n"
      "       archive_tool verify <recipe.json> <root-dir>\n"
      "       archive_tool parse <recipe.json>");
}

Result<File> openForReading(Io& io, std::string_view path) {
  const platform::OpenOptions options{.follow = true};
  return io.openFile(Dir::cwd(), path, options);
}

// Opening empties an existing file at once, so both callers do this only after their inputs have
// been read or opened.
Result<File> createForWriting(Io& io, std::string_view path) {
  const platform::OpenOptions options{
      .access = platform::Access::Write, .create = true, .truncate = true, .follow = true, .mode = 0644};
  return io.openFile(Dir::cwd(), path, options);
}

// Sizes the buffer from `stat`, then fills it with as many reads as that takes. A file that grows
// meanwhile is cut at the size first seen.
Result<std::string> readWhole(Io& io, std::string_view path) {
  File file = PT_TRY(openForReading(io, path));
  auto st = PT_TRY(io.stat(file));
  // Tested before the buffer is allocated, so an oversized file costs no memory; a file of exactly
  // the limit passes.
  if (st.size > archive_recipe::kMaxRecipeJsonBytes) return fail(Error::RecipeTooLarge);
  std::string bytes(static_cast<std::size_t>(st.size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t n = PT_TRY(io.read(file, std::span<char>(bytes.data() + done, bytes.size() - done)));
    if (n == 0) break;
    done += n;
  }
  // A file that shrank after `stat` ends the loop early. Dropping the unfilled tail keeps its NUL
  // bytes away from the JSON parser.
  bytes.resize(done);
  return bytes;
}

Result<archive_recipe::Owned> readRecipe(Io& io, std::string_view path) {
  std::string bytes = PT_TRY(readWhole(io, path));
  // `bytes` dies when this returns, which is fine because the parsed recipe keeps its own copies
  // of the strings.
  return archive_recipe::parse(std::pmr::get_default_resource(), bytes);
}

std::optional<std::uint64_t> parseCount(std::string_view text) {
  // UINT64_MAX has 20 digits, so longer text is refused even when the extra digits are leading
  // zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `v` cannot wrap. With v = 1844674407370955161, a next digit of
    // 5 gives exactly UINT64_MAX and passes, while 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Result<void> index(Io& io, const std::vector<std::string_view>& args) {
  // args: <archive> then pairs of option and value.
  if (args.size() < 3 || args.size() % 2 == 0) return fail(Error::InvalidArguments);
  std::optional<std::string_view> recipe_path, extract_dir;
  std::optional<std::uint64_t> limit;
  // Starts past the archive name and steps by pairs. The odd argument count required above
  // guarantees that `args[i + 1]` exists: 3 arguments carry one option, 7 carry all three.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    std::string_view option = args[i], value = args[i + 1];
    // An option that is already set fails its own test and falls through to the last branch, so
    // giving one twice is an error, not an override.
    if (option == "--recipe" && !recipe_path) {
      recipe_path = value;
    } else if (option == "--extract" && !extract_dir) {
      extract_dir = value;
    } else if (option == "--limit" && !limit) {
      limit = parseCount(value);
      if (!limit) return fail(Error::InvalidArguments);
    } else {
      return fail(Error::InvalidArguments);
    }
  }
  if (!recipe_path) return fail(Error::InvalidArguments);

  File archive = PT_TRY(openForReading(io, args[0]));
  platform::FileSource source(io, archive);
  std::optional<Dir> dest;
  if (extract_dir) dest.emplace(PT_TRY(io.openDir(Dir::cwd(), *extract_dir, true)));

  // The target stores a reference to the directory handle, so `dest` is declared first and
  // outlives it. Without `--extract` both stay empty and the indexer gets a null target, which
  // means it only reads.
  std::optional<archive_recipe::ExtractionTarget> target;
  if (dest) target.emplace(archive_recipe::ExtractionTarget{io, *dest});
  auto owned =
      PT_TRY(archive_recipe::indexStream(std::pmr::get_default_resource(), source, limit, target ? &*target : nullptr));

  // Created only after indexing has succeeded, so a rejected archive leaves an earlier recipe at
  // this path untouched.
  File out = PT_TRY(createForWriting(io, *recipe_path));
  archive_recipe::FileWriter writer(io, out);
  PT_TRY(archive_recipe::writeRecipe(owned.recipe(), writer));
  // The writer may still hold the end of the JSON in memory, and `fsync` covers only what has
  // reached the file, so the flush comes first.
  PT_TRY(writer.flush());
  return io.fsync(out);
}

// The extracted top-level directory, the recipe's `root`.
Result<Dir> openRoot(Io& io, std::string_view path) { return io.openDir(Dir::cwd(), path, true); }

Result<void> rebuild(Io& io, const std::vector<std::string_view>& args) {
  if (args.size() != 3) return fail(Error::InvalidArguments);
  auto owned = PT_TRY(readRecipe(io, args[0]));
  Dir root = PT_TRY(openRoot(io, args[1]));
  // The recipe has been parsed and the root opened by now, so a failure in either leaves an
  // existing output file as it was.
  File out = PT_TRY(createForWriting(io, args[2]));
  archive_recipe::FileWriter writer(io, out);
  PT_TRY(archive_recipe::reconstruct(std::pmr::get_default_resource(), io, owned.recipe(), root, writer));
  PT_TRY(writer.flush());
  return io.fsync(out);
}

// Creates no output file: the verdict is the returned error alone, which `main` turns into the
// exit status.
Result<void> verify(Io& io, const std::vector<std::string_view>& args) {
  if (args.size() != 2) return fail(Error::InvalidArguments);
  auto owned = PT_TRY(readRecipe(io, args[0]));
  Dir root = PT_TRY(openRoot(io, args[1]));
  return archive_recipe::verifyTree(std::pmr::get_default_resource(), io, owned.recipe(), root);
}

// The parsed recipe is dropped at once; parsing also validates it, so success means that the whole
// recipe was accepted.
Result<void> parseOnly(Io& io, const std::vector<std::string_view>& args) {
  if (args.size() != 1) return fail(Error::InvalidArguments);
  PT_TRY(readRecipe(io, args[0]));
  return {};
}

Result<void> dispatch(Io& io, const std::vector<std::string_view>& args) {
  if (args.empty()) return fail(Error::InvalidArguments);
  // Drops the command name, so each command finds its own first operand at index 0.
  std::vector<std::string_view> rest(args.begin() + 1, args.end());
  if (args[0] == "index") return index(io, rest);
  if (args[0] == "rebuild") return rebuild(io, rest);
  if (args[0] == "verify") return verify(io, rest);
  if (args[0] == "parse") return parseOnly(io, rest);
  return fail(Error::InvalidArguments);
}

}  // namespace
}  // namespace plumtessel

int main(int argc, char** argv) {
  using namespace plumtessel;
  // Declared outside the `try` because the final error line needs it after an exception too.
  platform::EnvMap env;
  Result<void> result;
  try {
    env = platform::parseEnvironment(environ);
    std::vector<std::string_view> args(argv + 1, argv + argc);
    result = dispatch(platform::posixIo(), args);
    // Printed here, ahead of `finalError`, so that the error name remains the last line on stderr.
    if (!result && result.error() == Error::InvalidArguments) usage();
  } catch (const std::bad_alloc&) {
    result = fail(Error::OutOfMemory);
  }
  if (!result) {
    platform::log::finalError(result.error(), env);
    return 1;
  }
  return 0;
}
