// Downloads one artifact into a new file, for benchmarks and black-box tests:
//   download_tool <url> <out-file> [--installation-id <id>] [--max-bytes <n>] [--timeout-ms <n>]
// Exit status 0, or 1 with the last stderr line "error: <Name>".

#include <signal.h>

#include <charconv>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/globals.h"
#include "platform/io.h"
#include "platform/log.h"
#include "update/prepare/prepare_update_http.h"

extern char** environ;

namespace plumtessel {
namespace {

// With a handler installed, a write to a closed pipe or socket fails with EPIPE instead of ending
// the process.
void noOpHandler(int) {}

// The whole text must be one number: "12x" stops at the "x" and is refused, as are empty text and
// a value too large for `T`. On a conversion error `out` keeps its default.
template <class T>
bool parseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

Result<void> run(int argc, char** argv) {
  if (argc < 3) return fail(Error::InvalidArguments);
  std::string_view url = argv[1];
  std::string_view out_path = argv[2];
  prepare_update_http::Options options;
  // Options come in pairs. When a flag is repeated the later value replaces the earlier one.
  for (int i = 3; i < argc; i += 2) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return fail(Error::InvalidArguments);
    std::string_view value = argv[i + 1];
    if (flag == "--installation-id") {
      options.installation_id = std::string(value);
    } else if (flag == "--max-bytes") {
      if (!parseNumber(value, options.max_bytes)) return fail(Error::InvalidArguments);
    } else if (flag == "--timeout-ms") {
      if (!parseNumber(value, options.timeout_ms)) return fail(Error::InvalidArguments);
    } else {
      return fail(Error::InvalidArguments);
    }
  }

  platform::Io& io = platform::posixIo();
  // Exclusive creation makes an existing file an error, so a download never overwrites one. The
  // file is opened after all options have been checked, so a bad command line leaves no empty file
  // behind.
  const platform::OpenOptions open{.access = platform::Access::Write, .create = true, .exclusive = true, .mode = 0644};
  platform::File file = PT_TRY(io.openFile(platform::Dir::cwd(), out_path, open));
  return prepare_update_http::download(io, url, file, options);
}

}  // namespace
}  // namespace plumtessel

int main(int argc, char** argv) {
  using namespace plumtessel;
  struct sigaction action {};
  action.sa_handler = noOpHandler;
  sigemptyset(&action.sa_mask);
  // System calls that the signal interrupts are resumed where the system allows it, instead of
  // failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &action, nullptr);

  // Lives until `main` returns, since the global map pointer set below refers to it and the final
  // error line reads it.
  platform::EnvMap env;
  Result<void> result;
  try {
    env = platform::parseEnvironment(environ);
    // The download reads its trusted authorities from the process's map.
    main::g_environ_map = &env;
    result = run(argc, argv);
  } catch (const std::bad_alloc&) {
    result = fail(Error::OutOfMemory);
  }
  if (!result) {
    platform::log::finalError(result.error(), env);
    return 1;
  }
  return 0;
}
