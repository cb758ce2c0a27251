#include "pkg/fswatch/inotify_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/files.h"

namespace talveron::fswatch {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// "<folder>|<name>|<ops>" for each event.
std::vector<std::string> Describe(const std::vector<WatchEvent>& events) {
  std::vector<std::string> out;
  for (const auto& ev : events) {
    std::string ops;
    for (auto [bit, name] :
         {std::pair{kWatchCreate, "create"}, std::pair{kWatchWrite, "write"}, std::pair{kWatchRemove, "remove"},
          std::pair{kWatchRename, "rename"}, std::pair{kWatchChmod, "chmod"}}) {
      if (ev.ops & bit) ops += ops.empty() ? name : std::string("+") + name;
    }
    out.push_back(ev.folder + "|" + ev.name + "|" + ops);
  }
  return out;
}

class InotifyWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talveron-watch-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto w = NewInotifyWatcher();
    ASSERT_TRUE(w) << w.error().Message();
    watcher_ = std::move(*w);
  }
  void TearDown() override {
    watcher_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Every event the kernel has queued by now: the kernel queues an event
  // before the call that caused it returns, so nothing needs waiting for.
  std::vector<WatchEvent> DrainEvents() {
    std::vector<WatchEvent> all;
    while (true) {
      WatchBatch batch = watcher_->Next(watcher_->Now());
      EXPECT_THAT(batch.errors, IsEmpty());
      EXPECT_FALSE(batch.closed);
      if (batch.events.empty()) return all;
      for (auto& e : batch.events) all.push_back(std::move(e));
    }
  }
  std::vector<std::string> Drain() { return Describe(DrainEvents()); }

  fs::path dir_;
  std::unique_ptr<Watcher> watcher_;
};

TEST_F(InotifyWatcherTest, ReportsTheChangesOfFilesInTheFolder) {
  const std::string d = dir_.string();
  ASSERT_TRUE(watcher_->Add(d));
  const std::string f = (dir_ / "c.yaml").string();

  std::ofstream(f) << "a";
  EXPECT_THAT(Drain(), ElementsAre(d + "|c.yaml|create", d + "|c.yaml|write"));

  fs::permissions(f, fs::perms::owner_read);
  EXPECT_THAT(Drain(), ElementsAre(d + "|c.yaml|chmod"));

  // An atomic replace: written under a temporary name, renamed over the file.
  ASSERT_TRUE(core::WriteFileAtomic(f, "b"));
  auto events = Drain();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), d + "|c.yaml|create");

  fs::rename(f, dir_ / "d.yaml");
  EXPECT_THAT(Drain(), ElementsAre(d + "|c.yaml|rename", d + "|d.yaml|create"));

  fs::remove(dir_ / "d.yaml");
  EXPECT_THAT(Drain(), ElementsAre(d + "|d.yaml|remove"));

  // Changes of the folder itself and of other folders are not reported.
  fs::create_directory(dir_ / "sub");
  std::ofstream(dir_ / "sub" / "x") << "x";
  EXPECT_THAT(Drain(), ElementsAre(d + "|sub|create"));
}

TEST_F(InotifyWatcherTest, AFolderUnderTwoTextsReportsUnderEach) {
  const std::string d = dir_.string();
  ASSERT_TRUE(watcher_->Add(d));
  ASSERT_TRUE(watcher_->Add(d + "/."));
  std::ofstream(dir_ / "c.yaml") << "";
  EXPECT_THAT(Drain(), ElementsAre(d + "|c.yaml|create", d + "/.|c.yaml|create"));
}

TEST_F(InotifyWatcherTest, TellsFoldersFromFiles) {
  const std::string d = dir_.string();
  ASSERT_TRUE(watcher_->Add(d));
  fs::create_directory(dir_ / "sub");
  std::ofstream(dir_ / "file") << "";
  fs::rename(dir_ / "sub", dir_ / "moved");
  std::vector<std::string> seen;
  for (const auto& ev : DrainEvents()) seen.push_back(ev.name + (ev.dir ? " folder" : " file"));
  EXPECT_THAT(seen, ElementsAre("sub folder", "file file", "sub folder", "moved folder"));
}

TEST_F(InotifyWatcherTest, ReportsTheFolderItselfGoingAway) {
  fs::create_directory(dir_ / "a");
  fs::create_directory(dir_ / "b");
  const std::string a = (dir_ / "a").string();
  const std::string b = (dir_ / "b").string();
  ASSERT_TRUE(watcher_->Add(a));
  ASSERT_TRUE(watcher_->Add(b));

  // The folder's own attributes are not a change worth reporting.
  fs::permissions(a, fs::perms::owner_all);
  EXPECT_THAT(Drain(), IsEmpty());

  fs::rename(b, dir_ / "c");
  auto events = DrainEvents();
  EXPECT_THAT(Describe(events), ElementsAre(b + "||rename"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].dir);
  // A moved folder is followed under its old text until that is removed.
  std::ofstream(dir_ / "c" / "x") << "";
  EXPECT_THAT(Drain(), ElementsAre(b + "|x|create"));
  ASSERT_TRUE(watcher_->Remove(b));
  std::ofstream(dir_ / "c" / "y") << "";
  EXPECT_THAT(Drain(), IsEmpty());

  fs::remove(a);
  EXPECT_THAT(Drain(), ElementsAre(a + "||remove"));
  // Its watch has ended with it, and so has its text.
  auto st = watcher_->Remove(a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "未监听目录 " + a);
  // Made again, the folder can be watched again under the same text.
  fs::create_directory(a);
  ASSERT_TRUE(watcher_->Add(a));
  std::ofstream(dir_ / "a" / "z") << "";
  EXPECT_THAT(Drain(), ElementsAre(a + "|z|create"));
}

TEST_F(InotifyWatcherTest, RemoveEndsOneTextOfAFolder) {
  const std::string d = dir_.string();
  ASSERT_TRUE(watcher_->Add(d));
  ASSERT_TRUE(watcher_->Add(d + "/."));
  ASSERT_TRUE(watcher_->Remove(d + "/."));
  std::ofstream(dir_ / "a") << "";
  EXPECT_THAT(Drain(), ElementsAre(d + "|a|create"));
  ASSERT_TRUE(watcher_->Remove(d));
  std::ofstream(dir_ / "b") << "";
  EXPECT_THAT(Drain(), IsEmpty());

  auto st = watcher_->Remove(d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "未监听目录 " + d);
}

TEST_F(InotifyWatcherTest, AddFailsWithTheSystemText) {
  auto st = watcher_->Add((dir_ / "nowhere").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "No such file or directory");

  std::ofstream(dir_ / "file") << "";
  st = watcher_->Add((dir_ / "file").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Not a directory");
}

TEST_F(InotifyWatcherTest, NextEndsAtTheDeadlineOrWhenClosed) {
  ASSERT_TRUE(watcher_->Add(dir_.string()));
  // A deadline that has passed answers at once, with nothing.
  WatchBatch batch = watcher_->Next(watcher_->Now());
  EXPECT_THAT(batch.events, IsEmpty());
  EXPECT_FALSE(batch.closed);

  // Close wakes a waiting Next; every later Next answers closed too.
  std::thread closer([&] { watcher_->Close(); });
  batch = watcher_->Next(std::nullopt);
  closer.join();
  EXPECT_TRUE(batch.closed);
  std::ofstream(dir_ / "c.yaml") << "";
  batch = watcher_->Next(std::nullopt);
  EXPECT_TRUE(batch.closed);
  EXPECT_THAT(batch.events, IsEmpty());
  watcher_->Close();
}

}  // namespace
}  // namespace talveron::fswatch
