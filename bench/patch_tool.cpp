// Applies a patch outside the product, for benchmarks and black-box tests:
//   patch_tool apply <old> <patch> <out>
// Reads the old archive into memory, checks the patch header, sets up the
// three blocks and the reader, and writes the new archive to <out>. Ends like
// the executable: exit 0, or 1 with the last stderr line "error: <Name>".

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "archive/stream_patch.h"
#include "platform/env.h"
#include "platform/io.h"
#include "platform/log.h"

extern char** environ;

namespace {

using namespace plumtessel;
using platform::Dir;
using platform::File;
using platform::Io;

struct Buffer {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// The whole file in one buffer of exactly its size. The buffer is not
// cleared first: the reads fill every byte of it.
Result<Buffer> readWhole(Io& io, std::string_view path) {
  File f = PT_TRY(io.openFile(Dir::cwd(), path, {.follow = true, .nonblock = true}));
  platform::Stat st = PT_TRY(io.stat(f));
  if (st.kind != platform::FileKind::Regular) return fail(Error::NotRegularFile);
  Buffer b{std::unique_ptr<char[]>(new char[st.size]), st.size};
  std::size_t done = 0;
  while (done < b.size) {
    std::size_t n = PT_TRY(io.pread(f, std::span<char>(b.data.get() + done, b.size - done), done));
    if (n == 0) return fail(Error::EndOfStream);
    done += n;
  }
  return b;
}

Result<void> apply(Io& io, std::string_view old_path, std::string_view patch_path, std::string_view out_path) {
  const Buffer old_bytes = PT_TRY(readWhole(io, old_path));
  File patch = PT_TRY(io.openFile(Dir::cwd(), patch_path, {.follow = true, .nonblock = true}));
  const stream_patch::PatchHeader header = PT_TRY(stream_patch::checkHeader(io, patch));
  stream_patch::MemorySource source(old_bytes.view());
  auto reader = PT_TRY(stream_patch::PatchReader::open(io, patch, header, source));

  File out = PT_TRY(io.openFile(Dir::cwd(), out_path,
                                {.access = platform::Access::Write, .create = true, .truncate = true, .follow = true}));
  std::vector<char> buf(1u << 20);
  for (;;) {
    std::size_t used = 0;
    bool ended = false;
    while (used < buf.size()) {
      auto n = reader->read(std::span<char>(buf.data() + used, buf.size() - used));
      if (!n) return fail(reader->keptError().value_or(n.error()));
      if (*n == 0) {
        ended = true;
        break;
      }
      used += *n;
    }
    PT_TRY(io.writeAll(out, std::string_view(buf.data(), used)));
    if (ended) break;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  platform::EnvMap env = platform::parseEnvironment(environ);
  Result<void> result;
  try {
    if (argc != 5 || std::string_view(argv[1]) != "apply") {
      platform::log::line("usage: patch_tool apply <old> <patch> <out>");
      result = fail(Error::InvalidArguments);
    } else {
      result = apply(platform::posixIo(), argv[2], argv[3], argv[4]);
    }
  } catch (const std::bad_alloc&) {
    result = fail(Error::OutOfMemory);
  }
  if (!result) {
    platform::log::finalError(result.error(), env);
    return 1;
  }
  return 0;
}
