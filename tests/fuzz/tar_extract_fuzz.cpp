// The tar indexer with an extraction target: the input is extracted into a
// scratch directory, next to a sibling directory that nothing may touch.
// What must hold for any input:
// - every file-system call is made relative to a handle below the scratch
//   directory, never by an absolute path or through ".." (ConfinedIo);
// - afterwards the scratch directory holds nothing but the archive's root
//   (or nothing), the sibling is as it was, and no symbolic link in the
//   extracted tree points, by its text, above the root;
// - with and without a target, the indexer accepts the same archives and
//   builds the same recipe (extraction only adds what the disk refuses);
// and for an accepted archive:
// - the extracted tree verifies against its recipe, and the archive rebuilt
//   from the tree is the input, byte for byte.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_recipe.h"
#include "fuzz_support.h"
#include "platform/byte_source.h"

namespace {

using namespace plumtessel;
using fuzz::writeFile;
namespace ar = archive_recipe;

constexpr std::string_view kSentinel = "left alone";

std::string readFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Whether a link at `link_dir_depth` directories below the root stays, by
// its text alone, at or below the root (the same lexical walk as
// resolution, written out independently).
bool staysInside(std::string_view text, std::size_t depth) {
  if (text.empty() || text.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view c = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    if (c == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!c.empty() && c != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Every symbolic link below `dir` (at `depth` below the root) stays inside.
void checkLinks(const std::string& dir, std::size_t depth) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;  // a mode the archive gave it; root reads anyway
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    const std::string path = dir + "/" + n;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char text[8192];
      const ssize_t len = ::readlink(path.c_str(), text, sizeof text);
      PT_FUZZ_CHECK(len >= 0 && staysInside(std::string_view(text, static_cast<std::size_t>(len)), depth), path);
    } else if (S_ISDIR(st.st_mode)) {
      checkLinks(path, depth + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytesOf(data, size);
  std::pmr::memory_resource* mr = std::pmr::new_delete_resource();
  static fuzz::ConfinedIo io;

  const std::string run = fuzz::scratchRoot() + "/run";
  const std::string dest = run + "/dest";
  const std::string outside = run + "/outside";
  fuzz::removeTree(run);
  PT_FUZZ_CHECK(::mkdir(run.c_str(), 0755) == 0 && ::mkdir(dest.c_str(), 0755) == 0 &&
                ::mkdir(outside.c_str(), 0755) == 0);
  writeFile(outside + "/sentinel", kSentinel);

  std::optional<std::string> root_name;
  {
    auto dest_dir = platform::posixIo().openDir(platform::Dir::cwd(), dest, false);
    PT_FUZZ_CHECK(dest_dir.has_value());
    ar::ExtractionTarget target{io, *dest_dir};
    platform::MemoryByteSource source(input);
    auto extracted = ar::indexStream(mr, source, std::nullopt, &target);
    fuzz::outcome(extracted);

    platform::MemoryByteSource again(input);
    auto indexed = ar::indexStream(mr, again, std::nullopt, nullptr);
    // Extraction can refuse more than indexing (a name the disk will not
    // take, a chain of links that never ends), never less.
    if (extracted) {
      PT_FUZZ_CHECK(indexed.has_value());
      PT_FUZZ_CHECK(fuzz::sameRecipe(extracted->recipe(), indexed->recipe()));
    }
    if (target.root_opened) root_name = std::string(extracted ? extracted->recipe().root : "");

    if (extracted) {
      const ArchiveRecipe& recipe = extracted->recipe();
      PT_FUZZ_CHECK(target.root_opened);
      auto verified = ar::verifyTree(mr, io, recipe, target.root_dir);
      PT_FUZZ_CHECK(verified.has_value(), verified ? "" : fuzz::errorText(verified.error()));
      std::string rebuilt;
      rebuilt.reserve(size);
      ar::StringWriter writer(rebuilt);
      auto rebuilt_ok = ar::reconstruct(mr, io, recipe, target.root_dir, writer);
      PT_FUZZ_CHECK(rebuilt_ok.has_value(), rebuilt_ok ? "" : fuzz::errorText(rebuilt_ok.error()));
      PT_FUZZ_CHECK(rebuilt == input, "the tree does not rebuild the archive");
    }
  }

  // Nothing beside the archive's root, and the sibling untouched.
  const auto in_dest = fuzz::listing(dest);
  PT_FUZZ_CHECK(in_dest.has_value());
  PT_FUZZ_CHECK(in_dest->empty() || in_dest->find('\0') == in_dest->size() - 1, "more than one name in the scratch");
  if (root_name && !root_name->empty()) PT_FUZZ_CHECK(*in_dest == *root_name + '\0');
  PT_FUZZ_CHECK(fuzz::listing(run) == std::optional<std::string>(std::string("dest\0outside\0", 13)));
  PT_FUZZ_CHECK(fuzz::listing(outside) == std::optional<std::string>(std::string("sentinel\0", 9)));
  PT_FUZZ_CHECK(readFile(outside + "/sentinel") == kSentinel);
  if (!in_dest->empty()) checkLinks(dest + "/" + in_dest->substr(0, in_dest->size() - 1), 0);
  return 0;
}
