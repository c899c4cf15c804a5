// The apply plan and the prepared-update record as update application reads
// them. The input is read as a plan (strictly), and as a prepared-update
// record by both readers: update preparation's strict one and update
// application's lenient one. As a plan it is also loaded from its file and
// validated against a real install in a scratch home:
//   <home>/Library/Application Support/com.example.demo/<root>
// for the roots "stable", "Demo" and "Other", each with a self-extraction
// directory that holds a retained tar def456.tar, a recipe
// def456.recipe.json and the prepared-update record of that build; the
// installed bundle is <home>/Applications/Demo.app and its prepared update
// Demo.app.prepared-def456 beside it. Every "@HOME@" of the input is
// replaced by the home's path first, and the plan is written to the root it
// names (else "stable") for the one transaction id below. What must hold:
// - loading and validation change nothing on disk (ReadOnlyIo); loading
//   gives what the reader gives;
// - an accepted plan, written again, reads back as itself, and the lenient
//   record reader accepts the same text with the plan's values: a record
//   that carries a plan's values matches that plan;
// - whatever the strict record reader accepts the lenient one accepts with
//   the same values (a record without "schema_version", which only the
//   strict reader defaults, excepted), and always its written form;
// - validation proves the result path only after the plan path, and an
//   accepted plan has every field rule and every expected path, re-checked
//   by plain code, and for schema 2 the values of the record on disk.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/digest.h"
#include "platform/env.h"
#include "platform/globals.h"
#include "platform/json.h"
#include "update/apply/apply_plan.h"
#include "update/prepare/prepared_record.h"

namespace {

using namespace plumtessel;
using fuzz::makeDirs;
using fuzz::writeFile;
namespace pu = prepare_update;

constexpr std::string_view kTid = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kIdentifier = "com.example.demo";
constexpr std::string_view kRoots[] = {"stable", "Demo", "Other"};
constexpr std::string_view kRecipe = R"({"root":"Demo.app"})";

struct Home {
  std::string home;
  std::string id_root;
  std::string app;
  std::string prepared;
  platform::EnvMap env;
};

pu::PreparedUpdateRecord recordFor(const Home& h, const std::string& root) {
  pu::PreparedUpdateRecord r;
  r.identifier = kIdentifier;
  r.channel = "stable";
  r.platform = "macos";
  r.arch = "x64";
  r.version = "2.0";
  r.hash = "def456";
  r.staging_path = h.prepared;
  r.recipe_path = root + "/self-extraction/def456.recipe.json";
  r.recipe_sha256 = platform::sha256Hex(kRecipe);
  r.artifact_file = "stable-macos-x64-def456.tar.zst";
  return r;
}

const Home& home() {
  static const Home h = [] {
    Home out;
    out.home = fuzz::scratchRoot() + "/home";
    out.id_root = out.home + "/Library/Application Support/" + std::string(kIdentifier);
    out.app = out.home + "/Applications/Demo.app";
    out.prepared = out.app + ".prepared-def456";
    makeDirs(out.app + "/Contents/Resources");
    writeFile(out.app + "/Contents/Resources/version.json",
              R"({"identifier":"com.example.demo","channel":"stable","version":"1.0","hash":"abc123",)"
              R"("name":"Demo","displayName":"Demo"})");
    makeDirs(out.prepared + "/Demo.app");
    for (std::string_view r : kRoots) {
      const std::string root = out.id_root + "/" + std::string(r);
      makeDirs(root + "/self-extraction");
      writeFile(root + "/self-extraction/def456.tar", std::string(1024, '\0'));
      writeFile(root + "/self-extraction/def456.recipe.json", kRecipe);
      writeFile(root + "/self-extraction/" + std::string(pu::kPreparedRecordName),
                pu::renderPreparedRecord(recordFor(out, root)));
    }
    out.env["HOME"] = out.home;
    return out;
  }();
  return h;
}

void replaceAll(std::string& text, std::string_view marker, std::string_view by) {
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + by.size()))
    text.replace(at, marker.size(), by);
}

bool samePlan(const main::ApplyUpdatePlan& a, const main::ApplyUpdatePlan& b) {
  return a.transaction_id == b.transaction_id && a.identifier == b.identifier && a.channel == b.channel &&
         a.platform == b.platform && a.arch == b.arch && a.version == b.version && a.hash == b.hash &&
         a.channel_root == b.channel_root && a.app_bundle_path == b.app_bundle_path &&
         a.retained_tar_path == b.retained_tar_path && a.staging_path == b.staging_path &&
         a.recipe_path == b.recipe_path && a.recipe_sha256 == b.recipe_sha256 && a.result_path == b.result_path &&
         a.schema_version == b.schema_version && a.parent_pid == b.parent_pid;
}

// The plan in the two-space form, keys in the reverse of the record's order
// (the reader takes any order), absent optional strings as null.
std::string writePlan(const main::ApplyUpdatePlan& p) {
  json::Writer w(json::Style::Indent2);
  w.beginObject();
  w.key("parent_pid");
  w.unsignedValue(p.parent_pid);
  w.key("schema_version");
  w.unsignedValue(p.schema_version);
  w.key("result_path");
  w.string(p.result_path);
  for (const auto& [key, value] :
       {std::pair{"recipe_sha256", &p.recipe_sha256}, std::pair{"recipe_path", &p.recipe_path},
        std::pair{"staging_path", &p.staging_path}}) {
    w.key(key);
    if (*value)
      w.string(**value);
    else
      w.null();
  }
  for (const auto& [key, value] :
       {std::pair{"retained_tar_path", &p.retained_tar_path}, std::pair{"app_bundle_path", &p.app_bundle_path},
        std::pair{"channel_root", &p.channel_root}, std::pair{"hash", &p.hash}, std::pair{"version", &p.version},
        std::pair{"arch", &p.arch}, std::pair{"platform", &p.platform}, std::pair{"channel", &p.channel},
        std::pair{"identifier", &p.identifier}, std::pair{"transaction_id", &p.transaction_id}}) {
    w.key(key);
    w.string(*value);
  }
  w.endObject();
  return w.take();
}

// The lenient reading of a record that carries these values.
bool lenientHas(const main::ApplyUpdatePreparedRecord& r, std::uint32_t schema_version, std::string_view identifier,
                std::string_view channel, std::string_view platform, std::string_view arch, std::string_view version,
                std::string_view hash, std::string_view retained_tar_path,
                const std::optional<std::string>& staging_path, const std::optional<std::string>& recipe_path,
                const std::optional<std::string>& recipe_sha256) {
  return r.schema_version == schema_version && r.identifier == identifier && r.channel == channel &&
         r.platform == platform && r.arch == arch && r.version == version && r.hash == hash &&
         r.retained_tar_path == retained_tar_path && r.staging_path == staging_path && r.recipe_path == recipe_path &&
         r.recipe_sha256 == recipe_sha256;
}

bool lenientHas(const main::ApplyUpdatePreparedRecord& r, const pu::PreparedUpdateRecord& s) {
  return lenientHas(r, s.schema_version, s.identifier, s.channel, s.platform, s.arch, s.version, s.hash, "",
                    s.staging_path, s.recipe_path, s.recipe_sha256);
}

// Whether the object's keys include "schema_version" (as decoded).
bool hasSchemaVersion(std::string_view text) {
  bool seen = false;
  json::Reader r(text);
  const auto read = json::readRecord(r,
                                     {{"schema_version", false,
                                       [&seen](json::Reader& rr) -> Result<void> {
                                         seen = true;
                                         return rr.skipValue();
                                       }}},
                                     json::UnknownKeys::Skip);
  return read && seen;
}

bool lowerHex(std::string_view s, std::size_t size) {
  if (s.size() != size) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void checkAccepted(const Home& h, const std::string& root, const std::string& plan_path, const main::ApplyUpdatePlan& p,
                   const main::ValidatedApplyUpdateContext& context) {
  PT_FUZZ_CHECK(p.schema_version == 1 || p.schema_version == 2);
  PT_FUZZ_CHECK(p.transaction_id == kTid && p.parent_pid != 0);
  PT_FUZZ_CHECK(p.identifier == kIdentifier && p.channel == "stable" && p.platform == "macos" && p.arch == "x64");
  PT_FUZZ_CHECK(!p.version.empty() && p.version.size() <= 256);
  for (char c : p.version) PT_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  PT_FUZZ_CHECK(!p.hash.empty() && p.hash.size() <= 13);
  for (char c : p.hash) PT_FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'));

  PT_FUZZ_CHECK(p.channel_root == root, p.channel_root);
  PT_FUZZ_CHECK(plan_path == root + "/.plumtessel-update-" + std::string(kTid) + ".json");
  PT_FUZZ_CHECK(p.result_path == root + "/.plumtessel-update-" + std::string(kTid) + ".result.json", p.result_path);
  PT_FUZZ_CHECK(p.app_bundle_path == h.app, p.app_bundle_path);
  const std::string self_extraction = root + "/self-extraction/";
  if (p.schema_version == 1) {
    PT_FUZZ_CHECK(p.retained_tar_path == self_extraction + p.hash + ".tar", p.retained_tar_path);
    PT_FUZZ_CHECK(!p.staging_path && !p.recipe_path && !p.recipe_sha256);
    PT_FUZZ_CHECK(p.hash == "def456");
  } else {
    // The record on disk is the one of def456 for this root.
    const pu::PreparedUpdateRecord r = recordFor(h, root);
    PT_FUZZ_CHECK(p.retained_tar_path.empty());
    PT_FUZZ_CHECK(p.staging_path == r.staging_path && p.recipe_path == r.recipe_path);
    PT_FUZZ_CHECK(p.recipe_sha256 && lowerHex(*p.recipe_sha256, 64) && *p.recipe_sha256 == r.recipe_sha256);
    PT_FUZZ_CHECK(p.version == r.version && p.hash == r.hash);
  }
  const std::string_view root_name = std::string_view(root).substr(h.id_root.size() + 1);
  PT_FUZZ_CHECK(root_name == "stable" || root_name == "Demo", root_name);
  PT_FUZZ_CHECK(context.install_root_name == root_name);
  PT_FUZZ_CHECK(context.previous_display_name == "Demo" && !context.had_uninstall_manifest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ReadOnlyIo io;
  const Home& h = home();
  main::g_io = &io;
  main::g_environ_map = &h.env;

  std::string text(fuzz::bytesOf(data, size));
  replaceAll(text, "@HOME@", h.home);

  // The two record readers.
  const auto strict = pu::parsePreparedRecord(text);
  const auto lenient = main::parseApplyUpdatePreparedRecord(text);
  for (const Error e :
       {strict ? Error::UnexpectedToken : strict.error(), lenient ? Error::UnexpectedToken : lenient.error()})
    PT_FUZZ_CHECK(fuzz::isRecordReadError(e), fuzz::errorText(e));
  if (strict) {
    if (hasSchemaVersion(text)) {
      PT_FUZZ_CHECK(lenient.has_value(), lenient ? "" : fuzz::errorText(lenient.error()));
      PT_FUZZ_CHECK(lenientHas(*lenient, *strict));
    } else {
      PT_FUZZ_CHECK(!lenient && lenient.error() == Error::MissingField);
    }
    const auto written = main::parseApplyUpdatePreparedRecord(pu::renderPreparedRecord(*strict));
    PT_FUZZ_CHECK(written.has_value(), written ? "" : fuzz::errorText(written.error()));
    PT_FUZZ_CHECK(lenientHas(*written, *strict));
  }

  // The plan.
  const auto parsed = main::parseApplyUpdatePlan(text);
  fuzz::outcome(parsed);
  if (!parsed) PT_FUZZ_CHECK(fuzz::isRecordReadError(parsed.error()), fuzz::errorText(parsed.error()));
  if (parsed) {
    const main::ApplyUpdatePlan& p = *parsed;
    const std::string written = writePlan(p);
    const auto again = main::parseApplyUpdatePlan(written);
    PT_FUZZ_CHECK(again.has_value(), again ? "" : fuzz::errorText(again.error()));
    PT_FUZZ_CHECK(samePlan(p, *again), written);
    PT_FUZZ_CHECK(lenient.has_value(), lenient ? "" : fuzz::errorText(lenient.error()));
    PT_FUZZ_CHECK(lenientHas(*lenient, p.schema_version, p.identifier, p.channel, p.platform, p.arch, p.version, p.hash,
                             p.retained_tar_path, p.staging_path, p.recipe_path, p.recipe_sha256));
  }

  std::string root = h.id_root + "/stable";
  if (parsed) {
    for (std::string_view r : kRoots)
      if (parsed->channel_root == h.id_root + "/" + std::string(r)) root = parsed->channel_root;
  }
  const std::string plan_path = root + "/.plumtessel-update-" + std::string(kTid) + ".json";
  writeFile(plan_path, text);
  auto loaded = main::loadApplyUpdatePlan(plan_path);
  if (text.size() <= main::kMaxApplyUpdatePlanBytes) {
    PT_FUZZ_CHECK(loaded.has_value() == parsed.has_value());
    if (loaded) PT_FUZZ_CHECK(samePlan(loaded->plan, *parsed));
    if (!loaded) PT_FUZZ_CHECK(loaded.error() == parsed.error());
  } else {
    PT_FUZZ_CHECK(!loaded && loaded.error() == Error::InvalidUpdatePlan);
  }
  if (loaded) {
    main::ApplyUpdateValidationFlags flags;
    auto validated = main::validateApplyUpdatePlanAndPaths(plan_path, loaded->plan, flags);
    fuzz::outcome(validated);
    PT_FUZZ_CHECK(!flags.result_proven || flags.plan_proven);
    if (validated) {
      PT_FUZZ_CHECK(flags.plan_proven && flags.result_proven);
      checkAccepted(h, root, plan_path, loaded->plan, *validated);
    }
  }
  ::unlink(plan_path.c_str());
  return 0;
}
