// The extraction's operations on disk, its sync lane and the writer lane
// (archive_index_extraction.h).

#include "archive/archive_index_extraction.h"

#include <algorithm>
#include <utility>

#include "archive/archive_recipe_internal.h"
#include "platform/path.h"

namespace plumtessel::archive_recipe::indexing {

namespace {

// Write-back of a large file is started every this many bytes and at its
// end; smaller files are left to a background sync of the whole file system
// once this many bytes of them have been written. Either way the final
// batch sync finds little left to wait for.
constexpr std::uint64_t kWriteBackStep = 8u << 20;
constexpr std::uint64_t kBackgroundSyncBytes = 32u << 20;

// How many created files may wait for the writer lane at once: each holds
// a descriptor, and a process may have as few as 256.
constexpr std::size_t kFilesInFlight = 64;

}  // namespace

// --- the extraction ----------------------------------------------------------

Result<void> Extraction::openRoot(std::string_view root) {
  if (t_.root_opened) return {};
  PT_TRY(t_.io.makeDir(t_.dest_dir, root, 0777));
  t_.root_dir = PT_TRY(t_.io.openDir(t_.dest_dir, root, false));
  t_.root_opened = true;
  return {};
}

Result<File> Extraction::createFile(std::string_view path, std::uint32_t mode, bool& needs_mode) {
  const Dir& parent = *PT_TRY(parentOf(path));
  needs_mode = !mask_ || (mode & *mask_) != 0;
  const platform::OpenOptions options{.access = platform::Access::Write,
                                      .create = true,
                                      .exclusive = true,
                                      .truncate = true,
                                      .mode = needs_mode ? 0666 : mode};
  return t_.io.openFile(parent, platform::afterLastSlash(path), options);
}

Result<void> Extraction::written(const File& file, std::uint64_t done, std::uint64_t size) {
  if (size < kWriteBackStep) {
    if (done < size) return {};
    small_bytes_ += size;
    if (small_bytes_ >= kBackgroundSyncBytes) {
      small_bytes_ = 0;
      backgroundSync();
    }
    return {};
  }
  if (done - started_ >= kWriteBackStep || (done == size && done > started_)) {
    PT_TRY(t_.io.startWriteBack(file, started_, done - started_));
    started_ = done;
  }
  if (done == size) started_ = 0;
  return {};
}

Result<void> Extraction::makeDirectory(std::string_view path) {
  const Dir& parent = *PT_TRY(parentOf(path));
  std::string_view leaf = platform::afterLastSlash(path);
  auto made = t_.io.makeDir(parent, leaf, 0777);
  if (!made && made.error() != Error::PathAlreadyExists) return fail(made.error());
  // Whatever holds the name now must be a real directory.
  Dir dir = PT_TRY(t_.io.openDir(parent, leaf, false));
  // Its members usually follow it directly.
  remember(path, std::move(dir));
  return {};
}

Result<void> Extraction::finish(const ArchiveRecipe& recipe) {
  forget();
  PT_TRY(finalSync());
  PT_TRY(createLinks(recipe));
  return applyDirectoryModes(recipe);
}

void Extraction::backgroundSync() {
  if (!sync_lane_) {
    auto lane = platform::Lane::start();
    if (!lane) return;  // the final sync alone then does it all
    sync_lane_ = std::move(*lane);
  }
  {
    std::lock_guard guard(sync_lock_);
    if (sync_queued_) return;
    sync_queued_ = true;
  }
  sync_lane_->post([this] {
    {
      std::lock_guard guard(sync_lock_);
      sync_queued_ = false;
    }
    auto synced = t_.io.syncFileSystem(t_.root_dir);
    std::lock_guard guard(sync_lock_);
    if (!synced && !sync_error_) sync_error_ = synced.error();
  });
}

Result<void> Extraction::finalSync() {
  if (!sync_lane_) return t_.io.syncFileSystem(t_.root_dir);
  Result<void> final_sync;
  sync_lane_->post([&] { final_sync = t_.io.syncFileSystem(t_.root_dir); });
  sync_lane_->drain();
  sync_lane_.reset();
  if (sync_error_) return fail(*sync_error_);
  return final_sync;
}

Result<const Dir*> Extraction::parentOf(std::string_view path) {
  const std::string_view parent_path = platform::beforeLastSlash(path).value_or(std::string_view());
  if (!cached_ || parent_path != cached_path_) {
    forget();
    Dir parent = PT_TRY(openParent(t_.io, t_.root_dir, path, true));
    remember(parent_path, std::move(parent));
  }
  return &*cached_;
}

Result<void> Extraction::createLinks(const ArchiveRecipe& recipe) {
  std::unordered_map<std::string_view, std::size_t> by_path;
  by_path.reserve(recipe.entries.size());
  for (std::size_t i = 0; i < recipe.entries.size(); ++i) by_path.emplace(recipe.entries[i].path, i);
  std::vector<FlagMemo> memo(recipe.entries.size());

  for (std::size_t i = 0; i < recipe.entries.size(); ++i) {
    const Entry& e = recipe.entries[i];
    if (e.kind != Kind::symlink && e.kind != Kind::hardlink) continue;
    Dir parent = PT_TRY(openParent(t_.io, t_.root_dir, e.path, true));
    std::string_view name = platform::afterLastSlash(e.path);
    if (e.kind == Kind::hardlink) {
      Dir target_parent = PT_TRY(openParent(t_.io, t_.root_dir, *e.link_target, false));
      PT_TRY(t_.io.linkAt(target_parent, platform::afterLastSlash(*e.link_target), parent, name));
    } else {
      // symlinkat takes no directory flag here; the resolution still
      // refuses a chain of links that never ends.
      PT_TRY(directoryFlag(recipe, by_path, memo, i));
      PT_TRY(t_.io.symlinkAt(*e.link_target, parent, name));
    }
  }
  return {};
}

Result<bool> Extraction::directoryFlag(const ArchiveRecipe& recipe,
                                       const std::unordered_map<std::string_view, std::size_t>& by_path,
                                       std::vector<FlagMemo>& memo, std::size_t link) {
  std::vector<std::size_t> chain;
  std::vector<std::string_view> stack;
  std::string joined;
  Result<bool> outcome = false;
  std::size_t current = link;
  for (;;) {
    if (memo[current].state == Resolution::Done) {
      outcome = memo[current].outcome;
      break;
    }
    if (memo[current].state == Resolution::Visiting) {
      outcome = fail(Error::SymlinkCycle);
      break;
    }
    memo[current].state = Resolution::Visiting;
    chain.push_back(current);

    const Entry& e = recipe.entries[current];
    stack.clear();
    const std::string_view dir = platform::beforeLastSlash(e.path).value_or(std::string_view());
    splitInto(dir, stack);
    bool climbed_out = false;
    std::string_view text = *e.link_target;
    std::size_t pos = 0;
    while (pos <= text.size()) {
      auto next = text.find('/', pos);
      if (next == std::string_view::npos) next = text.size();
      std::string_view c = text.substr(pos, next - pos);
      if (c == "..") {
        if (stack.empty()) {
          climbed_out = true;
          break;
        }
        stack.pop_back();
      } else if (c != "." && !c.empty()) {
        stack.push_back(c);
      }
      pos = next + 1;
    }
    if (climbed_out) {
      outcome = fail(Error::InvalidLinkTarget);
      break;
    }
    if (stack.empty()) {
      outcome = true;  // the top-level directory itself
      break;
    }
    joined.clear();
    for (std::size_t k = 0; k < stack.size(); ++k) {
      if (k) joined.push_back('/');
      joined.append(stack[k]);
    }
    auto found = by_path.find(joined);
    if (found == by_path.end()) {
      outcome = false;
      break;
    }
    const Entry& named = recipe.entries[found->second];
    if (named.kind != Kind::symlink) {
      outcome = named.kind == Kind::directory;
      break;
    }
    current = found->second;
  }
  for (std::size_t c : chain) {
    memo[c].state = Resolution::Done;
    memo[c].outcome = outcome;
  }
  return outcome;
}

void Extraction::splitInto(std::string_view path, std::vector<std::string_view>& out) {
  if (path.empty()) return;
  std::size_t pos = 0;
  for (;;) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) {
      out.push_back(path.substr(pos));
      return;
    }
    out.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
}

Result<void> Extraction::applyDirectoryModes(const ArchiveRecipe& recipe) {
  std::vector<const Entry*> dirs;
  for (const Entry& e : recipe.entries)
    if (e.kind == Kind::directory) dirs.push_back(&e);
  auto depth = [](const Entry* e) { return std::count(e->path.begin(), e->path.end(), '/'); };
  std::stable_sort(dirs.begin(), dirs.end(), [&](const Entry* a, const Entry* b) { return depth(a) > depth(b); });
  for (const Entry* e : dirs) {
    Dir parent = PT_TRY(openParent(t_.io, t_.root_dir, e->path, false));
    Dir dir = PT_TRY(t_.io.openDir(parent, platform::afterLastSlash(e->path), false));
    PT_TRY(t_.io.chmod(dir, e->mode));
  }
  return t_.io.chmod(t_.root_dir, recipe.root_mode);
}

// --- the writer lane ---------------------------------------------------------

void ExtractionWriter::start() {
  auto lane = platform::Lane::start();
  if (lane) lane_ = std::move(*lane);
}

Result<void> ExtractionWriter::admit(Chunk* current) {
  if (failed_.load(std::memory_order_acquire)) return kept();
  if (lane_) {
    std::unique_lock guard(lock_);
    if (in_flight_ >= kFilesInFlight) {
      guard.unlock();
      flush(current);
      guard.lock();
      closed_.wait(guard, [&] { return in_flight_ < kFilesInFlight; });
    }
    ++in_flight_;
  }
  return {};
}

void ExtractionWriter::flush(Chunk* current) {
  if (ops_.empty()) return;
  if (current) ChunkPool::retain(current);
  // Shared only because a job must be copyable; the lane alone uses it.
  auto ops = std::make_shared<std::vector<Op>>(std::move(ops_));
  postTo(lane_.get(), [this, current, ops] {
    for (Op& op : *ops) run(op);
    if (current) pool_.release(current);
  });
  ops_.clear();
}

Result<void> ExtractionWriter::drain(Chunk* current) {
  flush(current);
  if (lane_) lane_->drain();
  return kept();
}

Result<void> ExtractionWriter::kept() {
  std::lock_guard guard(lock_);
  if (error_) return fail(*error_);
  return {};
}

void ExtractionWriter::run(Op& op) {
  Result<void> r;
  switch (op.kind) {
    case Op::Open:
      file_ = std::move(op.file);
      size_ = op.size;
      mode_ = op.mode;
      needs_mode_ = op.needs_mode;
      done_ = 0;
      if (size_ == 0 && ok()) r = x_.written(*file_, 0, 0);
      break;
    case Op::Bytes:
      if (!ok()) break;
      r = x_.io().writeAll(*file_, op.bytes);
      if (r) {
        done_ += op.bytes.size();
        r = x_.written(*file_, done_, size_);
      }
      break;
    case Op::Close:
      // The data itself is made durable in one batch once the whole
      // archive has been extracted.
      if (ok()) r = exactMode();
      file_.reset();
      {
        std::lock_guard guard(lock_);
        --in_flight_;
      }
      closed_.notify_all();
      break;
  }
  if (!r) {
    std::lock_guard guard(lock_);
    if (!error_) error_ = r.error();
    failed_.store(true, std::memory_order_release);
  }
}

Result<void> ExtractionWriter::exactMode() {
  if (!needs_mode_) {
    const platform::Stat st = PT_TRY(x_.io().stat(*file_));
    if ((st.mode & 07777) == mode_) return {};
  }
  return x_.io().chmod(*file_, mode_);
}

}  // namespace plumtessel::archive_recipe::indexing
