// What killed update runs leave behind: the next preparation that succeeds
// removes what lies beside the application and in self-extraction, the next
// update also what lies in the install root, each recognised by its exact
// name and kind. Names that only look alike, and entries of another kind,
// stay.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/update_life.h"

namespace plumtessel::test {
namespace {

constexpr const char* kOtherTx = "0123456789abcdef0123456789abcdef";

enum class Where { BesideApp, SelfExtraction, InstallRoot };
enum class Kind { File, EmptyDir, FullDir, Link };
enum class Gone { Never, AfterPreparation, AfterUpdate };

struct Entry {
  Where where;
  std::string name;
  Kind kind;
  Gone gone;
};

std::string hex(char c, std::size_t n) { return std::string(n, c); }

const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = {
      // Beside the application.
      {Where::BesideApp, "Demo.app.prepared-b9", Kind::EmptyDir, Gone::AfterPreparation},
      {Where::BesideApp, "Demo.app.prepared-b8", Kind::FullDir, Gone::AfterPreparation},  // no recipe
      {Where::BesideApp, "Demo.app.prepared-b7", Kind::FullDir, Gone::AfterUpdate},       // its recipe is there
      {Where::BesideApp, std::string("Demo.app.update-") + kOtherTx, Kind::FullDir, Gone::AfterPreparation},
      {Where::BesideApp, "Demo.app.update-" + std::string(kOtherTx).substr(1), Kind::EmptyDir, Gone::Never},
      {Where::BesideApp, "Demo.app.update-" + hex('A', 32), Kind::EmptyDir, Gone::Never},
      {Where::BesideApp, "Demo.app.update-" + hex('c', 32), Kind::File, Gone::Never},
      {Where::BesideApp, "Demo.app.prepared-B9", Kind::EmptyDir, Gone::Never},
      {Where::BesideApp, "Demo.app.prepared-" + hex('b', 14), Kind::EmptyDir, Gone::Never},
      {Where::BesideApp, "Demo.app.prepared-b6", Kind::File, Gone::Never},
      {Where::BesideApp, "Demo.app.prepared-b5", Kind::Link, Gone::Never},
      {Where::BesideApp, "Other.app.prepared-b9", Kind::EmptyDir, Gone::Never},
      // In self-extraction.
      {Where::SelfExtraction, "0123456789abcdef", Kind::File, Gone::AfterPreparation},
      {Where::SelfExtraction, std::string(".patch-") + kOtherTx + "-0.partial", Kind::File, Gone::AfterPreparation},
      {Where::SelfExtraction, std::string(".patch-") + kOtherTx + "-63.partial", Kind::File, Gone::AfterPreparation},
      // The cleanup after an update removes every other ".partial" file.
      {Where::SelfExtraction, std::string(".patch-") + kOtherTx + "-64.partial", Kind::File, Gone::AfterUpdate},
      {Where::SelfExtraction, std::string(".patch-") + kOtherTx + "-01.partial", Kind::File, Gone::AfterUpdate},
      {Where::SelfExtraction, "0123456789ABCDEF", Kind::File, Gone::Never},
      {Where::SelfExtraction, "0123456789abcde", Kind::File, Gone::Never},
      {Where::SelfExtraction, "fedcba9876543210", Kind::EmptyDir, Gone::Never},
      {Where::SelfExtraction, "notes.txt", Kind::File, Gone::Never},
      // In the install root.
      {Where::InstallRoot, std::string(".plumtessel-update-") + kOtherTx + ".json", Kind::File, Gone::AfterUpdate},
      {Where::InstallRoot, std::string("plumtessel-update-") + kOtherTx, Kind::File, Gone::AfterUpdate},
      {Where::InstallRoot, "0123456789abcdef", Kind::File, Gone::AfterUpdate},
      {Where::InstallRoot, ".uninstall-0123456789abcdef", Kind::File, Gone::AfterUpdate},
      {Where::InstallRoot, std::string(".plumtessel-update-") + kOtherTx + ".result.json", Kind::File, Gone::Never},
      {Where::InstallRoot, ".plumtessel-update-" + hex('e', 32) + ".json", Kind::EmptyDir, Gone::Never},
      {Where::InstallRoot, "plumtessel-update-" + hex('e', 31), Kind::File, Gone::Never},
      {Where::InstallRoot, ".uninstall-0123456789abcde", Kind::File, Gone::Never},
      {Where::InstallRoot, "0123456789abcdef0", Kind::File, Gone::Never},
      {Where::InstallRoot, "fedcba9876543210", Kind::EmptyDir, Gone::Never},
  };
  return all;
}

class UpdateLeftovers : public ::testing::Test {
 protected:
  std::string dirOf(Where w) const {
    switch (w) {
      case Where::BesideApp: return life_.appParent();
      case Where::SelfExtraction: return life_.selfExtraction();
      case Where::InstallRoot: return life_.root();
    }
    return {};
  }
  std::string pathOf(const Entry& e) const { return dirOf(e.where) + "/" + e.name; }

  void place(const Entry& e) const {
    const std::string path = pathOf(e);
    switch (e.kind) {
      case Kind::File: writeFile(path, "x"); break;
      case Kind::EmptyDir: makeDirs(path); break;
      case Kind::FullDir:
        makeDirs(path + "/Demo.app/Contents");
        writeFile(path + "/Demo.app/Contents/f", "x");
        break;
      case Kind::Link:
        makeDirs(path + "-target");
        ASSERT_EQ(::symlink((path + "-target").c_str(), path.c_str()), 0);
        break;
    }
  }

  void expectAfter(Gone step) const {
    for (const Entry& e : entries()) {
      const bool gone = e.gone != Gone::Never && (e.gone == Gone::AfterPreparation || step == Gone::AfterUpdate);
      EXPECT_EQ(exists(pathOf(e)), !gone) << e.name << (gone ? " stayed" : " was removed");
    }
  }

  UpdateLife life_{false};
};

TEST_F(UpdateLeftovers, TheNextSuccessfulRunsRemoveExactlyWhatKilledRunsLeave) {
  for (const Entry& e : entries()) place(e);
  // A prepared bundle that a record no longer offers but whose recipe is
  // there may still be published again; it goes with its recipe.
  writeFile(life_.selfExtraction() + "/b7.recipe.json", "{}");

  const ProcessResult prepared = life_.prepare("b2", UpdateLife::kTxA);
  ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
  EXPECT_TRUE(life_.isBuild(life_.prepared("b2") + "/Demo.app", "b2"));
  expectAfter(Gone::AfterPreparation);

  life_.writePlanFromRecord(UpdateLife::kTxB);
  const ProcessResult applied = life_.apply(UpdateLife::kTxB);
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_TRUE(life_.isBuild(life_.app(), "b2"));
  expectAfter(Gone::AfterUpdate);
}

// An update that fails once the prepared bundle is in play deletes that
// bundle; its record goes with it, so that no record offers a bundle that
// is gone and the next preparation of a newer build goes through.
TEST(FailedUpdate, TakesItsRecordWithItsBundle) {
  const UpdateLife life(false);
  const ProcessResult prepared = life.prepare("b2", UpdateLife::kTxA);
  ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
  // A parent process id that reads as negative fails while the update
  // waits for the application, after the bundle has been verified.
  life.writePlanFromRecord(UpdateLife::kTxB, 2'147'483'648u);
  const ProcessResult failed = life.apply(UpdateLife::kTxB);
  EXPECT_EQ(failed.lastErrLine(), "error: InvalidParentProcess") << failed.err;
  EXPECT_FALSE(exists(life.prepared("b2")));
  EXPECT_FALSE(exists(life.selfExtraction() + "/.plumtessel-prepared-update.json"));

  const ProcessResult newer = life.prepare("b3", UpdateLife::kTxC);
  ASSERT_EQ(newer.exit_code, 0) << newer.err;
  life.writePlanFromRecord(UpdateLife::kTxD);
  const ProcessResult applied = life.apply(UpdateLife::kTxD);
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  life.expectUpdatedTo("b3");
}

}  // namespace
}  // namespace plumtessel::test
