#pragma once
// Lexical path resolution, shared by the install rules and the bridge's
// matching of running copies.

#include <string>
#include <string_view>

namespace plumtessel::platform {

// "." parts dropped, ".." removing the part before it (at the top of an
// absolute path it stays at "/"), repeated and trailing "/" removed. A
// relative path whose parts all cancel out resolves to "."; the empty path
// stays empty. Nothing on disk is consulted.
std::string resolveLexically(std::string_view path);

}  // namespace plumtessel::platform
