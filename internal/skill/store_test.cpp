/*
 * Tests the store on real skill files in a temporary directory, mostly with a fake watcher whose
 * events and clock the tests drive. A test changes files, reports the matching event through
 * Changed, moves time with Pass, and then checks the skills, the watched folders and the captured
 * log records. Changed and Pass wait until the watch task is idle, so the checks after them need
 * no sleep. Successful reloads are counted by their log record. One test runs the inotify watcher
 * in real time and waits for log records instead.
 */
#include "internal/skill/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/skill/loader.h"
#include "internal/skill/skill_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"
#include "pkg/fswatch/inotify_watcher.h"
#include "pkg/fswatch/watcher_testing.h"

namespace talveron::skill {
namespace {

namespace fs = std::filesystem;
using core::Json;
using fswatch::FakeWatcher;
using fswatch::kWatchChmod;
using fswatch::kWatchCreate;
using fswatch::kWatchRemove;
using fswatch::kWatchRename;
using fswatch::kWatchWrite;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using namespace std::chrono_literals;

// How long a test waits for something that happens in real time.
constexpr auto kWaitLimit = 10s;

// Logged at the end of each successful reload, the first one in NewStore included, so tests
// compare against a count taken beforehand.
constexpr const char* kReplaced = "技能快照已替换";

// Collects log records as JSON, each with the time of the test's clock when
// it was written.
class CaptureWriter final : public log::Writer {
 public:
  struct Record {
    Json json;
    // Lets a test check the exact moment of a reload on the fake clock.
    core::Time at;
  };

  // Keeps a reference, so the clock must outlive the writer; the fixture declares its clock first
  // for that reason.
  explicit CaptureWriter(const core::Clock& clock) : clock_(clock) {}

  void Write(std::string_view line) override {
    auto v = core::Parse(line);
    {
      std::lock_guard lock(mu_);
      // A line that does not parse is kept as a JSON string; Records passes over it because it is
      // not an object.
      records_.push_back({v ? *v : Json(std::string(line)), clock_.Now()});
    }
    written_.notify_all();
  }

  // Returns copies in the order written, so the caller can look at them while the watch task goes
  // on logging.
  std::vector<Record> Records(std::string_view msg) const {
    std::lock_guard lock(mu_);
    std::vector<Record> out;
    for (const auto& r : records_) {
      if (r.json.is_object() && r.json.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }
  size_t Count(std::string_view msg) const { return Records(msg).size(); }

  // Waits until pred holds, looking again after each record; false when it
  // did not within kWaitLimit.
  bool WaitUntil(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return written_.wait_for(lock, kWaitLimit, [&] {
      // pred runs with mu_ released, because it may call Count or Records, which lock the same
      // non-recursive mutex. wait_for needs the lock held again when the predicate returns.
      lock.unlock();
      bool ok = pred();
      lock.lock();
      return ok;
    });
  }

 private:
  const core::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable written_;
  std::vector<Record> records_;
};

// Holds the watch task inside Next once the watcher is closed, until the
// test releases it.
class HoldingWatcher final : public fswatch::Watcher {
 public:
  core::Status Add(const std::string& folder) override { return inner_.Add(folder); }
  core::Status Remove(const std::string& folder) override { return inner_.Remove(folder); }
  TimePoint Now() const override { return inner_.Now(); }
  void Close() override { inner_.Close(); }
  fswatch::WatchBatch Next(std::optional<TimePoint> until) override {
    fswatch::WatchBatch batch = inner_.Next(until);
    // Batches from an open watcher pass straight through; the closed one is held back, since it is
    // the one that makes the task return.
    if (batch.closed) {
      std::unique_lock lock(mu_);
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      // Set under mu_ before Next returns, so once the task has ended Left must be true.
      left_ = true;
    }
    return batch;
  }

  bool WaitHeld() {
    std::unique_lock lock(mu_);
    // Gives up after kWaitLimit and returns false, so a task that never sees the close fails the
    // test rather than hanging it.
    return cv_.wait_for(lock, kWaitLimit, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool Left() {
    std::lock_guard lock(mu_);
    return left_;
  }

 private:
  FakeWatcher inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  // They turn true in this order: held_ by the task, released_ by the test, left_ by the task
  // again.
  bool held_ = false, released_ = false, left_ = false;
};

// Keeps the order of the input, so ElementsAre on the result also checks the sorting done by List.
std::vector<std::string> Names(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.name);
  return out;
}

// Each test has a skills root of its own. The store watches through a fake
// watcher on the test's clock, unless a test asks for the real one.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.At("skills");
    fs::create_directories(root_);
    writer_ = std::make_shared<CaptureWriter>(clock_);
    logger_ = log::Logger::New(log::Level::kDebug, writer_);
  }
  // Destroying the store joins its watch task while the folders, clock and log writer it uses
  // still exist.
  void TearDown() override { store_.reset(); }

  // Writes SKILL.md in the folder rel below the root; a second call with the same rel gives the
  // file new contents. Inside the fixture this name hides the Skill type.
  void Skill(const std::string& rel, const std::string& name, const std::string& description,
             const std::string& category = {}) {
    WriteFile(fs::path(root_) / rel / "SKILL.md", SkillText(name, description, category));
  }

  // Makes a fake watcher on the test's clock, with the failures asked for.
  fswatch::NewWatcherFunc Fakes() {
    return [this]() -> core::Result<std::unique_ptr<fswatch::Watcher>> {
      // Both failure settings are read when Start calls this function, not when the store is made,
      // so a test can set them after Create.
      if (make_error_) return core::Fail(*make_error_);
      auto w = std::make_unique<FakeWatcher>(clock_);
      for (const auto& [folder, err] : add_failures_) w->FailAdd(folder, err);
      // Refers to the watcher made last. The pointer dangles once the store drops that watcher, as
      // it does when Start fails to add a folder.
      watcher_ = w.get();
      return std::unique_ptr<fswatch::Watcher>(std::move(w));
    };
  }

  void Create() {
    auto s = NewStore(root_, logger_, Fakes());
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }
  void CreateAndStart() {
    Create();
    auto st = store_->Start();
    ASSERT_TRUE(st) << st.error().Message();
    // Waits for the task to settle, so that a test's first event meets a running task.
    ASSERT_TRUE(watcher_->WaitIdle());
  }

  // Reports a change to the watch task and waits until it has taken it.
  void Changed(const std::string& folder, const std::string& name, uint32_t ops = kWatchWrite, bool dir = false) {
    // Touches nothing on disk. The test must change the files first, because the sync and the
    // reload read the real tree.
    watcher_->Change(folder, name, ops, dir);
    ASSERT_TRUE(watcher_->WaitIdle());
  }
  // Moves the clock and waits until the watch task has done what was due.
  void Pass(std::chrono::nanoseconds d) {
    watcher_->Advance(d);
    ASSERT_TRUE(watcher_->WaitIdle());
  }
  std::string At(const std::string& rel) const { return root_ + "/" + rel; }

  TempDir tmp_;
  std::string root_;
  core::FakeClock clock_;
  std::shared_ptr<CaptureWriter> writer_;
  log::Logger logger_;
  std::optional<core::Error> make_error_;
  // Given to each new watcher; a watcher that is already running takes its failures through
  // FailAdd.
  std::map<std::string, core::Error> add_failures_;
  FakeWatcher* watcher_ = nullptr;  // owned by store_
  // Declared last and so destroyed first, before the writer and clock that its task uses.
  std::shared_ptr<Store> store_;
};

// Covers both branches of the root check: a path that stat cannot find, and a plain file that stat
// finds but that is not a directory.
TEST_F(StoreTest, NewStoreRefusesARootItCannotUse) {
  auto missing = NewStore(tmp_.At("missing"), logger_, Fakes());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "技能目录 " + tmp_.At("missing") + " 不可读: No such file or directory");

  WriteFile(tmp_.Path() / "file", "x");
  auto file = NewStore(tmp_.At("file"), logger_, Fakes());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "技能路径 " + tmp_.At("file") + " 不是目录");
  // Neither attempt got as far as replacing a snapshot.
  EXPECT_EQ(writer_->Count(kReplaced), 0u);
}

TEST_F(StoreTest, OfTwoSkillsWithOneNameTheLaterIsKept) {
  Skill("a/x", "x", "From a");
  Skill("b/x", "x", "From b");
  // Loads directly first to pin down the walk order, a/x before b/x, on which keeping the later
  // skill depends.
  LoadResult loaded = LoadDir(root_);
  ASSERT_EQ(loaded.skills.size(), 2u);
  EXPECT_EQ(loaded.skills[0].dir, At("a/x"));
  EXPECT_EQ(loaded.skills[1].dir, At("b/x"));

  Create();
  auto x = store_->Get("x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->dir, At("b/x"));
  EXPECT_EQ(x->description, "From b");
  EXPECT_THAT(Names(store_->List()), ElementsAre("x"));
  auto warnings = writer_->Records("技能重名，后加载的覆盖先加载的");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].json["level"], "WARN");
  EXPECT_EQ(warnings[0].json["name"], "x");
  EXPECT_EQ(warnings[0].json["kept_dir"], At("b/x"));
  EXPECT_EQ(warnings[0].json["dropped_dir"], At("a/x"));
  auto replaced = writer_->Records(kReplaced);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].json["level"], "INFO");
  EXPECT_EQ(replaced[0].json["dir"], root_);
  // Counts the map after duplicates are merged: two skills were loaded, one is left, and a
  // duplicate is not a load error.
  EXPECT_EQ(replaced[0].json["skills"], 1);
  EXPECT_EQ(replaced[0].json["load_errors"], 0);
}

TEST_F(StoreTest, SkillsThatFailToLoadAreLoggedAndLeftOut) {
  Skill("good", "good", "Loads");
  WriteFile(fs::path(root_) / "bad/SKILL.md", "---\nname: bad\n---\n");
  // A lone E9 byte is é in Latin-1, but in UTF-8 it opens a three-byte sequence that the line
  // break cuts short.
  WriteFile(fs::path(root_) / "latin1/SKILL.md", "---\nname: l\ndescription: caf\xE9\n---\n");
  Create();
  EXPECT_THAT(Names(store_->List()), ElementsAre("good"));
  std::vector<std::string> errors;
  for (const auto& r : writer_->Records("技能加载失败，已跳过")) {
    EXPECT_EQ(r.json["level"], "WARN");
    errors.push_back(r.json.value("error", ""));
  }
  // The errors are logged in walk order, bad before latin1, and each names its file.
  EXPECT_THAT(errors, ElementsAre("解析技能文件 " + At("bad/SKILL.md") + " 失败: 缺少必填字段 description",
                                  "解析技能文件 " + At("latin1/SKILL.md") + " 失败: 技能文件不是合法的 UTF-8 文本"));
  auto replaced = writer_->Records(kReplaced);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].json["skills"], 1);
  EXPECT_EQ(replaced[0].json["load_errors"], 2);
}

TEST_F(StoreTest, ListGetAndSummary) {
  EXPECT_EQ(RenderSummary({}), "");
  Skill("general/a", "a", "Does A", "general");
  Skill("data/b", "b", "Does B", "data");
  Create();
  EXPECT_THAT(Names(store_->List()), ElementsAre("a", "b"));
  // The summary is ordered by category first, so b under data comes before a under general
  // although List returns a first.
  EXPECT_EQ(store_->Summary(), "### data\n- b: Does B (data)\n\n### general\n- a: Does A (general)");
  EXPECT_EQ(store_->Dir(), root_);
  EXPECT_FALSE(store_->Get("c"));
  // Returned skills are copies: they outlive a reload that drops them.
  auto a = store_->Get("a");
  // This store was not started, so nothing reloads by itself and the test calls Reload.
  fs::remove_all(At("general"));
  ASSERT_TRUE(store_->Reload(root_));
  EXPECT_THAT(Names(store_->List()), ElementsAre("b"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->description, "Does A");

  // Skills of one category: one heading, no empty line.
  Skill("c", "c", "Does C");
  ASSERT_TRUE(store_->Reload(root_));
  Skill("d", "d", "Does D", "general");
  ASSERT_TRUE(store_->Reload(root_));
  fs::remove_all(At("data"));
  ASSERT_TRUE(store_->Reload(root_));
  // c was written without a category and is listed under general, beside d, which names it.
  EXPECT_EQ(store_->Summary(), "### general\n- c: Does C (general)\n- d: Does D (general)");
}

TEST_F(StoreTest, StartWatchesEveryFolderButHiddenOnes) {
  Skill("a/x", "x", "Does X");
  fs::create_directories(At("a/x/scripts"));
  // One hidden folder lies directly below the root and one deeper down. Leaving out .git leaves
  // out .git/objects as well, though that name has no dot.
  fs::create_directories(At(".git/objects"));
  fs::create_directories(At("a/x/.cache"));
  CreateAndStart();
  EXPECT_THAT(watcher_->Folders(), ElementsAre(root_, At("a"), At("a/x"), At("a/x/scripts")));
  auto started = writer_->Records("技能目录热更监听已启动");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].json["level"], "INFO");
  EXPECT_EQ(started[0].json["dir"], root_);
  EXPECT_EQ(started[0].json["debounce"], "500ms");
}

TEST_F(StoreTest, ABurstOfSavesReloadsOnceHalfASecondAfterTheLast) {
  Skill("x", "x", "Version 1");
  CreateAndStart();
  const size_t before = writer_->Count(kReplaced);

  // Three saves within 300 ms.
  Skill("x", "x", "Version 2");
  Changed(At("x"), "SKILL.md");
  Pass(150ms);
  // Two change bits in one event set the due time once, like a plain write.
  Changed(At("x"), "SKILL.md", kWatchCreate | kWatchWrite);
  Pass(150ms);
  Skill("x", "x", "Version 3");
  Changed(At("x"), "SKILL.md");
  const core::Time last_save = clock_.Now();

  // The saves fall at 0, 150 and 300 ms, so the reload is due at 800 ms. This step reaches 799 ms,
  // where the old description must still be served although Version 3 is on disk.
  Pass(499ms);
  EXPECT_EQ(writer_->Count(kReplaced), before);
  EXPECT_EQ(store_->Get("x")->description, "Version 1");
  Pass(1ms);
  auto replaced = writer_->Records(kReplaced);
  ASSERT_EQ(replaced.size(), before + 1);
  // Measured from the third save; timed from the first, the reload would have come at 500 ms.
  EXPECT_EQ(replaced.back().at, last_save.Add(500ms));
  EXPECT_EQ(store_->Get("x")->description, "Version 3");

  // Nothing more is due.
  Pass(10s);
  EXPECT_EQ(writer_->Count(kReplaced), before + 1);
}

TEST_F(StoreTest, EveryKindOfChangeButAttributesCounts) {
  Skill("x", "x", "Does X");
  CreateAndStart();
  size_t want = writer_->Count(kReplaced);

  // No bit of kChangeOps is set, so no reload is armed however far the clock moves.
  Changed(At("x"), "SKILL.md", kWatchChmod);  // chmod alone
  Pass(10s);
  EXPECT_EQ(writer_->Count(kReplaced), want);

  for (uint32_t op : {kWatchCreate, kWatchWrite, kWatchRemove, kWatchRename}) {
    // The added chmod bit must not hide the change: one matching bit is enough to arm a reload. A
    // failure prints the operation concerned.
    Changed(At("x"), "SKILL.md", op | kWatchChmod);
    Pass(500ms);
    EXPECT_EQ(writer_->Count(kReplaced), ++want) << op;
  }
}

TEST_F(StoreTest, AFolderCreatedWhileRunningIsWatchedAndLoaded) {
  Skill("x", "x", "Does X");
  CreateAndStart();
  const size_t before = writer_->Count(kReplaced);

  Skill("new/y", "y", "Version 1");
  fs::create_directories(At("new/y/scripts"));
  // Only the top folder is reported. The sync has to walk the tree to find new/y and
  // new/y/scripts.
  Changed(root_, "new", kWatchCreate, true);
  // Watched at once, before the reload.
  EXPECT_THAT(watcher_->Folders(), ElementsAre(root_, At("x"), At("new"), At("new/y"), At("new/y/scripts")));
  EXPECT_EQ(writer_->Count(kReplaced), before);
  Pass(500ms);
  EXPECT_EQ(writer_->Count(kReplaced), before + 1);
  EXPECT_THAT(Names(store_->List()), ElementsAre("x", "y"));

  // A later edit inside it reloads.
  Skill("new/y", "y", "Version 2");
  Changed(At("new/y"), "SKILL.md");
  Pass(500ms);
  EXPECT_EQ(writer_->Count(kReplaced), before + 2);
  EXPECT_EQ(store_->Get("y")->description, "Version 2");

  // Removed again: its folders are no longer watched after the reload.
  fs::remove_all(At("new"));
  // The removal of new/y is reported on the folder itself with an empty name, that of new as an
  // entry of its parent. No event names new/y/scripts, yet it must go from the watched set too.
  Changed(At("new/y"), "", kWatchRemove, true);
  Changed(root_, "new", kWatchRemove, true);
  Pass(500ms);
  EXPECT_THAT(watcher_->Folders(), ElementsAre(root_, At("x")));
  EXPECT_THAT(Names(store_->List()), ElementsAre("x"));
}

TEST_F(StoreTest, DeletingTheRootKeepsTheOldSnapshot) {
  Skill("x", "x", "Does X");
  CreateAndStart();
  fs::remove_all(root_);
  // The events run from the inside out, ending with the root itself. They all fall within one
  // debounce time, so a single failed reload follows.
  Changed(At("x"), "SKILL.md", kWatchRemove);
  Changed(At("x"), "", kWatchRemove, true);
  Changed(root_, "x", kWatchRemove, true);
  Changed(root_, "", kWatchRemove, true);
  Pass(500ms);

  auto failed = writer_->Records("技能热重载失败，保留旧快照");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].json["level"], "ERROR");
  EXPECT_EQ(failed[0].json["dir"], root_);
  EXPECT_EQ(failed[0].json["error"], "技能目录 " + root_ + " 不可读: No such file or directory");
  EXPECT_THAT(Names(store_->List()), ElementsAre("x"));
  // The failed reload stops at the root check, before the swap and before the watch sync. The
  // watched set below can therefore have been emptied only by the task handling the events.
  EXPECT_EQ(store_->Dir(), root_);
  // The folders that went are no longer counted as watched.
  EXPECT_THAT(watcher_->Folders(), IsEmpty());

  // Made again, the root is watched again by the next reload.
  Skill("z", "z", "Does Z");
  // Called directly, since with no folder watched no event would announce the new root.
  ASSERT_TRUE(store_->Reload(root_));
  EXPECT_THAT(watcher_->Folders(), ElementsAre(root_, At("z")));
}

TEST_F(StoreTest, WatcherTroubleIsLoggedAndTheTaskGoesOn) {
  Skill("x", "x", "Does X");
  CreateAndStart();
  const size_t before = writer_->Count(kReplaced);
  // Arrives as a batch with an error that is not closed, so the loop logs it and calls Next again.
  watcher_->Fail(core::Error::New("inotify event queue overflow"));
  ASSERT_TRUE(watcher_->WaitIdle());
  auto trouble = writer_->Records("技能目录监听异常");
  ASSERT_EQ(trouble.size(), 1u);
  EXPECT_EQ(trouble[0].json["level"], "WARN");
  EXPECT_EQ(trouble[0].json["error"], "inotify event queue overflow");
  Changed(At("x"), "SKILL.md");
  Pass(500ms);
  EXPECT_EQ(writer_->Count(kReplaced), before + 1);
}

TEST_F(StoreTest, StartOnceStopOnce) {
  Create();
  store_->Stop();  // never started: nothing to do
  // The Stop before this found no watcher and left no mark, so the store can still be started.
  ASSERT_TRUE(store_->Start());
  auto again = store_->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "技能目录监听已启动");

  store_->Stop();
  EXPECT_TRUE(watcher_->Closed());
  store_->Stop();  // a second Stop finds the task ended
  // Stop keeps watcher_ in place, and Start refuses whenever it is set, so a stopped store cannot
  // be started again.
  auto after = store_->Start();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "技能目录监听已启动");
  // The snapshot stays usable.
  ASSERT_TRUE(store_->Reload(root_));
}

TEST_F(StoreTest, StopReturnsAfterTheWatchTaskEnded) {
  HoldingWatcher* holding = nullptr;
  // Brings its own factory, because Fakes makes plain fake watchers that do not hold the task.
  auto s = NewStore(root_, logger_, [&]() -> core::Result<std::unique_ptr<fswatch::Watcher>> {
    auto w = std::make_unique<HoldingWatcher>();
    holding = w.get();
    return std::unique_ptr<fswatch::Watcher>(std::move(w));
  });
  ASSERT_TRUE(s) << s.error().Message();
  store_ = std::move(*s);
  ASSERT_TRUE(store_->Start());

  bool task_left_before_stop_returned = false;
  std::thread stopper([&] {
    store_->Stop();
    // Read as soon as Stop returns. A Stop that did not join would get here while the task is
    // still held, and read false.
    task_left_before_stop_returned = holding->Left();
  });
  // The task holds the closed watcher until released; Stop must wait for it.
  EXPECT_TRUE(holding->WaitHeld());
  holding->Release();
  // The join comes before the flag is read, so the two threads do not race on it.
  stopper.join();
  EXPECT_TRUE(task_left_before_stop_returned);
}

TEST_F(StoreTest, StartFailuresLeaveNothingRunning) {
  Skill("a/x", "x", "Does X");
  Create();
  make_error_ = core::Error::New("Too many open files");
  auto made = store_->Start();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(), "创建技能目录监听器失败: Too many open files");

  make_error_.reset();
  // Fails on the deepest folder, so root and a may already be watched when Start has to give
  // everything up.
  add_failures_.emplace(At("a/x"), core::Error::New("No space left on device"));
  auto added = store_->Start();
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Message(), "监听技能目录 " + At("a/x") + " 失败: No space left on device");
  watcher_ = nullptr;  // closed and dropped by the store
  EXPECT_EQ(writer_->Count("技能目录热更监听已启动"), 0u);

  // Nothing was kept: a later Start can succeed.
  add_failures_.clear();
  // Makes a new watcher, this time without failures, which has to take up all three folders from
  // the start.
  ASSERT_TRUE(store_->Start());
  EXPECT_THAT(watcher_->Folders(), ElementsAre(root_, At("a"), At("a/x")));
}

TEST_F(StoreTest, ReloadMovesToANewRoot) {
  Skill("x", "x", "Does X");
  const std::string other = tmp_.At("other");
  WriteFile(fs::path(other) / "y/SKILL.md", SkillText("y", "Does Y"));
  CreateAndStart();

  // The sync after the swap drops the folders of the old root and adds those of the new one.
  ASSERT_TRUE(store_->Reload(other));
  EXPECT_EQ(store_->Dir(), other);
  EXPECT_THAT(Names(store_->List()), ElementsAre("y"));
  EXPECT_THAT(watcher_->Folders(), ElementsAre(other, other + "/y"));

  // A root that cannot be used changes nothing.
  auto st = store_->Reload(tmp_.At("missing"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "技能目录 " + tmp_.At("missing") + " 不可读: No such file or directory");
  EXPECT_EQ(store_->Dir(), other);
  EXPECT_THAT(Names(store_->List()), ElementsAre("y"));
  EXPECT_THAT(watcher_->Folders(), ElementsAre(other, other + "/y"));

  // Changes now reload the new root.
  WriteFile(fs::path(other) / "z/SKILL.md", SkillText("z", "Does Z"));
  // The reload asks Dir for its root when it runs, so the event leads to other and not to the root
  // given at creation.
  Changed(other, "z", kWatchCreate, true);
  Pass(500ms);
  EXPECT_THAT(Names(store_->List()), ElementsAre("y", "z"));
}

TEST_F(StoreTest, AWatchSyncFailureOnlyWarns) {
  Skill("x", "x", "Does X");
  CreateAndStart();
  Skill("y", "y", "Does Y");
  // Set on the running watcher, so the first sync in Start has already succeeded and the next one
  // fails.
  watcher_->FailAdd(At("y"), core::Error::New("No space left on device"));
  // Still succeeds: the snapshot is swapped before the sync, so y is served although its folder
  // could not be watched.
  ASSERT_TRUE(store_->Reload(root_));
  EXPECT_THAT(Names(store_->List()), ElementsAre("x", "y"));
  auto warned = writer_->Records("技能目录监听同步失败，热更不生效");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].json["level"], "WARN");
  EXPECT_EQ(warned[0].json["error"], "监听技能目录 " + At("y") + " 失败: No space left on device");
  EXPECT_EQ(warned[0].json["dir"], root_);
}

// The real watcher, end to end: every wait is for a log record, bounded.
TEST_F(StoreTest, HotReloadWithInotify) {
  Skill("x", "x", "Does X");
  auto s = NewStore(root_, logger_, fswatch::NewInotifyWatcher);
  ASSERT_TRUE(s) << s.error().Message();
  store_ = std::move(*s);
  ASSERT_TRUE(store_->Start());

  // A skill folder appears whole (made elsewhere, moved in).
  WriteFile(tmp_.Path() / "staging/y/SKILL.md", SkillText("y", "Version 1"));
  // staging lies beside the root, outside the watched tree, so the folder shows up in one step
  // with its file already in it.
  fs::rename(tmp_.At("staging/y"), At("y"));
  // The swap comes before the log record that wakes this wait, so Get finds y by the time the
  // record is written.
  ASSERT_TRUE(writer_->WaitUntil([&] { return store_->Get("y").has_value(); }));

  // An edit inside the new folder is seen too.
  Skill("y", "y", "Version 2");
  ASSERT_TRUE(writer_->WaitUntil([&] {
    auto y = store_->Get("y");
    return y && y->description == "Version 2";
  }));

  // The root is deleted: the reload fails and the skills stay.
  fs::remove_all(root_);
  ASSERT_TRUE(writer_->WaitUntil([&] { return writer_->Count("技能热重载失败，保留旧快照") > 0; }));
  EXPECT_THAT(Names(store_->List()), ElementsAre("x", "y"));
  // Joins the real watch task before the test ends.
  store_->Stop();
}

}  // namespace
}  // namespace talveron::skill
