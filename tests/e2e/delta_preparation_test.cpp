// Delta preparation black-box: an application installed by the real
// installer, builds packed by GNU tar, patches made by Debian's bsdiff and
// re-packed by the fixture script, served by the loopback fixture server that
// logs every request; `build/extractor --prepare-update` in a sandboxed HOME.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/digest.h"
#include "platform/task.h"
#include "support/bundle_fixture.h"
#include "support/http_fixture.h"
#include "support/prepare_fixture.h"
#include "support/test_support.h"
#include "update/prepare/prepare_update.h"

namespace plumtessel::test {
namespace {

const std::string kIdentifier = "com.example.delta";
const std::string kUpdates = "/updates";
const std::string kTransaction = kTx;

std::string q(const std::string& s) { return shellQuote(s); }

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * (seed * 2 + 1)) ^ (i >> 9) ^ seed);
  return s;
}

// A length field of a patch header.
std::size_t le64(const std::string& bytes, std::size_t at) {
  std::size_t v = 0;
  for (std::size_t i = 8; i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

std::string patchName(const std::string& from) { return "stable-macos-x64-" + from + ".patch"; }
std::string artifactName(const std::string& to) { return "stable-macos-x64-" + to + ".tar.zst"; }
std::string target(const std::string& name) { return kUpdates + "/" + name + "?cache=" + kTransaction; }

struct BuildSpec {
  std::string hash;
  std::string version;
  int edits = 0;       // which scattered edits the build carries
  bool small = false;  // a few small files only (long chains)
  // A change after the regular content: same hash and version, other bytes.
  std::function<void(const std::string& bundle)> tweak;
};

// One sandbox: the server, the builds and what the preparation left.
class Delta : public ::testing::Test {
 public:
  static constexpr const char* kApp = "Demo.app";

  // Starts the server: a patch from each hash of `patch_from` (the file
  // served/<hash>.patch, made later; `answers` adds to the answer of some)
  // and the target's full artifact; anything else is 404.
  void serve(const std::vector<std::string>& patch_from, const std::string& to,
             const std::map<std::string, std::string>& answers = {}) {
    makeDirs(served());
    std::vector<FileRoute> routes;
    for (const std::string& from : patch_from)
      routes.push_back({target(patchName(from)), patchFile(from), answers.contains(from) ? answers.at(from) : ""});
    routes.push_back({target(artifactName(to)), served() + "/full.tar.zst"});
    server_ = std::make_unique<FixtureServer>(fileRoutes(routes));
  }

  std::string served() const { return box_->root() + "/served"; }
  std::string tarOf(const std::string& hash) const { return box_->work() + "/" + hash + ".tar"; }
  std::string appPath() const { return box_->work() + "/" + kApp; }
  std::string stagePath() const { return appPath() + ".prepare-" + kTransaction; }
  std::string preparedPath(const std::string& hash) const { return appPath() + ".prepared-" + hash; }
  std::string installRoot() const { return box_->home() + "/Library/Application Support/" + kIdentifier + "/stable"; }
  std::string selfExtraction() const { return installRoot() + "/self-extraction"; }

  // Writes the build's bundle and packs it as <work>/<hash>.tar.
  void build(const BuildSpec& b) {
    const std::string src = box_->work() + "/src-" + b.hash;
    const std::string app = src + "/" + kApp;
    makeDirs(app + "/Contents/MacOS");
    makeDirs(app + "/Contents/Resources/lang");
    writeFile(app + "/Contents/MacOS/launcher", "#!/bin/sh\nexit 0\n", 0755);
    // The installer installs it as the uninstall manager; a stand-in will do.
    writeFile(app + "/Contents/Resources/uninstall", "#!/bin/sh\nexit 0\n", 0755);
    writeFile(app + "/Contents/Resources/version.json",
              "{\"identifier\":\"" + kIdentifier +
                  "\",\"name\":\"Demo\",\"displayName\":\"Demo\",\"channel\":\"stable\","
                  "\"version\":\"" +
                  b.version + "\",\"hash\":\"" + b.hash + "\",\"baseUrl\":\"" + server_->url(kUpdates) + "\"}");
    writeFile(app + "/Contents/Resources/build-" + b.hash + ".txt", "build " + b.hash + "\n");
    if (!b.small) {
      std::string data = pattern(400'000, 3);
      for (int i = 0; i < b.edits; ++i)
        data.replace((static_cast<std::size_t>(i) * 37'000 + 11) % 399'000, 6, "edit-" + std::to_string(i % 10));
      writeFile(app + "/Contents/Resources/data.bin", data);
      std::string text;
      for (int i = 0; i < 3000; ++i)
        text += "resource line " + std::to_string(i) + (i == b.edits * 100 ? " changed\n" : "\n");
      writeFile(app + "/Contents/Resources/lang/en.txt", text);
      writeFile(app + "/Contents/Frameworks.bin", pattern(150'000, 9), 0755);
      sh("ln -s data.bin " + q(app + "/Contents/Resources/current"));
    }
    if (b.tweak) b.tweak(app);
    sh("tar --sort=name --mtime=@1700000000 --owner=0 --group=0 --numeric-owner -cf " + q(tarOf(b.hash)) + " -C " +
       q(src) + " " + kApp);
    removeTree(src);
  }

  // The patch from one build's archive to another's, as the server sends it.
  void patch(const std::string& from, const std::string& to) {
    const std::string raw = box_->work() + "/" + from + "-" + to + ".bsdiff";
    sh("bsdiff " + q(tarOf(from)) + " " + q(tarOf(to)) + " " + q(raw) + " && " + python3() + " " +
       q(sourceDir() + "/tests/fixtures/bsdiff_to_zstd.py") + " " + q(raw) + " " + q(served() + "/" + from + ".patch"));
  }
  std::string patchFile(const std::string& from) const { return served() + "/" + from + ".patch"; }

  void fullArtifact(const std::string& to) { zstdFile(tarOf(to), served() + "/full.tar.zst", "-q -f"); }

  // Installs the build with the real installer.
  void install(const std::string& hash) {
    AppBundleDescription app;
    app.identifier = kIdentifier;
    app.hash = hash;
    InstallerBundle b = writeInstallerBundle(appPath(), metadataJson(app));
    zstdFile(tarOf(hash), b.resources + "/" + hash + ".tar.zst");
    ProcessResult r = box_->runInstaller(b);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Writes the request for the build `to` (its size and digest from its
  // archive) and returns its path.
  std::string writeRequest(const std::string& from, const std::string& to, const std::string& version) {
    const std::string tar = readFile(tarOf(to));
    const std::string request = installRoot() + "/.plumtessel-prepare-" + kTransaction + ".json";
    writeFile(request, "{\"schema_version\":1,\"transaction_id\":\"" + kTransaction + "\",\"identifier\":\"" +
                           kIdentifier + "\",\"channel\":\"stable\",\"version\":\"" + version + "\",\"hash\":\"" + to +
                           "\",\"base_hash\":\"" + from + "\",\"platform\":\"macos\",\"arch\":\"x64\",\"base_url\":\"" +
                           server_->url(kUpdates) + "\",\"artifact_file\":\"" + artifactName(to) +
                           "\",\"tar_sha256\":\"" + platform::sha256Hex(tar) +
                           "\",\"tar_size\":" + std::to_string(tar.size()) + ",\"channel_root\":\"" + installRoot() +
                           "\",\"app_bundle_path\":\"" + appPath() + "\"}");
    return request;
  }

  // Runs the preparation of the build `to` with the built executable.
  ProcessResult prepare(const std::string& from, const std::string& to, const std::string& version) {
    RunOptions options;
    options.env = box_->env();
    return run({extractorPath(), "--prepare-update", writeRequest(from, to, version), "--quiet"}, options);
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const std::string& name : listDir(selfExtraction()))
      if (name.ends_with(".partial")) out.push_back(name);
    if (exists(stagePath())) out.push_back(stagePath());
    return out;
  }

  // The prepared bundle is exactly GNU tar's extraction of the target
  // archive, and nothing of the preparation's own is left over.
  void expectPrepared(const std::string& to, const std::string& label) {
    const std::string ref = box_->work() + "/ref-" + to;
    makeDirs(ref);
    sh("tar -xf " + q(tarOf(to)) + " -C " + q(ref));
    EXPECT_EQ(listDir(preparedPath(to)), std::vector<std::string>{kApp}) << label;
    EXPECT_EQ(treeDigest(preparedPath(to) + "/" + kApp), treeDigest(ref + "/" + kApp)) << label;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << label;
  }

  std::vector<std::string> patchTargets(const std::vector<std::string>& from) const {
    std::vector<std::string> out;
    for (const std::string& h : from) out.push_back(target(patchName(h)));
    return out;
  }

  std::optional<Sandbox> box_{std::in_place};
  std::unique_ptr<FixtureServer> server_;
  // What to change in the installation before the preparation runs.
  std::function<void(Delta&)> after_install;
};

// Chains of one, two and several hops: every patch asked for in order, no
// full download, the target's tree exactly.
TEST_F(Delta, ChainsEndInTheTargetBuild) {
  struct Case {
    const char* name;
    std::vector<std::string> hops;  // b1 ... target
    bool base_archive;              // the installed build known by its tar, not its recipe
  };
  const Case cases[] = {
      {"one hop", {"b1", "b2"}, false},
      {"two hops", {"b1", "b2", "b3"}, false},
      {"five hops", {"b1", "b2", "b3", "b4", "b5", "b6"}, false},
      {"one hop from a base archive", {"b1", "b2"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    box_.emplace();
    std::vector<std::string> from(c.hops.begin(), c.hops.end() - 1);
    const std::string to = c.hops.back();
    serve(from, to);
    for (std::size_t i = 0; i < c.hops.size(); ++i)
      build({c.hops[i], "1." + std::to_string(i), static_cast<int>(i) * 3, false, {}});
    for (std::size_t i = 0; i + 1 < c.hops.size(); ++i) patch(c.hops[i], c.hops[i + 1]);
    install("b1");
    if (c.base_archive) {
      sh("rm " + q(selfExtraction() + "/b1.recipe.json") + " && cp " + q(tarOf("b1")) + " " +
         q(selfExtraction() + "/b1.tar"));
    }

    const std::string version = "1." + std::to_string(c.hops.size() - 1);
    ProcessResult r = prepare("b1", to, version);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expectPrepared(to, c.name);
    EXPECT_EQ(server_->targets(), patchTargets(from));
    EXPECT_TRUE(exists(selfExtraction() + "/b1.recipe.json"));
    EXPECT_FALSE(exists(selfExtraction() + "/b1.tar"));
    EXPECT_TRUE(exists(selfExtraction() + "/" + to + ".recipe.json"));
  }
}

// Every reason the chain gives up is named once, then the full artifact is
// streamed instead, and neither a partial patch nor a stage survives.
TEST_F(Delta, EachFailureFallsBackToTheFullDownload) {
  struct Case {
    const char* name;
    std::vector<std::string> served_from;  // patches the server has
    // Builds, patches and changes to the installation; the target is b2.
    std::function<void(Delta&)> setup;
    std::string reason;
    std::vector<std::string> asked_patches;  // in order, before the full artifact
    std::function<void(Delta&)> after = {};  // what else the case leaves
  };
  auto plain = [](Delta& d) {
    d.build({"b1", "1.0", 0, false, {}});
    d.build({"b2", "1.1", 3, false, {}});
  };
  auto flipAt = [](const std::string& file, std::size_t at) {
    std::string p = readFile(file);
    p.at(at) = static_cast<char>(p.at(at) ^ 0x5a);
    writeFile(file, p);
  };
  const Case cases[] = {
      {"no patch on the server", {}, [&](Delta& d) { plain(d); }, "UpdateArtifactNotFound", {"b1"}},
      {"a patch in another format",
       {"b1"},
       [&](Delta& d) {
         plain(d);
         d.patch("b1", "b2");
         sh("bsdiff " + q(d.tarOf("b1")) + " " + q(d.tarOf("b2")) + " " + q(d.patchFile("b1")));
       },
       "CorruptPatch",
       {"b1"}},
      {"a patch of 31 bytes",
       {"b1"},
       [&](Delta& d) {
         plain(d);
         writeFile(d.patchFile("b1"), std::string("TRDIFF10") + std::string(23, '\0'));
       },
       "CorruptPatch",
       {"b1"}},
      {"a damaged block",
       {"b1"},
       [&](Delta& d) {
         plain(d);
         d.patch("b1", "b2");
         // Halfway into the diff frame's compressed data.
         const std::string p = readFile(d.patchFile("b1"));
         flipAt(d.patchFile("b1"), 32 + le64(p, 8) + le64(p, 16) / 2);
       },
       "ZstdCorruptData",
       {"b1"}},
      {"a wrong checksum",
       {"b1"},
       [&](Delta& d) {
         plain(d);
         d.patch("b1", "b2");
         flipAt(d.patchFile("b1"), readFile(d.patchFile("b1")).size() - 1);  // the extra frame's checksum
       },
       "PatchChecksumMismatch",
       {"b1"}},
      {"a patch to a build of another size",
       {"b1"},
       [&](Delta& d) {
         plain(d);
         d.build({"b2x", "1.1", 3, false, [](const std::string& app) {
                    writeFile(app + "/Contents/Resources/extra.bin", pattern(30'000, 5));
                    sh("sed -i s/b2x/b2/ " + q(app + "/Contents/Resources/version.json"));
                  }});
         d.patch("b1", "b2x");
       },
       "ArchiveSizeMismatch",
       {"b1"}},
      {"a patch to a build with other bytes",
       {"b1"},
       [&](Delta& d) {
         plain(d);
         d.build({"b2y", "1.1", 4, false, [](const std::string& app) {
                    sh("sed -i s/b2y/b2/ " + q(app + "/Contents/Resources/version.json") + " && cd " +
                       q(app + "/Contents/Resources") + " && mv build-b2y.txt build-b2.txt");
                  }});
         d.patch("b1", "b2y");
       },
       "ArchiveHashMismatch",
       {"b1"}},
      {"patches that lead back",
       {"b1", "b3"},
       [&](Delta& d) {
         plain(d);
         d.build({"b3", "1.2", 6, false, {}});
         d.patch("b1", "b3");
         d.patch("b3", "b1");
       },
       "UpdatePatchCycle",
       {"b1", "b3"}},
      {"an installed file changed after installation",
       {"b1"},
       [&](Delta& d) {
         plain(d);
         d.patch("b1", "b2");
         d.after_install = [](Delta& dd) {
           std::string data = readFile(dd.appPath() + "/Contents/Resources/data.bin");
           data[1000] = static_cast<char>(data[1000] ^ 1);
           writeFile(dd.appPath() + "/Contents/Resources/data.bin", data);
         };
       },
       "FileHashMismatch",
       {}},
      {"neither the recipe nor the base archive",
       {"b1"},
       [&](Delta& d) {
         plain(d);
         d.patch("b1", "b2");
         d.after_install = [](Delta& dd) { sh("rm " + q(dd.selfExtraction() + "/b1.recipe.json")); };
       },
       "FileNotFound",
       {}},
      {"a leftover partial file of this transaction",
       {"b1"},
       [&](Delta& d) {
         plain(d);
         d.patch("b1", "b2");
         d.after_install = [](Delta& dd) {
           writeFile(dd.selfExtraction() + "/.patch-" + kTransaction + "-0.partial", "someone else's");
         };
       },
       "PathAlreadyExists",
       {},
       [](Delta& d) {
         // The full download went through; its success removes the leftover.
         EXPECT_FALSE(exists(d.selfExtraction() + "/.patch-" + kTransaction + "-0.partial"));
       }},
      {"a patch announcing a new archive above 16 GiB",
       {"b1"},
       [&](Delta& d) {
         plain(d);
         d.patch("b1", "b2");
         std::string p = readFile(d.patchFile("b1"));
         const std::uint64_t n = (16ull << 30) + 512;
         for (std::size_t i = 0; i < 8; ++i) p[24 + i] = static_cast<char>(n >> (8 * i));
         writeFile(d.patchFile("b1"), p);
       },
       "UpdateArchiveTooLarge",
       {"b1"}},
      {"a target of another version",
       {"b1"},
       [&](Delta& d) {
         plain(d);
         d.build({"b2v", "9.9", 3, false, [](const std::string& app) {
                    sh("sed -i s/b2v/b2/ " + q(app + "/Contents/Resources/version.json"));
                  }});
         d.patch("b1", "b2v");
       },
       "InvalidUpdateIdentity",
       {"b1"}},
      {"only a base archive, and no patch",
       {},
       [&](Delta& d) {
         plain(d);
         d.after_install = [](Delta& dd) {
           sh("rm " + q(dd.selfExtraction() + "/b1.recipe.json") + " && cp " + q(dd.tarOf("b1")) + " " +
              q(dd.selfExtraction() + "/b1.tar"));
         };
       },
       "UpdateArtifactNotFound",
       {"b1"},
       [](Delta& d) {
         // The installed bundle was proven to rebuild into it before the download.
         EXPECT_TRUE(exists(d.selfExtraction() + "/b1.recipe.json"));
         EXPECT_FALSE(exists(d.selfExtraction() + "/b1.tar"));
       }},
      {"a directory in place of the base archive",
       {"b1"},
       [&](Delta& d) {
         plain(d);
         d.patch("b1", "b2");
         d.after_install = [](Delta& dd) { makeDirs(dd.selfExtraction() + "/b1.tar"); };
       },
       "InvalidUpdatePath",
       {},
       [](Delta& d) {
         EXPECT_EQ(listDir(d.selfExtraction() + "/b1.tar"), std::vector<std::string>{});
         removeTree(d.selfExtraction() + "/b1.tar");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    box_.emplace();
    after_install = nullptr;
    serve(c.served_from, "b2");
    c.setup(*this);
    fullArtifact("b2");
    install("b1");
    if (after_install) after_install(*this);

    ProcessResult r = prepare("b1", "b2", "1.1");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "Delta preparation unavailable (" + c.reason + "); streaming the full update.\n");
    std::vector<std::string> want = patchTargets(c.asked_patches);
    want.push_back(target(artifactName("b2")));
    EXPECT_EQ(server_->targets(), want);
    if (c.after) c.after(*this);
    expectPrepared("b2", c.name);
  }
}

// 64 patches, none of which reaches the target: the 64th is the last asked
// for, numbered partial files 0 to 63 come and go.
TEST_F(Delta, TheChainEndsAfterSixtyFourPatches) {
  std::vector<std::string> hops{"b1"};
  for (int i = 1; i <= 64; ++i) hops.push_back("c" + std::to_string(i));
  serve(std::vector<std::string>(hops.begin(), hops.end() - 1), "b2");
  for (std::size_t i = 0; i < hops.size(); ++i) build({hops[i], "0." + std::to_string(i), 0, true, {}});
  build({"b2", "1.1", 0, true, {}});
  for (std::size_t i = 0; i + 1 < hops.size(); ++i) patch(hops[i], hops[i + 1]);
  fullArtifact("b2");
  install("b1");

  ProcessResult r = prepare("b1", "b2", "1.1");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "Delta preparation unavailable (UpdatePatchChainTooLong); streaming the full update.\n");
  std::vector<std::string> want = patchTargets(std::vector<std::string>(hops.begin(), hops.end() - 1));
  want.push_back(target(artifactName("b2")));
  EXPECT_EQ(server_->targets(), want);
  expectPrepared("b2", "64 hops");
}

// A preparation cancelled while it waits for its second patch ends with
// `Canceled`: no fallback line, no full download, and neither the partial
// patch nor a stage left behind.
TEST_F(Delta, ACancelledPreparationDoesNotFallBack) {
  serve({"b1", "b2"}, "b3", {{"b2", "\"delay\": 5"}});
  build({"b1", "1.0", 0, false, {}});
  build({"b2", "1.1", 3, false, {}});
  build({"b3", "1.2", 6, false, {}});
  patch("b1", "b2");
  patch("b2", "b3");
  fullArtifact("b3");
  install("b1");
  const std::string request = writeRequest("b1", "b3", "1.2");

  const platform::EnvMap env{{"HOME", box_->home()}};
  MainGlobals globals(platform::posixIo(), env);
  Result<void> result;
  auto task = platform::Task::start(
      [&] { result = prepare_update::run(std::pmr::new_delete_resource(), platform::posixIo(), env, request); });
  ASSERT_TRUE(task);
  for (int i = 0; i < 250 && server_->targets().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  task->cancel();
  task->join();

  EXPECT_EQ(result ? std::string("ok") : std::string(errorName(result.error())), "Canceled");
  EXPECT_EQ(globals.lines(), std::vector<std::string>{});
  EXPECT_EQ(server_->targets(), patchTargets({"b1", "b2"}));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(exists(preparedPath("b3")));
}

}  // namespace
}  // namespace plumtessel::test
