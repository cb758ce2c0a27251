/*
 * Tests the tree walk, the event tests and WatchedTree against real folders in a temporary
 * directory, with FakeWatcher standing in for the system's watcher. Each TreeTest case builds its
 * folders with Mkdir, runs Sync or Drop, and then compares the watcher's list with the tree's own
 * record. The last test covers the clock of the fake itself.
 */
#include "pkg/fswatch/tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/core/clock_testing.h"
#include "pkg/fswatch/watcher_testing.h"

namespace talveron::fswatch {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talveron-tree-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Only the path is set here; the folder appears with the first Mkdir, and the test of a
    // missing root relies on that.
    root_ = (dir_ / "root").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Parents are made too: Mkdir("b/inner") on a fresh fixture creates root_, b and b/inner.
  void Mkdir(const std::string& rel) { fs::create_directories(fs::path(root_) / rel); }
  std::string At(const std::string& rel) const { return root_ + "/" + rel; }

  fs::path dir_;
  std::string root_;
};

TEST_F(TreeTest, TreeFoldersSkipsDotFoldersAndLinks) {
  Mkdir("b/inner");
  Mkdir("a");
  Mkdir(".git/objects");
  Mkdir("b/.cache");
  std::ofstream(At("file")) << "";
  fs::create_directory_symlink(At("a"), At("link"));

  // The walk goes down into b before any later sibling, and neither the plain file nor the link is
  // listed.
  EXPECT_THAT(TreeFolders(root_), ElementsAre(root_, At("a"), At("b"), At("b/inner")));
  // A root given with a trailing separator joins without doubling it.
  EXPECT_THAT(TreeFolders(root_ + "/"), ElementsAre(root_ + "/", At("a"), At("b"), At("b/inner")));
}

TEST_F(TreeTest, TreeFoldersOfARootThatIsNoFolder) {
  EXPECT_THAT(TreeFolders(root_), IsEmpty());  // missing
  Mkdir("x");
  fs::create_directory_symlink(root_, (dir_ / "link").string());
  EXPECT_THAT(TreeFolders((dir_ / "link").string()), IsEmpty());
  // The root text is not normalised: "x/.." leads back to root_, whose child x is then listed as
  // "x/../x".
  EXPECT_THAT(TreeFolders(At("x/..")), ElementsAre(At("x/.."), At("x/../x")));
  // The root's own name may begin with a dot.
  fs::create_directories(dir_ / ".hidden" / "y");
  EXPECT_THAT(TreeFolders((dir_ / ".hidden").string()),
              ElementsAre((dir_ / ".hidden").string(), (dir_ / ".hidden" / "y").string()));
}

TEST_F(TreeTest, EventsThatChangeTheTree) {
  struct Case {
    WatchEvent ev;
    bool adds;
    bool loses;
  };
  // Fields are folder, name, ops and dir. Removing or renaming "sub" loses nothing, because a
  // non-empty name means an entry inside "r" and not the watched folder itself.
  const Case cases[] = {
      {{"r", "sub", kWatchCreate, true}, true, false},    {{"r", "sub", kWatchCreate | kWatchChmod, true}, true, false},
      {{"r", "file", kWatchCreate, false}, false, false}, {{"r", "sub", kWatchRemove, true}, false, false},
      {{"r", "sub", kWatchRename, true}, false, false},   {{"r", "", kWatchRemove, true}, false, true},
      {{"r", "", kWatchRename, true}, false, true},       {{"r", "", kWatchChmod, true}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddsFolder(c.ev), c.adds) << c.ev.name << " " << c.ev.ops;
    EXPECT_EQ(LosesFolder(c.ev), c.loses) << c.ev.name << " " << c.ev.ops;
  }
}

TEST_F(TreeTest, SyncAddsNewFoldersAndRemovesGoneOnes) {
  Mkdir("a/scripts");
  Mkdir("b");
  FakeWatcher watcher;
  WatchedTree tree;
  // Sync returns an empty optional on success, so false means that no folder was refused.
  EXPECT_FALSE(tree.Sync(watcher, root_));
  // The fake lists folders in the order they were added, so this checks the walk order as well.
  EXPECT_THAT(watcher.Folders(), ElementsAre(root_, At("a"), At("a/scripts"), At("b")));

  fs::remove_all(At("a"));
  Mkdir("c");
  EXPECT_FALSE(tree.Sync(watcher, root_));
  // b kept its watch and its place; c was appended by the second Sync.
  EXPECT_THAT(watcher.Folders(), ElementsAre(root_, At("b"), At("c")));
  EXPECT_THAT(tree.Folders(), ElementsAre(root_, At("b"), At("c")));

  // Another root: only its folders stay watched.
  const std::string other = (dir_ / "other").string();
  fs::create_directories(dir_ / "other" / "x");
  EXPECT_FALSE(tree.Sync(watcher, other));
  EXPECT_THAT(watcher.Folders(), ElementsAre(other, other + "/x"));
}

TEST_F(TreeTest, SyncStopsAtTheFirstRefusedFolder) {
  Mkdir("a");
  Mkdir("b");
  Mkdir("c");
  FakeWatcher watcher;
  WatchedTree tree;
  // The walk order is root_, a, b, c, so the refusal of b leaves two folders added and c untried.
  watcher.FailAdd(At("b"), core::Error::New("No space left on device"));
  auto failed = tree.Sync(watcher, root_);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->folder, At("b"));
  EXPECT_EQ(failed->cause.Message(), "No space left on device");
  // The folders before it stay watched and recorded; nothing after it.
  EXPECT_THAT(watcher.Folders(), ElementsAre(root_, At("a")));
  EXPECT_THAT(tree.Folders(), ElementsAre(root_, At("a")));
}

TEST_F(TreeTest, DropLetsAFolderBeAddedAgain) {
  Mkdir("a");
  FakeWatcher watcher;
  WatchedTree tree;
  EXPECT_FALSE(tree.Sync(watcher, root_));
  // The folder still exists on disk, which is why the Sync below finds it and adds it back.
  tree.Drop(watcher, At("a"));
  EXPECT_THAT(watcher.Folders(), ElementsAre(root_));
  EXPECT_THAT(tree.Folders(), ElementsAre(root_));
  tree.Drop(watcher, At("never"));  // not watched: nothing happens
  EXPECT_FALSE(tree.Sync(watcher, root_));
  EXPECT_THAT(watcher.Folders(), ElementsAre(root_, At("a")));

  tree.Clear();
  EXPECT_THAT(tree.Folders(), IsEmpty());
  EXPECT_THAT(watcher.Folders(), ElementsAre(root_, At("a")));
}

TEST(FakeWatcherTest, ClockIsSharedWithTheTest) {
  core::FakeClock clock;
  FakeWatcher watcher(clock);
  const auto start = watcher.Now();
  watcher.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(watcher.Now() - start, std::chrono::milliseconds(500));
  // A second clock made by default gives the starting time, so this shows that the test's own
  // clock moved by 500 ms.
  EXPECT_EQ(clock.Now(), core::FakeClock().Now().Add(std::chrono::milliseconds(500)));
}

}  // namespace
}  // namespace talveron::fswatch
