#pragma once
// Builds small, valid recipes by hand, together with the archive bytes they
// describe and the tree they stand for, so the record, reconstruction and
// verification tests need no tar writer. The literal bytes are arbitrary
// (reconstruction does not read them as tar headers), but they differ per
// member so a misplaced span shows.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>

#include "archive/archive_recipe.h"
#include "platform/digest.h"
#include "support/test_support.h"

namespace plumtessel::archive_recipe::fixture {

inline std::string hexOf(std::string_view bytes) { return platform::hexLower(bytes); }

class RecipeBuilder {
 public:
  explicit RecipeBuilder(std::string root = "App.app") { recipe_.root = keep(std::move(root)); }

  RecipeBuilder& file(std::string path, std::string content, std::uint32_t mode = 0644) {
    header(path);
    const std::uint64_t size = content.size();
    Entry e{.path = keep(path),
            .kind = Kind::file,
            .mode = mode,
            .size = size,
            .sha256 = keep(platform::sha256Hex(content)),
            .link_target = std::nullopt,
            .tar_offset = offset_};
    flushLiteral();
    recipe_.spans.push_back(Span{.literal_hex = std::nullopt, .path = e.path, .size = size});
    offset_ += size;
    const std::uint64_t pad = (512 - size % 512) % 512;
    pending_.append(pad, '\0');
    offset_ += pad;
    recipe_.entries.push_back(e);
    contents_.push_back(std::move(content));
    return *this;
  }

  RecipeBuilder& dir(std::string path, std::uint32_t mode = 0755) {
    header(path);
    recipe_.entries.push_back(Entry{.path = keep(path), .kind = Kind::directory, .mode = mode, .tar_offset = offset_});
    return *this;
  }

  RecipeBuilder& symlink(std::string path, std::string target) {
    header(path);
    recipe_.entries.push_back(Entry{
        .path = keep(path), .kind = Kind::symlink, .mode = 0777, .link_target = keep(target), .tar_offset = offset_});
    return *this;
  }

  RecipeBuilder& hardlink(std::string path, std::string target) {
    header(path);
    recipe_.entries.push_back(Entry{
        .path = keep(path), .kind = Kind::hardlink, .mode = 0644, .link_target = keep(target), .tar_offset = offset_});
    return *this;
  }

  // Finishes the archive (end marker) and returns its recipe.
  const ArchiveRecipe& build() {
    if (!built_) {
      pending_.append(1024, '\0');
      offset_ += 1024;
      flushLiteral();
      recipe_.archive_size = offset_;
      std::size_t next_content = 0;
      for (const Span& sp : recipe_.spans) {
        if (sp.path) {
          archive_ += contents_[next_content++];
        } else {
          archive_ += literals_.front();
          literals_.pop_front();
        }
      }
      recipe_.archive_sha256 = keep(platform::sha256Hex(archive_));
      built_ = true;
    }
    return recipe_;
  }

  const std::string& archive() {
    build();
    return archive_;
  }

  // Writes the tree the recipe describes into the directory `root_path`
  // (which must exist): directories, file contents, links.
  void materialize(const std::string& root_path) {
    build();
    std::size_t next_content = 0;
    for (const Entry& e : recipe_.entries) {
      const std::string p = root_path + "/" + std::string(e.path);
      // Directories on the way that the recipe does not list.
      const std::size_t slash = p.rfind('/');
      if (slash > root_path.size()) test::makeDirs(p.substr(0, slash), 0755);
      switch (e.kind) {
        case Kind::directory: test::makeDirs(p, 0755); break;
        case Kind::file: test::writeFile(p, contents_[next_content++], 0644); break;
        case Kind::symlink:
          if (::symlink(std::string(*e.link_target).c_str(), p.c_str()) != 0) throw std::runtime_error("symlink " + p);
          break;
        case Kind::hardlink: break;
      }
    }
    for (const Entry& e : recipe_.entries) {
      if (e.kind != Kind::hardlink) continue;
      const std::string p = root_path + "/" + std::string(e.path);
      const std::string t = root_path + "/" + std::string(*e.link_target);
      if (::link(t.c_str(), p.c_str()) != 0) throw std::runtime_error("link " + p);
    }
  }

  // Keeps a string alive as long as the builder, for recipes edited by hand.
  std::string_view keep(std::string s) { return store_.emplace_back(std::move(s)); }

 private:
  // A made-up header block for the member, recorded as literal bytes.
  void header(const std::string& path) {
    std::string block(512, '\0');
    block.replace(0, std::min<std::size_t>(path.size(), 100), path.substr(0, 100));
    block[156] = static_cast<char>('0' + recipe_.entries.size() % 10);
    pending_ += block;
    offset_ += 512;
  }

  void flushLiteral() {
    if (pending_.empty()) return;
    recipe_.spans.push_back(Span{.literal_hex = keep(hexOf(pending_)), .path = std::nullopt, .size = pending_.size()});
    literals_.push_back(pending_);
    pending_.clear();
  }

  std::deque<std::string> store_;
  std::deque<std::string> contents_;
  ArchiveRecipe recipe_;
  std::string archive_;
  std::string pending_;
  std::deque<std::string> literals_;
  std::uint64_t offset_ = 0;
  bool built_ = false;
};

}  // namespace plumtessel::archive_recipe::fixture
