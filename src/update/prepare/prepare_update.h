#pragma once
// Update preparation (`--prepare-update <request> --quiet`): the running
// application asks for a new build; the request is proven against the file
// system and the installed bundle, the preparation lock is taken, the new
// bundle is built in a stage beside the installed one (by a patch chain, else
// by streaming the full artifact), verified, and published with its recipe and
// the prepared-update record while the application keeps running.
//
// Every name is opened relative to an open directory handle, never through a
// symbolic link; nothing outside the install root and the bundle's parent is
// touched. Validation creates, changes and deletes nothing.

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "archive/archive_recipe.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/io.h"
#include "update/prepare/prepared_record.h"

namespace plumtessel::prepare_update {

// ---- Limits and names -------------------------------------------------------

inline constexpr std::uint64_t kMaxRequestBytes = 65'536;
inline constexpr std::uint64_t kMaxIdentityBytes = 1'048'576;
inline constexpr std::uint64_t kMaxRecipeBytes = 134'217'728;
inline constexpr std::uint64_t kMaxTarBytes = 17'179'869'184;  // 16 GiB
inline constexpr std::uint64_t kMinTarBytes = 1'024;
// The stage, and the prepared directory it is renamed to, is the user's alone.
inline constexpr std::uint32_t kStageMode = 0700;
inline constexpr std::string_view kSelfExtractionName = "self-extraction";
inline constexpr std::string_view kIdentityPath = "Contents/Resources/version.json";
inline constexpr std::string_view kLauncherPath = "Contents/MacOS/launcher";
// Where a managed installation asks for updates when its identity names no
// API address of its own.
inline constexpr std::string_view kDefaultManagedApiUrl = "https://updates.plumtessel.com/v1/plumtessel";

// ---- The mode ---------------------------------------------------------------

// The whole `--prepare-update` mode: the request phase, then the preparation.
// Returns nothing (exit status 0) or the first error.
Result<void> run(std::pmr::memory_resource* allocator, platform::Io& io, const platform::EnvMap& env,
                 std::string_view request_path);

// ---- Value rules ------------------------------------------------------------

// Absolute, no NUL byte, and unchanged by lexical resolution; else
// `InvalidUpdatePath`.
Result<void> requireCanonical(std::string_view path);
// A single file-name component that every platform the product ships on can
// hold: the archive path rule, no "/", no trailing space or ".", none of
// `"*:<>?\|`, and no reserved device stem (CON, PRN, AUX, NUL, COM1-9, LPT1-9).
bool validComponent(std::string_view text);
// 1 to 256 bytes of valid UTF-8 without control bytes (below 0x20, 0x7f).
bool validVersion(std::string_view text);
// 1 to 13 characters, each 0-9 or a-z.
bool validBuildHash(std::string_view text) noexcept;
// Exactly 32 characters, each 0-9 or a-f.
bool validTransactionId(std::string_view text) noexcept;
// Exactly 64 characters, each 0-9 or a-f.
bool validSha256Text(std::string_view text) noexcept;

// The SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256(std::string_view bytes);

// `<base without trailing "/">/<name percent-encoded>?cache=<transaction id>`.
std::string artifactUrl(std::string_view base, std::string_view name, std::string_view transaction_id);

// ---- Files ------------------------------------------------------------------

// The whole regular file `name` (relative, opened one component at a time
// without following a link) below `dir`. Larger than `limit` by its status:
// `UpdateDocumentTooLarge`, nothing read; grown past it while read:
// `StreamTooLong`.
Result<std::string> readFile(platform::Io& io, const platform::Dir& dir, std::string_view name, std::uint64_t limit);

// Writes `bytes` atomically as `name` in `dir` (temporary file beside it,
// synced, renamed over it), mode 0600. An existing entry of that name that is
// not a regular file is `InvalidUpdatePath` and stays untouched; on any
// failure the previous file stays as it was.
Result<void> atomicJson(platform::Io& io, const platform::Dir& dir, std::string_view name,
                        const PreparedUpdateRecord& record);
Result<void> atomicJson(platform::Io& io, const platform::Dir& dir, std::string_view name, const ArchiveRecipe& recipe);

// ---- The request ------------------------------------------------------------

// The application's request, `<install root>/.plumtessel-prepare-<transaction
// id>.json`. Read strictly: every key below, no other, none twice.
struct PrepareRequest {
  std::uint32_t schema_version = 0;
  std::string transaction_id;
  std::string identifier;
  std::string channel;
  std::string version;
  std::string hash;
  std::string base_hash;
  std::string platform;
  std::string arch;
  std::string base_url;
  std::optional<std::string> download_base_url;
  std::optional<std::string> installation_id;
  std::string artifact_file;
  std::optional<std::string> tar_sha256;
  std::optional<std::uint64_t> tar_size;
  std::string channel_root;
  std::string app_bundle_path;
};

// The record's reading rules only (JSON errors, `UnknownField`,
// `DuplicateField`, `MissingField`, the unsigned rule's errors).
Result<PrepareRequest> parseRequest(std::string_view bytes);
// The field rules, in their fixed order; the first that fails is
// `InvalidPrepareRequest`.
Result<void> checkRequestFields(const PrepareRequest& request);

// ".plumtessel-prepare-<transaction id>.json".
std::string requestFileName(std::string_view transaction_id);

// `HOME` resolved lexically, joined with "Library", "Application Support" and
// `identifier`. `MissingUpdateHome` when `HOME` is not set; an empty or
// relative `HOME` gives a relative path that no canonical path matches.
Result<std::string> identifierRoot(const platform::EnvMap& env, std::string_view identifier);

// ---- The bundle identity ----------------------------------------------------

struct ManagedIdentity {
  std::string app_id;
  std::optional<std::string> api_url;   // absent: kDefaultManagedApiUrl
  std::optional<std::string> base_url;  // the update service's own origin
};

// Contents/Resources/version.json as update preparation reads it: keys outside
// the set are skipped; every value is checked by the callers.
struct BundleIdentity {
  std::string identifier;
  std::string channel;
  std::string version;
  std::string hash;
  std::optional<std::string> name;
  std::optional<std::string> display_name;
  std::optional<std::string> base_url;
  std::optional<ManagedIdentity> managed;
};

Result<BundleIdentity> parseIdentity(std::string_view bytes);
// version.json below the open bundle directory, at most 1 MiB.
Result<BundleIdentity> readIdentity(platform::Io& io, const platform::Dir& bundle);

// The download base of a managed installation must lie on the origin of its
// update service, at the service's path for the app. Failures:
// `InvalidManagedUpdateIdentity`, `InvalidUpdateUrl` (a query), and the URL
// policy's errors.
Result<void> validateManagedDownload(const BundleIdentity& identity, std::string_view download_base_url);

// The request phase: the request read and every field, path and identity rule
// passed. The request's directory stays open for the rest of the run.
struct ValidatedRequest {
  PrepareRequest request;
  platform::Dir request_dir;
};
Result<ValidatedRequest> validateRequest(platform::Io& io, const platform::EnvMap& env, std::string_view request_path);

// ---- The engine -------------------------------------------------------------

// The names a run derives from its request: its stage and the prepared
// bundle, beside the installed one, as names below the bundle's parent and
// as paths.
struct StageNames {
  std::string stage_name;  // "<bundle base name>.prepare-<transaction id>"
  std::string stage_path;
  std::string prepared_name;  // "<bundle base name>.prepared-<hash>"
  std::string prepared_path;
};

// One preparation, built once the request has passed and the lock is held.
// It owns no string and no handle: the strings are the request's and the
// run's, the handles are closed by `run`. Only `staged` changes afterwards.
struct Engine {
  // An engine with nothing filled in (tests set the fields they need).
  Engine() = default;
  // The engine of one run: every field from the request, the derived names
  // and the two directories the run holds open, all of which must outlive
  // the engine. Nothing is staged yet.
  Engine(std::pmr::memory_resource* resource, platform::Io& runtime, const PrepareRequest& request,
         const StageNames& names, const platform::Dir& self_extraction, const platform::Dir& app_parent) noexcept;

  std::pmr::memory_resource* allocator = nullptr;
  platform::Io* io = nullptr;
  std::string_view transaction_id;
  std::string_view identifier;
  std::string_view channel;
  std::string_view platform;
  std::string_view arch;
  std::string_view version;
  std::string_view hash;
  std::string_view base_hash;
  std::string_view base_url;
  std::optional<std::string_view> download_base_url;
  std::optional<std::string_view> installation_id;
  std::string_view artifact_file;
  std::string_view channel_root;
  std::string_view app_bundle_path;
  std::optional<std::string_view> tar_sha256;
  std::optional<std::uint64_t> tar_size;
  std::string_view stage_name;  // "<bundle base name>.prepare-<transaction id>"
  std::string_view stage_path;
  std::string_view prepared_name;  // "<bundle base name>.prepared-<hash>"
  std::string_view prepared_path;
  const platform::Dir* self_extraction_dir = nullptr;
  const platform::Dir* app_parent_dir = nullptr;
  // The stage was created by this run and has been neither published nor
  // deleted since.
  bool staged = false;

  // Proves the directory `name` beside the installed bundle: it holds exactly
  // one entry, a directory named as the recipe's root (with `verify`, a tree
  // that matches the recipe exactly), whose identity names this application
  // and channel with a well-formed hash and version, and whose launcher is a
  // regular file. Returns that identity.
  Result<BundleIdentity> stageIdentityAt(const ArchiveRecipe& recipe, std::string_view name, bool verify) const;

  // Deletes this run's unpublished stage; never fails (what cannot be deleted
  // stays, and `staged` with it).
  void clearStage() noexcept;

  // The record of the published prepared bundle; `<hash>.recipe.json` must be
  // stored already (its digest goes into the record).
  Result<PreparedUpdateRecord> prepared() const;

  // Deletes the stored base archives `<hash>.tar` other than the base's, which
  // the next delta preparation will not need.
  Result<void> pruneObsoleteArchives() const;

  // Delta preparation: builds the new bundle in the stage from the installed
  // build through a chain of patches. On success the stage holds the bundle,
  // `staged` is set, and the result is the new build's recipe; on failure the
  // stage may be left with `staged` set, and `Canceled` must come back
  // unchanged (the run then ends instead of falling back).
  Result<archive_recipe::Owned> patchChain();

  // The full artifact streamed into a fresh stage: decoded, indexed and
  // extracted in one pass. Returns the new build's recipe, checked against the
  // request (hash, version, size, digest).
  Result<archive_recipe::Owned> fullDownload();

  // The full download's body consumer; runs on the download's own thread and
  // writes only below the stage.
  struct FullDownloadContext {
    const Engine& engine;
    const platform::Dir& stage_dir;
    std::optional<archive_recipe::Owned> recipe;
    Result<void> consume(platform::ByteSource& body);
  };

  // The identity's hash and version against the request's, the recipe's size
  // and digest against `tar_size` and `tar_sha256`.
  Result<void> checkTarget(const BundleIdentity& identity, const ArchiveRecipe& recipe) const;
};

}  // namespace plumtessel::prepare_update
