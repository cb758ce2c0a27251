#include "pkg/log/runtime_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "pkg/core/clock_testing.h"
#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/ids.h"

namespace talveron::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RuntimeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("log-test-" + core::NewUUID());
    ASSERT_TRUE(core::MkdirAll(dir_, 0700));
  }
  void TearDown() override { fs::remove_all(dir_); }

  static unsigned Mode(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::string Read(const fs::path& p) { return core::ReadFile(p).value_or("<unreadable>"); }
  static std::string Gunzip(const fs::path& p) {
    gzFile f = gzopen(p.c_str(), "rb");
    if (!f) return "<unreadable>";
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    gzclose(f);
    return out;
  }
  // Backup file names in the log folder, sorted.
  std::vector<std::string> Backups(const fs::path& log_dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(log_dir)) {
      std::string n = e.path().filename().string();
      if (n != "talveron-server.jsonl") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string Line(int i) {
    std::string s = "{\"n\":" + std::to_string(i) + ",\"pad\":\"";
    s.append(40 - 3 - s.size(), 'x');
    return s + "\"}\n";
  }
  // A backup name stamped with t in local time.
  static std::string BackupNameAt(core::Time t, std::string_view suffix) {
    return "talveron-server-" + t.FormatLocal("%Y-%m-%dT%H-%M-%S") + ".000.jsonl" + std::string(suffix);
  }
  // The same with the milliseconds of t.
  static std::string BackupNameMs(core::Time t) {
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", t.Nanosecond() / 1000000);
    return "talveron-server-" + t.FormatLocal("%Y-%m-%dT%H-%M-%S") + ms + ".jsonl";
  }
  // Plain backups (compression off) with their contents, oldest stamp first.
  std::vector<std::pair<std::string, std::string>> PlainBackups(const fs::path& log_dir) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& name : Backups(log_dir)) out.emplace_back(name, Read(log_dir / name));
    return out;
  }

  fs::path dir_;
  core::FakeClock clock_;
};

TEST_F(RuntimeFileTest, FolderFollowsDatabasePath) {
  struct Case {
    std::string db;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {(dir_ / "x/data/talveron.db").string(), dir_ / "x/logs/talveron-server.jsonl"},
      {(dir_ / "x/db/talveron.db").string(), dir_ / "x/db/logs/talveron-server.jsonl"},
      {"  " + (dir_ / "y/./data//talveron.db").string() + "\t", dir_ / "y/logs/talveron-server.jsonl"},
      {(dir_ / "z/data/../data/talveron.db").string(), dir_ / "z/logs/talveron-server.jsonl"},
      {(dir_ / "w/database/talveron.db").string(), dir_ / "w/database/logs/talveron-server.jsonl"},
  };
  for (const Case& c : cases) {
    auto rf = OpenRuntimeFile(c.db, clock_);
    ASSERT_TRUE(rf) << c.db << ": " << rf.error().Message();
    EXPECT_EQ(rf->Path(), c.want.string()) << c.db;
    EXPECT_TRUE(fs::is_regular_file(c.want)) << c.want;
    EXPECT_EQ(Mode(c.want.parent_path()), 0700u);
    EXPECT_EQ(Mode(c.want), 0600u);
    EXPECT_TRUE(rf->Close());
  }
}

TEST_F(RuntimeFileTest, BareFileNameUsesWorkingFolder) {
  fs::path saved = fs::current_path();
  fs::current_path(dir_);
  auto rf = OpenRuntimeFile("talveron.db", clock_);
  auto in_data = OpenRuntimeFile("data/talveron.db", clock_);
  fs::current_path(saved);
  ASSERT_TRUE(rf) << rf.error().Message();
  EXPECT_EQ(rf->Path(), "logs/talveron-server.jsonl");
  ASSERT_TRUE(in_data) << in_data.error().Message();
  EXPECT_EQ(in_data->Path(), "logs/talveron-server.jsonl");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "logs/talveron-server.jsonl"));
}

TEST_F(RuntimeFileTest, OpenFailures) {
  for (std::string_view blank : {"", "   ", " \t\n"}) {
    auto rf = OpenRuntimeFile(blank, clock_);
    ASSERT_FALSE(rf);
    EXPECT_EQ(rf.error().Message(), "SQLite 路径为空，无法确定运行日志目录");
  }
  // The installation root is a plain file: the log folder cannot be made.
  ASSERT_TRUE(core::WriteFileAtomic(dir_ / "root", "x"));
  auto rf = OpenRuntimeFile((dir_ / "root/talveron.db").string(), clock_);
  ASSERT_FALSE(rf);
  EXPECT_THAT(rf.error().Message(), ::testing::StartsWith("创建运行日志目录失败: "));
  // The log file's name is taken by a folder.
  ASSERT_TRUE(core::MkdirAll(dir_ / "r2/logs/talveron-server.jsonl"));
  rf = OpenRuntimeFile((dir_ / "r2/talveron.db").string(), clock_);
  ASSERT_FALSE(rf);
  EXPECT_THAT(rf.error().Message(), ::testing::StartsWith("创建运行日志文件失败: "));
}

TEST_F(RuntimeFileTest, ModesAreSetOnExistingFolderAndFile) {
  fs::path logs = dir_ / "logs";
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);
  ASSERT_TRUE(core::WriteFileAtomic(logs / "talveron-server.jsonl", "old\n", 0644));
  auto rf = OpenRuntimeFile((dir_ / "talveron.db").string(), clock_);
  ASSERT_TRUE(rf) << rf.error().Message();
  EXPECT_EQ(Mode(logs), 0700u);
  EXPECT_EQ(Mode(logs / "talveron-server.jsonl"), 0600u);
  EXPECT_EQ(Read(logs / "talveron-server.jsonl"), "old\n");
}

TEST_F(RuntimeFileTest, WritesAppendAcrossReopen) {
  std::string db = (dir_ / "data/talveron.db").string();
  auto rf = OpenRuntimeFile(db, clock_);
  ASSERT_TRUE(rf);
  auto n = rf->Write("one\n");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  ASSERT_TRUE(rf->Close());
  EXPECT_TRUE(rf->Close());  // twice is harmless

  auto again = OpenRuntimeFile(db, clock_);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Write("two\n"));
  // Through a logger, as the server writes.
  Logger l = Logger::New(Level::kInfo, again->LogWriter());
  l.Info("three");
  ASSERT_TRUE(again->Close());
  std::string text = Read(again->Path());
  EXPECT_THAT(text, ::testing::StartsWith("one\ntwo\n{\"time\":"));
  EXPECT_THAT(text, ::testing::HasSubstr("\"msg\":\"three\"}\n"));

  // A write after Close opens the file again and appends.
  ASSERT_TRUE(again->Write("four\n"));
  ASSERT_TRUE(again->Close());
  EXPECT_THAT(Read(again->Path()), ::testing::EndsWith("}\nfour\n"));
}

TEST_F(RuntimeFileTest, AbsentWriter) {
  RuntimeFile none;
  auto n = none.Write("x");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "运行日志文件未初始化");
  EXPECT_TRUE(none.Close());
  none.LogWriter()->Write("dropped\n");  // a record to nowhere, no crash
}

TEST_F(RuntimeFileTest, RotationCompressesAndKeepsFiveBackups) {
  RotateOptions opts;
  opts.max_size = 200;
  auto rf = OpenRuntimeFile((dir_ / "talveron.db").string(), opts, clock_);
  ASSERT_TRUE(rf);
  fs::path logs = dir_ / "logs";
  // Five 40-byte lines fill a file: every sixth line rotates.
  constexpr int kLines = 60;
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(Line(i).size(), 40u);
    ASSERT_TRUE(rf->Write(Line(i)));
    if (i == 5) {
      rf->Rotating()->WaitIdle();
      // The first rotation left one compressed backup and a fresh file.
      auto b = Backups(logs);
      ASSERT_EQ(b.size(), 1u);
      EXPECT_EQ(Gunzip(logs / b[0]), Line(0) + Line(1) + Line(2) + Line(3) + Line(4));
      EXPECT_EQ(Read(rf->Path()), Line(5));
    }
  }
  rf->Rotating()->WaitIdle();
  auto backups = Backups(logs);
  ASSERT_EQ(backups.size(), 5u);
  static const std::regex name(R"(^talveron-server-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.jsonl\.gz$)");
  for (const auto& b : backups) {
    EXPECT_TRUE(std::regex_match(b, name)) << b;
    EXPECT_EQ(Mode(logs / b), 0600u) << b;
  }
  EXPECT_LE(fs::file_size(rf->Path()), 200u);
  EXPECT_EQ(Mode(rf->Path()), 0600u);
  // The five newest backups and the live file hold the last lines in order.
  std::string expect;
  for (int i = kLines - 25 - static_cast<int>(fs::file_size(rf->Path()) / 40); i < kLines; ++i) expect += Line(i);
  std::string got;
  for (const auto& b : backups) got += Gunzip(logs / b);
  got += Read(rf->Path());
  EXPECT_EQ(got, expect);
  ASSERT_TRUE(rf->Close());
}

TEST_F(RuntimeFileTest, RotationsWithinOneMillisecondLoseNothing) {
  fs::path logs = dir_ / "logs";
  RotateOptions opts;
  opts.max_size = 40;  // every line rotates
  opts.max_backups = 0;
  opts.max_age = core::Duration(0);
  RotatingFile file(logs / "talveron-server.jsonl", opts, clock_);
  constexpr int kLines = 100;
  for (int i = 0; i < kLines; ++i) ASSERT_TRUE(file.Write(Line(i)));
  file.WaitIdle();
  auto backups = Backups(logs);
  EXPECT_EQ(backups.size(), static_cast<size_t>(kLines - 1));
  std::string got;
  for (const auto& b : backups) got += Gunzip(logs / b);
  got += Read(logs / "talveron-server.jsonl");
  std::string expect;
  for (int i = 0; i < kLines; ++i) expect += Line(i);
  EXPECT_EQ(got, expect);
}

TEST_F(RuntimeFileTest, OldAndSurplusBackupsRemovedOldestFirst) {
  fs::path logs = dir_ / "logs";
  ASSERT_TRUE(core::MkdirAll(logs));
  core::Time now = core::Time::Now();
  // Older than 14 days, compressed and not.
  ASSERT_TRUE(core::WriteFileAtomic(logs / BackupNameAt(now.Add(-std::chrono::hours(24 * 15)), ".gz"), "x"));
  ASSERT_TRUE(core::WriteFileAtomic(logs / BackupNameAt(now.Add(-std::chrono::hours(24 * 20)), ""), "x\n"));
  // Seven recent ones, the newest uncompressed.
  std::vector<std::string> recent;
  for (int i = 1; i <= 7; ++i) {
    std::string n = BackupNameAt(now.Add(-std::chrono::hours(i)), i == 1 ? "" : ".gz");
    ASSERT_TRUE(core::WriteFileAtomic(logs / n, i == 1 ? "newest\n" : "x"));
    recent.push_back(n);
  }
  // Files that are not backups stay.
  ASSERT_TRUE(core::WriteFileAtomic(logs / "talveron-server-notes.jsonl", "keep"));
  ASSERT_TRUE(core::WriteFileAtomic(logs / "other.log", "keep"));

  auto rf = OpenRuntimeFile((dir_ / "talveron.db").string(), clock_);
  ASSERT_TRUE(rf);
  ASSERT_TRUE(rf->Write("line\n"));  // the first write starts the clean-up
  rf->Rotating()->WaitIdle();

  std::vector<std::string> want = {recent[0] + ".gz", recent[1], recent[2], recent[3], recent[4]};
  want.push_back("other.log");
  want.push_back("talveron-server-notes.jsonl");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Backups(logs), want);
  EXPECT_EQ(Gunzip(logs / (recent[0] + ".gz")), "newest\n");
  ASSERT_TRUE(rf->Close());
}

TEST_F(RuntimeFileTest, ExistingFileAtLimitRotatesOnFirstWrite) {
  fs::path logs = dir_ / "logs";
  ASSERT_TRUE(core::MkdirAll(logs));
  ASSERT_TRUE(core::WriteFileAtomic(logs / "talveron-server.jsonl", std::string(90, 'a') + "\n"));
  RotateOptions opts;
  opts.max_size = 100;
  auto rf = OpenRuntimeFile((dir_ / "talveron.db").string(), opts, clock_);
  ASSERT_TRUE(rf);
  ASSERT_TRUE(rf->Write("0123456789\n"));
  rf->Rotating()->WaitIdle();
  auto b = Backups(logs);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(Gunzip(logs / b[0]), std::string(90, 'a') + "\n");
  EXPECT_EQ(Read(rf->Path()), "0123456789\n");
  // A record larger than the limit is written alone in a fresh file.
  std::string big(150, 'b');
  ASSERT_TRUE(rf->Write(big));
  EXPECT_EQ(Read(rf->Path()), big);
  ASSERT_TRUE(rf->Close());
}

// Rotations on a clock that stands still: the clean-up frees the oldest
// name, and the next rotation must not take it again (a backup stamped below
// the newest would be the next one removed, losing the newest lines).
TEST_F(RuntimeFileTest, NameFreedByCleanUpIsNeverReused) {
  const core::Time t0 = core::Time::FromUnix(1797422400);
  core::FakeClock clock(t0);
  fs::path logs = dir_ / "logs";
  RotateOptions opts;
  opts.max_size = 40;  // every line rotates
  opts.max_backups = 2;
  opts.max_age = core::Duration(0);
  opts.compress = false;
  RotatingFile file(logs / "talveron-server.jsonl", opts, clock);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(file.Write(Line(i)));
    file.WaitIdle();
    if (i < 2) continue;
    SCOPED_TRACE("after line " + std::to_string(i));
    std::vector<std::pair<std::string, std::string>> want = {
        {BackupNameMs(t0.Add(std::chrono::milliseconds(i - 2))), Line(i - 2)},
        {BackupNameMs(t0.Add(std::chrono::milliseconds(i - 1))), Line(i - 1)},
    };
    EXPECT_EQ(PlainBackups(logs), want);
  }
}

// A clock stepped back, and backups an earlier run stamped ahead of the
// clock: the next backup still sorts after the newest one in use.
TEST_F(RuntimeFileTest, StampsKeepGrowingWhenTheClockStepsBack) {
  const core::Time t0 = core::Time::FromUnix(1797422400, 250000000);
  struct Step {
    core::Duration clock;  // the clock's offset from t0 at this rotation
    core::Duration stamp;  // the backup stamp's offset from t0
  };
  struct Case {
    const char* name;
    std::vector<core::Duration> earlier_run;  // stamps left in the folder
    std::vector<Step> steps;
  } cases[] = {
      {"steps back an hour", {}, {{0s, 0s}, {-1h, 1ms}, {-1h, 2ms}, {5ms, 5ms}, {-24h, 6ms}}},
      {"steps back within the millisecond", {}, {{10ms, 10ms}, {9ms, 11ms}, {12ms, 12ms}}},
      {"earlier run ahead of the clock", {1h, 2h}, {{0s, 2h + 1ms}, {3h, 3h}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path logs = dir_ / ("logs-" + core::NewUUID());
    ASSERT_TRUE(core::MkdirAll(logs));
    std::vector<std::pair<std::string, std::string>> want;
    for (core::Duration d : c.earlier_run) {
      std::string name = BackupNameMs(t0.Add(d));
      ASSERT_TRUE(core::WriteFileAtomic(logs / name, "earlier\n"));
      want.emplace_back(name, "earlier\n");
    }
    core::FakeClock clock(t0);
    RotateOptions opts;
    opts.max_size = 40;
    opts.max_backups = 3;
    opts.max_age = core::Duration(0);
    opts.compress = false;
    RotatingFile file(logs / "talveron-server.jsonl", opts, clock);
    ASSERT_TRUE(file.Write(Line(0)));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      clock.Set(t0.Add(c.steps[i].clock));
      ASSERT_TRUE(file.Write(Line(static_cast<int>(i) + 1)));
      file.WaitIdle();
      want.emplace_back(BackupNameMs(t0.Add(c.steps[i].stamp)), Line(static_cast<int>(i)));
    }
    // The three newest stay, whatever the clock said.
    want.erase(want.begin(), want.end() - 3);
    EXPECT_EQ(PlainBackups(logs), want);
    EXPECT_EQ(Read(logs / "talveron-server.jsonl"), Line(static_cast<int>(c.steps.size())));
  }
}

// Local time repeats an hour when daylight saving ends: a rotation in the
// second pass of that hour still follows the backups of the first.
TEST_F(RuntimeFileTest, StampsKeepGrowingWhenDaylightSavingEnds) {
  std::optional<std::string> saved_tz = core::env::Lookup("TZ");
  ASSERT_TRUE(core::env::Set("TZ", "CET-1CEST,M3.5.0,M10.5.0/3"));
  ::tzset();
  // 2026-10-25 00:45 UTC is 02:45 CEST; 01:30 UTC is 02:30 CET.
  const core::Time first_pass = core::Time::FromUnix(1792889100);
  const core::Time second_pass = core::Time::FromUnix(1792891800);
  core::FakeClock clock(first_pass);
  fs::path logs = dir_ / "logs";
  RotateOptions opts;
  opts.max_size = 40;
  opts.max_backups = 2;
  opts.max_age = core::Duration(0);
  opts.compress = false;
  std::vector<std::pair<std::string, std::string>> got;
  {
    RotatingFile file(logs / "talveron-server.jsonl", opts, clock);
    EXPECT_TRUE(file.Write(Line(0)));
    EXPECT_TRUE(file.Write(Line(1)));  // 02-45-00.000
    clock.Set(second_pass);
    EXPECT_TRUE(file.Write(Line(2)));  // 02-30 would sort first: 02-45-00.001
    EXPECT_TRUE(file.Write(Line(3)));
    file.WaitIdle();
    got = PlainBackups(logs);
  }
  if (saved_tz) {
    ASSERT_TRUE(core::env::Set("TZ", *saved_tz));
  } else {
    ASSERT_TRUE(core::env::Unset("TZ"));
  }
  ::tzset();
  std::vector<std::pair<std::string, std::string>> want = {
      {"talveron-server-2026-10-25T02-45-00.001.jsonl", Line(1)},
      {"talveron-server-2026-10-25T02-45-00.002.jsonl", Line(2)},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace talveron::log
