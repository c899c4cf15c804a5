#include "update/prepare/update_leftovers.h"

#include <charconv>
#include <new>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/task.h"
#include "update/prepare/prepare_update.h"

namespace plumtessel::prepare_update {

namespace {

constexpr std::size_t kTempHexDigits = 16;
constexpr std::size_t kMaxPatchStep = 63;

// The temporary name of an atomic write: 16 lowercase hex digits.
bool isTempName(std::string_view name) noexcept { return platform::isLowerHex(name, kTempHexDigits); }

// `name` is `prefix` + 32 lowercase hex digits + `suffix`.
bool isTransactionName(std::string_view name, std::string_view prefix, std::string_view suffix) noexcept {
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() != prefix.size() + 32 + suffix.size())
    return false;
  return validTransactionId(name.substr(prefix.size(), 32));
}

// ".patch-<32 hex>-<step>.partial", the step in decimal without leading zeros.
bool isPatchPartial(std::string_view name) noexcept {
  constexpr std::string_view prefix = ".patch-";
  constexpr std::string_view suffix = ".partial";
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() < prefix.size() + 32 + 2 + suffix.size())
    return false;
  if (!validTransactionId(name.substr(prefix.size(), 32)) || name[prefix.size() + 32] != '-') return false;
  const std::string_view step = name.substr(prefix.size() + 33, name.size() - prefix.size() - 33 - suffix.size());
  if (step.empty() || step.size() > 2 || (step.size() > 1 && step.front() == '0')) return false;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), n);
  return ec == std::errc() && end == step.data() + step.size() && n <= kMaxPatchStep;
}

platform::FileKind kindOf(platform::Io& io, const platform::Dir& dir, const platform::DirEntry& entry) {
  if (entry.kind != platform::FileKind::Unknown) return entry.kind;
  const auto st = io.statAt(dir, entry.name, false);
  return st ? st->kind : platform::FileKind::Unknown;
}

// Runs `judge` over the listing of `dir` and removes every entry it names,
// as a tree or as a file by the kind it wants. Everything here is best
// effort: what cannot be listed or removed now is there for the next run.
template <typename Judge>
void sweep(platform::Io& io, const platform::Dir& dir, Judge judge) noexcept {
  // What this run has finished must be tidied also when it was asked to
  // stop meanwhile.
  const platform::CancelShield cleanup;
  try {
    auto entries = io.readDir(dir);
    if (!entries) return;
    for (const platform::DirEntry& entry : *entries) {
      const std::optional<platform::FileKind> wanted = judge(std::string_view(entry.name));
      if (!wanted || kindOf(io, dir, entry) != *wanted) continue;
      if (*wanted == platform::FileKind::Directory) {
        (void)io.deleteTree(dir, entry.name);
      } else {
        (void)io.unlinkAt(dir, entry.name);
      }
    }
  } catch (const std::bad_alloc&) {
    // The rest is left for the next run.
  }
}

}  // namespace

void removeLeftoversBesideBundle(platform::Io& io, const platform::Dir& app_parent, std::string_view bundle_name,
                                 const platform::Dir& self_extraction, std::optional<std::string_view> keep_hash) {
  const std::string prepared = std::string(bundle_name) + ".prepared-";
  const std::string update = std::string(bundle_name) + ".update-";
  // Empty, or without its recipe: no later run can take it, and one that
  // asks for its build would stop at it.
  const auto orphaned = [&](std::string_view name, std::string_view hash) {
    auto recipe = io.statAt(self_extraction, archive_recipe::recipeFileName(hash), false);
    if (!recipe && recipe.error() == Error::FileNotFound) return true;
    auto dir = io.openDir(app_parent, name, false);
    if (!dir) return false;
    auto entries = io.readDir(*dir);
    return entries && entries->empty();
  };
  sweep(io, app_parent, [&](std::string_view name) -> std::optional<platform::FileKind> {
    if (name.starts_with(prepared)) {
      const std::string_view hash = name.substr(prepared.size());
      if (validBuildHash(hash) && hash != keep_hash && orphaned(name, hash)) return platform::FileKind::Directory;
    }
    if (isTransactionName(name, update, "")) return platform::FileKind::Directory;
    return std::nullopt;
  });
}

void removeStoreLeftovers(platform::Io& io, const platform::Dir& self_extraction) {
  sweep(io, self_extraction, [](std::string_view name) -> std::optional<platform::FileKind> {
    if (isTempName(name) || isPatchPartial(name)) return platform::FileKind::Regular;
    return std::nullopt;
  });
}

void removeInstallRootLeftovers(platform::Io& io, const platform::Dir& install_root,
                                std::string_view own_transaction_id) {
  sweep(io, install_root, [&](std::string_view name) -> std::optional<platform::FileKind> {
    const bool plan = isTransactionName(name, ".plumtessel-update-", ".json");
    const bool helper = isTransactionName(name, "plumtessel-update-", "");
    if (plan || helper) {
      const std::string_view tx = name.substr(plan ? 19 : 18, 32);
      if (tx == own_transaction_id) return std::nullopt;
      return platform::FileKind::Regular;
    }
    if (isTempName(name)) return platform::FileKind::Regular;
    if (name.starts_with(".uninstall-") && isTempName(name.substr(11))) return platform::FileKind::Regular;
    return std::nullopt;
  });
}

}  // namespace plumtessel::prepare_update
