// Rebuilding an archive's exact bytes from its recipe and extracted tree, and
// proving that a tree is exactly what its recipe describes.

#include <algorithm>
#include <array>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/archive_recipe.h"
#include "archive/archive_recipe_internal.h"
#include "platform/digest.h"

namespace plumtessel::archive_recipe {

namespace {

constexpr std::array<std::int8_t, 256> kNibble = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (std::size_t c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (std::size_t c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}();

std::string digestText(platform::Sha256& h) {
  const platform::Sha256Digest d = h.finish();
  return platform::hexLower(d);
}

// Fills `chunk` from `file` at `offset` by positional reads; a file that
// ends early has shrunk since it was measured.
Result<void> readChunkAt(platform::Io& io, const platform::File& file, std::span<char> chunk, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < chunk.size()) {
    const std::size_t n = PT_TRY(io.pread(file, chunk.subspan(got), offset + got));
    if (n == 0) return fail(Error::FileSizeMismatch);
    got += n;
  }
  return {};
}

using EntryByPath = std::pmr::unordered_map<std::string_view, const Entry*>;

EntryByPath entryTable(std::pmr::memory_resource* mr, const ArchiveRecipe& recipe) {
  EntryByPath table(mr);
  table.reserve(recipe.entries.size());
  for (const Entry& e : recipe.entries) table.emplace(e.path, &e);
  return table;
}

std::string_view lastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The directory that held the previous path, kept open: members come in
// archive order, so most paths share the parent of the one before, and the
// component-by-component walk from the root is paid once per directory
// instead of once per file. Opened exactly as `openParent` opens it.
class ParentCache {
 public:
  ParentCache(platform::Io& io, const platform::Dir& root) : io_(io), root_(root) {}

  Result<const platform::Dir*> parentOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return &root_;
    const std::string_view dirs = path.substr(0, slash);
    if (valid_ && dirs == dirs_) return &dir_;
    valid_ = false;
    dir_ = PT_TRY(openParent(io_, root_, path, false));
    dirs_.assign(dirs);
    valid_ = true;
    return &dir_;
  }

 private:
  platform::Io& io_;
  const platform::Dir& root_;
  platform::Dir dir_;
  std::string dirs_;
  bool valid_ = false;
};

class Reconstruction {
 public:
  Reconstruction(std::pmr::memory_resource* mr, platform::Io& io, const ArchiveRecipe& recipe,
                 const platform::Dir& root, ByteWriter& out)
      : io_(io),
        recipe_(recipe),
        out_(out),
        buf_(kChunkSize, mr),
        by_path_(entryTable(mr, recipe)),
        parents_(io, root) {}

  Result<void> run() {
    for (const Span& s : recipe_.spans) {
      if (s.literal_hex) {
        PT_TRY(literal(*s.literal_hex));
      } else {
        PT_TRY(file(*s.path, s.size));
      }
    }
    if (digestText(archive_) != recipe_.archive_sha256) return fail(Error::ArchiveHashMismatch);
    return {};
  }

 private:
  Result<void> literal(std::string_view hex) {
    while (!hex.empty()) {
      const std::size_t pairs = std::min(hex.size() / 2, kChunkSize);
      char* out = buf_.data();
      for (std::size_t i = 0; i < pairs; ++i) {
        const auto hi = kNibble[static_cast<unsigned char>(hex[2 * i])];
        const auto lo = kNibble[static_cast<unsigned char>(hex[2 * i + 1])];
        out[i] = static_cast<char>((hi << 4) | lo);
      }
      PT_TRY(emit(std::string_view(out, pairs)));
      hex.remove_prefix(pairs * 2);
    }
    return {};
  }

  Result<void> file(std::string_view path, std::uint64_t size) {
    const platform::Dir* parent = PT_TRY(parents_.parentOf(path));
    platform::Stat st;
    const platform::File f = PT_TRY(openRegularFileIn(io_, *parent, lastComponent(path), &st));
    if (st.size != size) return fail(Error::FileSizeMismatch);
    const auto it = by_path_.find(path);
    if (it == by_path_.end() || !it->second->sha256) return fail(Error::InvalidRecipe);
    for (std::uint64_t off = 0; off < size;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - off, kChunkSize));
      const std::span<char> chunk(buf_.data(), n);
      PT_TRY(readChunkAt(io_, f, chunk, off));
      const std::string_view bytes(chunk.data(), n);
      file_.update(bytes);
      PT_TRY(emit(bytes));
      off += n;
    }
    if (digestText(file_) != *it->second->sha256) return fail(Error::FileHashMismatch);
    return {};
  }

  Result<void> emit(std::string_view bytes) {
    archive_.update(bytes);
    return out_.write(bytes);
  }

  platform::Io& io_;
  const ArchiveRecipe& recipe_;
  ByteWriter& out_;
  std::pmr::vector<char> buf_;
  EntryByPath by_path_;
  ParentCache parents_;
  platform::Sha256 archive_;
  platform::Sha256 file_;
};

platform::FileKind expectedKind(Kind k) {
  switch (k) {
    case Kind::directory: return platform::FileKind::Directory;
    case Kind::symlink: return platform::FileKind::SymLink;
    case Kind::file:
    case Kind::hardlink: break;
  }
  return platform::FileKind::Regular;
}

class Verification {
 public:
  Verification(std::pmr::memory_resource* mr, platform::Io& io, const ArchiveRecipe& recipe, const platform::Dir& root)
      : io_(io), recipe_(recipe), root_(root), by_path_(entryTable(mr, recipe)), kinds_(mr), parents_(io, root) {}

  Result<void> run() {
    kinds_.reserve(recipe_.entries.size());
    for (const Entry& e : recipe_.entries) kinds_.emplace(e.path, e.kind);
    for (const Entry& e : recipe_.entries) {
      PT_TRY(expectAncestors(e.path));
      PT_TRY(checkEntry(e));
    }
    const std::size_t met = PT_TRY(walk());
    if (met != kinds_.size()) return fail(Error::MissingStagedPath);
    return {};
  }

 private:
  // An ancestor the recipe does not list must exist as a directory. Walking
  // up stops at the first one already known to be a directory: its own
  // ancestors are (or will be, when its entry comes) in the table already.
  Result<void> expectAncestors(std::string_view path) {
    for (std::size_t cut = path.rfind('/'); cut != std::string_view::npos && cut != 0; cut = path.rfind('/', cut - 1)) {
      const auto [it, added] = kinds_.emplace(path.substr(0, cut), Kind::directory);
      if (!added) {
        if (it->second != Kind::directory) return fail(Error::NonDirectoryArchiveAncestor);
        break;
      }
    }
    return {};
  }

  Result<void> checkEntry(const Entry& e) {
    const platform::Dir& parent = *PT_TRY(parents_.parentOf(e.path));
    const std::string_view name = lastComponent(e.path);
    const platform::Stat st = PT_TRY(io_.statAt(parent, name, false));
    if (st.kind != expectedKind(e.kind)) return fail(Error::StagedEntryTypeMismatch);
    if (e.kind == Kind::symlink) {
      const std::string text = PT_TRY(io_.readLinkAt(parent, name));
      if (text != *e.link_target) return fail(Error::StagedLinkTargetMismatch);
    } else if (e.kind == Kind::hardlink) {
      const auto it = by_path_.find(*e.link_target);
      if (it == by_path_.end()) return fail(Error::InvalidLinkTarget);
      const Entry& target = *it->second;
      {
        const platform::File f = PT_TRY(openRegularFileIn(io_, parent, name));
        const std::string digest = PT_TRY(hashFile(io_, f, target.size));
        if (!target.sha256 || digest != *target.sha256) return fail(Error::FileHashMismatch);
      }
      const platform::File t = PT_TRY(openRegularFile(io_, root_, target.path));
      const platform::Stat tst = PT_TRY(io_.stat(t));
      if (tst.ino != st.ino || tst.dev != st.dev) return fail(Error::StagedHardlinkTargetMismatch);
    }
    return {};
  }

  struct Level {
    platform::Dir dir;
    std::string path;  // relative to the root directory; empty for the root
    std::vector<platform::DirEntry> names;
    std::size_t next = 0;
  };

  // Every name below the root must be expected, with the expected kind.
  // Returns how many names were met.
  Result<std::size_t> walk() {
    std::vector<Level> stack;
    {
      Level top;
      top.dir = PT_TRY(io_.openDir(root_, "."));
      top.names = PT_TRY(io_.readDir(top.dir));
      stack.push_back(std::move(top));
    }
    std::size_t met = 0;
    std::string path;
    while (!stack.empty()) {
      Level& level = stack.back();
      if (level.next == level.names.size()) {
        stack.pop_back();
        continue;
      }
      const platform::DirEntry& listed = level.names[level.next++];
      const std::string& name = listed.name;
      path.assign(level.path);
      if (!path.empty()) path.push_back('/');
      path.append(name);
      const auto it = kinds_.find(path);
      if (it == kinds_.end()) return fail(Error::UnexpectedStagedPath);
      // The listing's own kind is what a no-follow stat would give; stat
      // only where the file system does not report it.
      platform::FileKind kind = listed.kind;
      if (kind == platform::FileKind::Unknown) kind = PT_TRY(io_.statAt(level.dir, name, false)).kind;
      if (kind != expectedKind(it->second)) return fail(Error::StagedEntryTypeMismatch);
      ++met;
      if (kind == platform::FileKind::Directory) {
        Level child;
        child.dir = PT_TRY(io_.openDir(level.dir, name));
        child.names = PT_TRY(io_.readDir(child.dir));
        child.path = path;
        stack.push_back(std::move(child));  // `level` is not used after this
      }
    }
    return met;
  }

  platform::Io& io_;
  const ArchiveRecipe& recipe_;
  const platform::Dir& root_;
  EntryByPath by_path_;
  std::pmr::unordered_map<std::string_view, Kind> kinds_;
  ParentCache parents_;
};

}  // namespace

Result<void> reconstruct(std::pmr::memory_resource* allocator, platform::Io& io, const ArchiveRecipe& recipe,
                         const platform::Dir& root, ByteWriter& out) {
  PT_TRY(validate(allocator, recipe));
  Reconstruction r(allocator, io, recipe, root, out);
  return r.run();
}

Result<std::string> hashFile(platform::Io& io, const platform::File& file, std::uint64_t expected_size) {
  const platform::Stat st = PT_TRY(io.stat(file));
  if (st.kind != platform::FileKind::Regular || st.size != expected_size) return fail(Error::FileSizeMismatch);
  std::string buf(kChunkSize, '\0');
  platform::Sha256 h;
  for (std::uint64_t off = 0; off < expected_size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(expected_size - off, kChunkSize));
    PT_TRY(readChunkAt(io, file, std::span<char>(buf.data(), n), off));
    h.update(std::string_view(buf.data(), n));
    off += n;
  }
  return digestText(h);
}

Result<void> verifyTree(std::pmr::memory_resource* allocator, platform::Io& io, const ArchiveRecipe& recipe,
                        const platform::Dir& root) {
  {
    DiscardWriter discard;
    PT_TRY(reconstruct(allocator, io, recipe, root, discard));
  }
  Verification v(allocator, io, recipe, root);
  return v.run();
}

}  // namespace plumtessel::archive_recipe
