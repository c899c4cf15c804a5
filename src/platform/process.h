#pragma once
// Process-level helpers that differ between systems: finding a program on
// PATH, starting an application bundle, and reading the executable's own
// path. The rest of the system calls these and never tests for the OS.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/io.h"

namespace plumtessel::platform {

// The PATH used when the environment has none.
inline constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/bin:/usr/bin";

// Searches PATH of `env` for `name`: the first entry holding an executable
// regular file wins. Empty and relative entries are skipped so nothing is
// ever run from the working directory. `FileNotFound` when none matches.
Result<std::string> findInPath(const EnvMap& env, std::string_view name);

// Starts the application bundle at `app_path` without waiting for it: its
// own launcher, in a new session, with the standard streams on /dev/null
// and this process's environment. A missing or non-executable launcher
// fails with its error before anything is started.
Result<pid_t> launchBundle(Io& io, std::string_view app_path);

// The file `launchBundle` starts inside a bundle.
std::string bundleLauncherPath(std::string_view app_path);

// Asks whether the process `pid` is still there by sending it signal 0:
// 0 when the signal could be sent, otherwise the errno value of the failure
// (ESRCH: gone; EPERM: there, but another user's). Deliberately outside Io:
// it changes nothing, and waits take it as a seam of their own.
int probeProcess(pid_t pid) noexcept;

// The target of the link `link_path`, which must fit in `capacity` bytes
// (the terminating byte included); a longer one is `NameTooLong`.
Result<std::string> readLinkBounded(std::string_view link_path, std::size_t capacity);

}  // namespace plumtessel::platform
