// Rebuilding an archive's exact bytes from its recipe and extracted tree, and
// proving that a tree is exactly what its recipe describes.

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/archive_chunks.h"
#include "archive/archive_recipe.h"
#include "archive/archive_recipe_internal.h"
#include "platform/digest.h"
#include "platform/hex.h"
#include "platform/lane.h"
#include "platform/path.h"

namespace plumtessel::archive_recipe {

namespace {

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
      platform::unhexInto(out, hex.substr(0, pairs * 2));
      PT_TRY(emit(std::string_view(out, pairs)));
      hex.remove_prefix(pairs * 2);
    }
    return {};
  }

  Result<void> file(std::string_view path, std::uint64_t size) {
    const platform::Dir* parent = PT_TRY(parents_.parentOf(path));
    platform::Stat st;
    const platform::File f = PT_TRY(openRegularFileIn(io_, *parent, platform::afterLastSlash(path), &st));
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

// How many lanes hash file contents for verification.
constexpr std::size_t kHashLanes = 4;

// The content half of verification: every file's size and digest and the
// archive digest, as a reconstruction into nowhere proves them, with the
// hashing spread over lanes. This thread opens and reads every file in span
// order (so each kind of I/O operation is issued by one lane, in order) into
// the shared chunks, packing small files together; the archive digest lane
// hashes literals and contents in span order; file digests go to a bounded
// set of lanes, one chunk per job, a file that continues into the next
// chunk staying on its lane. The failure reported is the first in span
// order.
class ContentCheck {
 public:
  ContentCheck(std::pmr::memory_resource* mr, platform::Io& io, const ArchiveRecipe& recipe, const platform::Dir& root)
      : io_(io), recipe_(recipe), by_path_(entryTable(mr, recipe)), parents_(io, root) {}

  ~ContentCheck() {
    // Lanes first: their jobs use what follows.
    hash_lanes_.clear();
    archive_lane_.reset();
    if (chunk_) pool_.release(chunk_);
  }

  Result<void> run() {
    startLanes();
    std::size_t index = 0;
    Result<void> failed;
    for (const Span& span : recipe_.spans) {
      if (bad_span_.load(std::memory_order_relaxed) < index) break;  // a file before this one is wrong already
      if (span.literal_hex) {
        if (!span.literal_hex->empty()) archive_items_.push_back(Item{{}, *span.literal_hex});
      } else if (auto r = file(index, *span.path, span.size); !r) {
        failed = r;
        break;
      }
      ++index;
    }
    post();
    if (archive_lane_) archive_lane_->drain();
    for (auto& lane : hash_lanes_) lane->drain();
    const std::size_t bad = bad_span_.load(std::memory_order_relaxed);
    // A wrong digest of an earlier file beats the failure that ended the
    // reading; the archive digest is only compared when every file passed.
    if (bad < index || (failed.has_value() && bad != kNone)) return fail(Error::FileHashMismatch);
    if (!failed.has_value()) return failed;
    if (digestText(archive_) != recipe_.archive_sha256) return fail(Error::ArchiveHashMismatch);
    return {};
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  struct Item {
    std::string_view bytes;  // file content in the current chunk
    std::string_view hex;    // or a literal span, as text
  };
  struct Slice {
    std::string_view bytes;
    std::size_t span = 0;
    const std::string_view* expected = nullptr;  // set on the file's last slice
  };

  void startLanes() {
    auto lane = platform::Lane::start();
    if (lane) archive_lane_ = std::move(*lane);
    for (std::size_t i = 0; i < kHashLanes; ++i) {
      auto hash_lane = platform::Lane::start();
      if (!hash_lane) break;
      hash_lanes_.push_back(std::move(*hash_lane));
    }
    hashers_.resize(std::max<std::size_t>(hash_lanes_.size(), 1));
  }

  Result<void> file(std::size_t index, std::string_view path, std::uint64_t size) {
    const platform::Dir* parent = PT_TRY(parents_.parentOf(path));
    platform::Stat st;
    const platform::File f = PT_TRY(openRegularFileIn(io_, *parent, platform::afterLastSlash(path), &st));
    if (st.size != size) return fail(Error::FileSizeMismatch);
    const auto it = by_path_.find(path);
    if (it == by_path_.end() || !it->second->sha256) return fail(Error::InvalidRecipe);
    const std::string_view* expected = &*it->second->sha256;
    if (size == 0) slices_.push_back(Slice{{}, index, expected});
    for (std::uint64_t off = 0; off < size;) {
      if (!chunk_) {
        chunk_ = pool_.acquire();
        if (!chunk_) return fail(Error::OutOfMemory);
      } else if (chunk_->size == kChunkSize) {
        post();
        continue;
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - off, kChunkSize - chunk_->size));
      const std::span<char> into(chunk_->bytes.get() + chunk_->size, n);
      PT_TRY(readChunkAt(io_, f, into, off));
      chunk_->size += n;
      off += n;
      const std::string_view bytes(into.data(), n);
      archive_items_.push_back(Item{bytes, {}});
      slices_.push_back(Slice{bytes, index, off == size ? expected : nullptr});
    }
    return {};
  }

  // Hands the current chunk and what refers to it to the lanes.
  void post() {
    Chunk* c = chunk_;
    chunk_ = nullptr;
    if (!archive_items_.empty()) {
      if (c) ChunkPool::retain(c);
      postTo(archive_lane_.get(), [this, c, items = std::move(archive_items_)] {
        for (const Item& item : items) item.hex.empty() ? archive_.update(item.bytes) : literal(item.hex);
        if (c) pool_.release(c);
      });
      archive_items_.clear();
    }
    if (!slices_.empty()) {
      // A file begun in an earlier chunk stays with the hasher that has
      // its state; otherwise the next lane in turn takes the chunk.
      const bool continues = open_file_;
      if (!continues) next_lane_ = (next_lane_ + 1) % hashers_.size();
      const std::size_t lane = next_lane_;
      open_file_ = slices_.back().expected == nullptr;
      if (c) ChunkPool::retain(c);
      postTo(lane < hash_lanes_.size() ? hash_lanes_[lane].get() : nullptr,
             [this, c, lane, slices = std::move(slices_)] {
               platform::Sha256& h = hashers_[lane];
               for (const Slice& sl : slices) {
                 h.update(sl.bytes);
                 if (sl.expected && digestText(h) != *sl.expected) noteBad(sl.span);
               }
               if (c) pool_.release(c);
             });
      slices_.clear();
    }
    if (c) pool_.release(c);
  }

  void noteBad(std::size_t span) {
    std::size_t seen = bad_span_.load(std::memory_order_relaxed);
    while (span < seen && !bad_span_.compare_exchange_weak(seen, span, std::memory_order_relaxed)) {
    }
  }

  // On the archive lane.
  void literal(std::string_view hex) {
    while (!hex.empty()) {
      const std::size_t pairs = std::min(hex.size() / 2, kChunkSize);
      platform::unhexInto(literal_buf_.data(), hex.substr(0, pairs * 2));
      archive_.update(std::string_view(literal_buf_.data(), pairs));
      hex.remove_prefix(pairs * 2);
    }
  }

  platform::Io& io_;
  const ArchiveRecipe& recipe_;
  EntryByPath by_path_;
  ParentCache parents_;
  ChunkPool pool_;
  Chunk* chunk_ = nullptr;
  std::vector<Item> archive_items_;
  std::vector<Slice> slices_;
  bool open_file_ = false;  // the last file handed out continues in the next chunk
  std::size_t next_lane_ = 0;
  std::atomic<std::size_t> bad_span_{kNone};
  platform::Sha256 archive_;                                       // on the archive lane
  std::vector<char> literal_buf_ = std::vector<char>(kChunkSize);  // on the archive lane
  std::vector<platform::Sha256> hashers_;                          // one per hash lane
  std::unique_ptr<platform::Lane> archive_lane_;
  std::vector<std::unique_ptr<platform::Lane>> hash_lanes_;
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
    const std::string_view name = platform::afterLastSlash(e.path);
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

EntryByPath entryTable(std::pmr::memory_resource* mr, const ArchiveRecipe& recipe) {
  EntryByPath table(mr);
  table.reserve(recipe.entries.size());
  for (const Entry& e : recipe.entries) table.emplace(e.path, &e);
  return table;
}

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
  // What a reconstruction into nowhere would prove, the hashing spread
  // over lanes; then the names, kinds and links.
  PT_TRY(validate(allocator, recipe));
  {
    ContentCheck content(allocator, io, recipe, root);
    PT_TRY(content.run());
  }
  Verification v(allocator, io, recipe, root);
  return v.run();
}

}  // namespace plumtessel::archive_recipe
