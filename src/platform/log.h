#pragma once
// Diagnostics: whole lines to stderr, each written under one lock so lines of
// the download thread and of the main thread never interleave. No mode
// writes to stdout.

#include <fmt/format.h>

#include <functional>
#include <string_view>

#include "platform/env.h"
#include "platform/error.h"

namespace plumtessel::platform::log {

// Writes `text` and a newline as one write.
void line(std::string_view text);

template <class... Args>
void linef(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// Whether the final error line may use colour: never with NO_COLOR, always
// with CLICOLOR_FORCE, else only on a terminal whose TERM is not "dumb".
bool useColour(const EnvMap& env, int fd);

// The process's last line: "error: <Name>".
void finalError(Error e, const EnvMap& env);

// Tests capture lines here instead of fd 2; an empty function restores fd 2.
void setSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace plumtessel::platform::log
