// The reader of a retained tar (the payload of a schema-1 apply plan): the
// input is read from a file and written below a scratch tree, next to a
// sibling directory that nothing may touch. What must hold for any input:
// - every file-system call names a plain relative path below a directory
//   handle, never an absolute path, "." or ".." (ConfinedIo);
// - nothing is written through a symbolic link, wherever the links the
//   archive created point: the sibling holds its file and its empty
//   directory, unchanged, and the scratch directory holds only the tree, the
//   sibling and the payload, whether the payload was accepted or refused;
// - the tree holds only directories, regular files with one link each and
//   symbolic links of at most 1,024 bytes, and only names the archive gave
//   (or directories above them);
// - reading the same payload again into a fresh tree ends the same way;
// and for an accepted payload whose headers are plain (octal digits only),
// read again here by a walk of its own, the last entry of each name is what
// the tree holds there: a regular file with exactly its data, a directory,
// or a link whose text is the entry's target (cut at 1,024 bytes).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/globals.h"
#include "update/apply/apply_tar_payload.h"

namespace {

using namespace plumtessel;
using fuzz::writeFile;

constexpr std::string_view kSentinel = "left alone";
constexpr std::size_t kMaxLinkTarget = 1024;

std::string readFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return "<missing>";
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// One read of the payload into a fresh tree; the outcome's name.
std::string extractOnce(const std::string& run, const std::string& payload_path) {
  const std::string tree = run + "/tree";
  fuzz::removeTree(tree);
  PT_FUZZ_CHECK(::mkdir(tree.c_str(), 0755) == 0);
  auto& posix = platform::posixIo();
  auto payload = posix.openFile(platform::Dir::cwd(), payload_path, {});
  auto dir = posix.openDir(platform::Dir::cwd(), tree, false);
  PT_FUZZ_CHECK(payload.has_value() && dir.has_value());
  const auto r = main::extractApplyUpdateTarPayload(*payload, *dir);
  fuzz::outcome(r);
  return r ? "accepted" : fuzz::errorText(r.error());
}

// ---- The archive, read again by plain code -----------------------------------

struct Entry {
  char type = '0';   // '0' file, '5' directory, '2' link
  std::string data;  // a file's data, a link's target
};

// The name without empty and "." parts.
std::string normalized(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    start = end + 1;
  }
  return out;
}

// A field of octal digits, maybe after leading zeros and before trailing NUL
// and space bytes; nullopt for anything less plain.
std::optional<std::uint64_t> plainOctal(std::string_view field) {
  while (!field.empty() && (field.back() == '\0' || field.back() == ' ')) field.remove_suffix(1);
  std::uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '7' || v > (std::uint64_t{1} << 60)) return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::string_view untilNul(std::string_view s) { return s.substr(0, s.find('\0')); }

// The last entry of every name, or nullopt when a header is not plain.
std::optional<std::map<std::string, Entry>> plainEntries(std::string_view in) {
  std::map<std::string, Entry> out;
  for (std::size_t pos = 0; pos + 512 <= in.size();) {
    const std::string_view h = in.substr(pos, 512);
    const auto size = plainOctal(h.substr(124, 12));
    if (!size || *size > in.size()) return std::nullopt;
    std::string name(untilNul(h.substr(0, 100)));
    if (h.substr(257, 6) == std::string_view("ustar\0", 6) && !untilNul(h.substr(345, 155)).empty())
      name = std::string(untilNul(h.substr(345, 155))) + "/" + name;
    const char type = h[156] == '\0' ? '0' : h[156];
    const std::size_t padded = (static_cast<std::size_t>(*size) + 511) / 512 * 512;
    const std::string_view data = in.substr(std::min(in.size(), pos + 512), static_cast<std::size_t>(*size));
    if ((type == '0' || type == '2') && name.empty() && *size == 0) break;
    switch (type) {
      case '0': out[normalized(name)] = Entry{'0', std::string(data)}; break;
      case '2':
        if (*size > 0) out[normalized(name)] = Entry{'2', std::string(data.substr(0, kMaxLinkTarget))};
        break;
      case '5':
        if (!name.empty()) out[normalized(name)] = Entry{'5', {}};
        break;
      case 'x':
      case 'g': break;
      default: return std::nullopt;
    }
    pos += 512 + (type == '5' || (type == '2' && *size == 0) ? 0 : padded);
  }
  return out;
}

// Every name below `dir` (relative to the tree), not following links.
void walk(const std::string& dir, const std::string& rel, std::vector<std::string>& names) {
  const auto list = fuzz::listing(dir);
  if (!list) return;
  for (std::size_t at = 0; at < list->size();) {
    const std::size_t nul = list->find('\0', at);
    const std::string n = list->substr(at, nul - at);
    at = nul + 1;
    const std::string path = dir + "/" + n;
    const std::string name = rel.empty() ? n : rel + "/" + n;
    names.push_back(name);
    struct stat st {};
    PT_FUZZ_CHECK(::lstat(path.c_str(), &st) == 0, path);
    if (S_ISDIR(st.st_mode)) {
      walk(path, name, names);
    } else if (S_ISREG(st.st_mode)) {
      PT_FUZZ_CHECK(st.st_nlink == 1, name);
    } else {
      PT_FUZZ_CHECK(S_ISLNK(st.st_mode), "neither directory, file nor link: " + name);
      PT_FUZZ_CHECK(static_cast<std::size_t>(st.st_size) <= kMaxLinkTarget, name);
    }
  }
}

std::optional<std::string> linkText(const std::string& path) {
  char text[kMaxLinkTarget + 1];
  const ssize_t len = ::readlink(path.c_str(), text, sizeof text);
  if (len < 0) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(len));
}

void checkTree(const std::string& tree, std::string_view input, bool accepted) {
  std::vector<std::string> names;
  walk(tree, "", names);
  const auto entries = plainEntries(input);
  if (!entries) return;
  // Nothing the archive did not name: each name is an entry's or above one.
  std::set<std::string> allowed;
  for (const auto& [name, entry] : *entries) {
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
      allowed.insert(name.substr(0, slash));
    allowed.insert(name);
  }
  for (const std::string& n : names) PT_FUZZ_CHECK(allowed.count(n) == 1, "a name the archive never gave: " + n);
  if (!accepted) return;

  for (const auto& [name, entry] : *entries) {
    if (name.empty()) continue;
    const std::string path = tree + "/" + name;
    struct stat st {};
    const bool present = ::lstat(path.c_str(), &st) == 0;
    switch (entry.type) {
      case '0':
        // Nothing but a later entry of the same name replaces a file.
        PT_FUZZ_CHECK(present && S_ISREG(st.st_mode), name);
        PT_FUZZ_CHECK(readFile(path) == entry.data, name);
        break;
      case '5': PT_FUZZ_CHECK(present && S_ISDIR(st.st_mode), name); break;
      case '2':
        // A link that could not be made is a warning; one that was made has
        // the target as written, up to a NUL byte the system cannot hold.
        if (present && S_ISLNK(st.st_mode))
          PT_FUZZ_CHECK(linkText(path) == std::optional<std::string>(untilNul(entry.data)), name);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ConfinedIo io;
  main::g_io = &io;
  const std::string_view input = fuzz::bytesOf(data, size);

  const std::string run = fuzz::scratchRoot() + "/run";
  const std::string outside = run + "/outside";
  const std::string payload = run + "/payload.tar";
  fuzz::removeTree(run);
  PT_FUZZ_CHECK(::mkdir(run.c_str(), 0755) == 0 && ::mkdir(outside.c_str(), 0755) == 0 &&
                ::mkdir((outside + "/dir").c_str(), 0755) == 0);
  writeFile(outside + "/sentinel", kSentinel);
  writeFile(payload, input);

  const std::string first = extractOnce(run, payload);
  checkTree(run + "/tree", input, first == "accepted");
  const std::string second = extractOnce(run, payload);
  PT_FUZZ_CHECK(first == second, first + " then " + second);

  PT_FUZZ_CHECK(fuzz::listing(run) == std::optional<std::string>(std::string("outside\0payload.tar\0tree\0", 25)));
  PT_FUZZ_CHECK(fuzz::listing(outside) == std::optional<std::string>(std::string("dir\0sentinel\0", 13)));
  PT_FUZZ_CHECK(fuzz::listing(outside + "/dir") == std::optional<std::string>(std::string()));
  PT_FUZZ_CHECK(readFile(outside + "/sentinel") == kSentinel);
  return 0;
}
