#pragma once
// The parsed environment, queried by exact name. Presence is what counts:
// a name with an empty value is present.

#include <map>
#include <string>
#include <string_view>

namespace plumtessel::platform {

using EnvMap = std::map<std::string, std::string, std::less<>>;

// Parses "NAME=value" strings; the first occurrence of a name wins.
EnvMap parseEnvironment(char** envp);

inline const std::string* envGet(const EnvMap& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

}  // namespace plumtessel::platform
