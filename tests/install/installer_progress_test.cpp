// The progress indicator, the generic failure and the UI preview, against a
// recording panel and without one.

#include "install/installer_progress.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <new>
#include <string>
#include <vector>

#include "install/installer.h"
#include "platform/globals.h"
#include "platform/io.h"
#include "support/bundle_fixture.h"
#include "support/fault_io.h"

namespace plumtessel::test {
namespace {

using main::ProgressPhase;

std::vector<std::string> g_calls;
// Chooses what the recorded start call returns: a handle, or null as on a system where no panel
// opens.
bool g_open_panel = true;
int g_handle = 0;

// The start call is recorded even when it returns null, so a test can tell a refused panel from
// one that was never asked for. Callbacks that receive a handle check that it is the one start
// returned.
const main::InstallerUiBridge kRecording{
    [](const char* name) -> void* {
      g_calls.push_back(std::string("start ") + name);
      return g_open_panel ? &g_handle : nullptr;
    },
    [](void* h, const char* phase, int indeterminate) {
      EXPECT_EQ(h, &g_handle);
      g_calls.push_back(std::string("phase ") + phase + " " + std::to_string(indeterminate));
    },
    [](void* h, std::uint32_t percent) {
      EXPECT_EQ(h, &g_handle);
      g_calls.push_back("progress " + std::to_string(percent));
    },
    [](void* h, int success, const char* detail) {
      EXPECT_EQ(h, &g_handle);
      g_calls.push_back("complete " + std::to_string(success) + " " + detail);
    },
    [](void* h) {
      EXPECT_EQ(h, &g_handle);
      g_calls.push_back("close");
    },
    [](const char* name) {
      g_calls.push_back(std::string("prompt ") + name);
      return 1;
    },
};

// Hands out memory until told to refuse.
class SwitchableResource : public std::pmr::memory_resource {
 public:
  // Affects new allocations only. Memory handed out earlier can still be returned while this is
  // set.
  bool refuse = false;

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    // A memory resource reports failure by throwing, so this is the form in which the indicator
    // meets a lack of memory.
    if (refuse) throw std::bad_alloc();
    return std::pmr::new_delete_resource()->allocate(bytes, align);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    std::pmr::new_delete_resource()->deallocate(p, bytes, align);
  }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

class ProgressTest : public ::testing::Test {
 protected:
  // The recording globals outlive each test, so they are set back before the bridge is installed.
  // fault_ is declared before globals_ because globals_ is built on it.
  ProgressTest() : fault_(platform::posixIo()), globals_(fault_, {}) {
    g_calls.clear();
    g_open_panel = true;
    main::g_installer_ui_bridge = &kRecording;
    // The preview's pauses end at once.
    fault_.failNth(Op::Sleep, 1, Error::Canceled, true);
  }
  ~ProgressTest() override { main::g_installer_ui_bridge = &main::nativeInstallerUiBridge(); }

  std::pmr::memory_resource* heap() { return std::pmr::new_delete_resource(); }

  FaultIo fault_;
  MainGlobals globals_;
};

TEST_F(ProgressTest, WithoutPanelEachPhaseIsOneLine) {
  g_open_panel = false;
  {
    main::ProgressIndicator p(heap(), "Demo");
    EXPECT_FALSE(p.hasPanel());
    // extracting and integrating come twice in a row, yet each gives a single line.
    for (auto phase : {ProgressPhase::extracting, ProgressPhase::extracting, ProgressPhase::installing,
                       ProgressPhase::integrating, ProgressPhase::integrating}) {
      p.update(phase);
    }
    p.complete(true, "The application was installed successfully.");
  }
  // After start has returned null the bridge is left alone: no phase, completion or close follows.
  // The completion detail is not printed either; stderr gets only the fixed closing line.
  EXPECT_EQ(g_calls, std::vector<std::string>{"start Demo"});
  EXPECT_EQ(globals_.lines(), (std::vector<std::string>{
                                  "\nInstalling Demo...",
                                  "Preparing installation...",
                                  "Extracting application files...",
                                  "Installing application files...",
                                  "Creating shortcuts and integration...",
                                  "Installation completed successfully.",
                              }));
}

TEST_F(ProgressTest, PanelReportsOnlyChanges) {
  main::ProgressIndicator p(heap(), "Demo");
  ASSERT_TRUE(p.hasPanel());
  // Each step depends on the state left by the one before, so the rows cannot be reordered. The
  // first expects no calls because the constructor has already reported the preparing phase.
  struct Step {
    ProgressPhase phase;
    // A determinate bar needs both counts and a total above zero, so 3 of 0 and a missing count of
    // 100 are both sent with 1. A count above its total is capped: 150 of 100 gives 45, the end of
    // the decompressing share, and 50 of 100 gives 25, halfway from 5 to 45. 2^63 of 2^64-1 is
    // about half, and scaling it in plain 64-bit arithmetic would wrap.
    std::optional<std::uint64_t> completed, total;
    std::vector<std::string> calls;
  } steps[] = {
      {ProgressPhase::preparing, {}, {}, {}},
      {ProgressPhase::extracting, 3, 0, {"phase Extracting application files... 1"}},
      {ProgressPhase::decompressing, 150, 100, {"phase Decompressing application... 0", "progress 45"}},
      {ProgressPhase::decompressing, 50, 100, {"progress 25"}},
      {ProgressPhase::decompressing, 50, 100, {}},
      {ProgressPhase::decompressing, {}, 100, {"phase Decompressing application... 1"}},
      {ProgressPhase::integrating, 1, 3, {"phase Creating shortcuts and integration... 0", "progress 93"}},
      {ProgressPhase::integrating, std::uint64_t(1) << 63, ~std::uint64_t(0), {"progress 94"}},
      {ProgressPhase::failed, 1, 2, {"phase Installation failed. 0"}},
      {ProgressPhase::failed, {}, {}, {"phase Installation failed. 1"}},
  };
  EXPECT_EQ(g_calls, (std::vector<std::string>{"start Demo", "phase Preparing installation... 1"}));
  // The list is emptied before each update, so a row describes that update alone. The last row
  // still produces a call within the failed phase, as the indeterminate flag changed, but stderr
  // gets no second line for it.
  for (const auto& s : steps) {
    g_calls.clear();
    p.update(s.phase, s.completed, s.total);
    EXPECT_EQ(g_calls, s.calls) << static_cast<int>(s.phase);
  }
  // Stderr carries the phase changes only; no "Installing" line with a panel.
  EXPECT_EQ(globals_.lines(), (std::vector<std::string>{
                                  "Preparing installation...",
                                  "Extracting application files...",
                                  "Decompressing application...",
                                  "Creating shortcuts and integration...",
                                  "Installation failed.",
                              }));
}

TEST_F(ProgressTest, FirstCompletionWins) {
  {
    main::ProgressIndicator p(heap(), "Demo");
    // Drops the calls made by the constructor, leaving only what completion causes.
    g_calls.clear();
    p.complete(true, "done");
    p.complete(false, "failed");
  }
  // The check comes after the indicator is destroyed, so a second close from its destructor would
  // show up here. Success moves the bar to 100 before the detail is shown.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"phase Installation completed successfully. 0", "progress 100",
                                               "complete 1 done", "close"}));
  // The ignored failure must not set the flag either, since that flag suppresses a later generic
  // failure.
  EXPECT_FALSE(main::g_installer_failure_presented);
}

TEST_F(ProgressTest, GenericFailureShowsAtMostOneFailure) {
  main::presentGenericInstallerFailure(heap(), "The installer package is incomplete.");
  // This flag is what makes the second call below return without opening a panel.
  EXPECT_TRUE(main::g_installer_failure_presented);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"start Application", "phase Preparing installation... 1",
                                               "phase Installation failed. 1",
                                               "complete 0 The installer package is incomplete.", "close"}));
  g_calls.clear();
  main::presentGenericInstallerFailure(heap(), "again");
  EXPECT_TRUE(g_calls.empty());

  // Without a panel: the stderr lines of a fresh indicator and the failure.
  main::g_installer_failure_presented = false;
  g_open_panel = false;
  globals_.clearLines();
  main::presentGenericInstallerFailure(heap(), "not shown anywhere");
  // The detail goes to the panel alone, so without one the message appears nowhere and only the
  // fixed phase lines are printed.
  EXPECT_EQ(globals_.lines(), (std::vector<std::string>{"\nInstalling Application...", "Preparing installation...",
                                                        "Installation failed."}));
}

TEST_F(ProgressTest, CopyThatCannotBeAllocatedSkipsTheCallAndIsRetried) {
  SwitchableResource resource;
  // The indicator copies its strings through this resource, so the resource is declared first and
  // outlives it.
  main::ProgressIndicator p(&resource, "Demo");
  g_calls.clear();
  globals_.clearLines();
  resource.refuse = true;
  p.update(ProgressPhase::extracting);
  // A refused copy leaves the remembered phase as it was. Had it advanced, the same update would
  // count as unchanged on the retry and the phase would never be shown.
  EXPECT_TRUE(g_calls.empty());
  EXPECT_TRUE(globals_.lines().empty());
  resource.refuse = false;
  p.update(ProgressPhase::extracting);
  EXPECT_EQ(g_calls, std::vector<std::string>{"phase Extracting application files... 1"});
  EXPECT_EQ(globals_.lines(), std::vector<std::string>{"Extracting application files..."});

  // No panel at all when the name cannot be copied.
  resource.refuse = true;
  g_calls.clear();
  main::ProgressIndicator none(&resource, "Demo");
  EXPECT_FALSE(none.hasPanel());
  // The name is copied before the bridge is asked for a panel, so not even a start call is made.
  EXPECT_TRUE(g_calls.empty());
  // Both indicators are destroyed after this point, with the resource willing to allocate again.
  resource.refuse = false;
}

TEST_F(ProgressTest, PreviewAll) {
  // Every sleep is cancelled by the rule in the constructor, and the preview still runs through
  // all its phases.
  ASSERT_TRUE(main::runInstallerUiPreview("all"));
  std::vector<std::string> expected{"start Example App", "phase Preparing installation... 1",
                                    "phase Decompressing application... 0"};
  // Eleven steps, 0 to 10 tenths, spread over 5 to 45: each tenth adds 4, so three tenths give 17.
  for (int v : {5, 9, 13, 17, 21, 25, 29, 33, 37, 41, 45}) expected.push_back("progress " + std::to_string(v));
  expected.push_back("phase Extracting application files... 0");
  // The extracting share runs from 45 to 70, or 2.5 a tenth with the fraction dropped: one tenth
  // is 47.5 and shows as 47. The 45 is sent again although the bar already stood there, because
  // the phase is new.
  for (int v : {45, 47, 50, 52, 55, 57, 60, 62, 65, 67, 70}) expected.push_back("progress " + std::to_string(v));
  // The launch prompt comes after the completion and before the close, while the panel is still
  // open.
  expected.insert(expected.end(),
                  {"phase Installing application files... 1", "phase Creating shortcuts and integration... 1",
                   "phase Installation completed successfully. 0", "progress 100",
                   "complete 1 Preview completed. No application was installed.", "prompt Example App", "close"});
  EXPECT_EQ(g_calls, expected);
  EXPECT_FALSE(main::g_installer_failure_presented);
}

TEST_F(ProgressTest, PreviewErrorWithoutPanel) {
  g_open_panel = false;
  ASSERT_TRUE(main::runInstallerUiPreview("error"));
  // The error preview goes through the same failure path as a real run, so it leaves the flag set,
  // while the call itself counts as successful.
  EXPECT_TRUE(main::g_installer_failure_presented);
  EXPECT_EQ(g_calls, std::vector<std::string>{"start Example App"});
  EXPECT_EQ(globals_.lines(), (std::vector<std::string>{
                                  "\nInstalling Example App...",
                                  "Preparing installation...",
                                  "Decompressing application...",
                                  "Extracting application files...",
                                  "Installing application files...",
                                  "Creating shortcuts and integration...",
                                  "Installation failed.",
                              }));
}

TEST(InstallerPanelStandIn, OpensNoPanel) {
  const main::InstallerUiBridge& native = main::nativeInstallerUiBridge();
  // Null is the answer the indicator takes as "no panel", which makes it print its heading line
  // and use stderr alone.
  EXPECT_EQ(native.start("Demo"), nullptr);
  // A null handle is accepted everywhere.
  native.set_phase(nullptr, "x", 1);
  // The percentage is beyond 100 as well, so the call must cope with a null handle and an
  // out-of-range value together.
  native.set_progress(nullptr, 250);
  native.complete(nullptr, 1, "done");
  native.close(nullptr);
}

}  // namespace
}  // namespace plumtessel::test
