#pragma once
// The old archive every patch input of the patch target applies to. The seed
// patches in corpus/patch/ were made against exactly these bytes
// (make_seeds.py computes the same formula).

#include <cstddef>
#include <string>

namespace plumtessel::fuzz {

inline constexpr std::size_t kPatchOldArchiveSize = 12'288;

inline std::string patchOldArchive() {
  std::string s(kPatchOldArchiveSize, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + (i >> 9) * 7) % 251);
  return s;
}

}  // namespace plumtessel::fuzz
