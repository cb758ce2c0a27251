// Opening an existing database file: its permission mode is only ever
// narrowed, and a read-only file is refused without a trace.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock.h"

namespace talveron::store {
namespace {

namespace fs = std::filesystem;

// The 07777 mask drops the file type bits but keeps setuid, setgid and sticky, so a change in
// those would show as well. A failed stat marks the test failed without stopping it.
unsigned ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Directory iteration has no fixed order. Sorting lets two listings of the same folder be compared
// with ==.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

log::Logger Quiet() { return log::Logger::New(log::Level::kDebug, std::make_shared<CaptureWriter>()); }

// A closed database in WAL mode at dir/talveron.db, as an earlier run left it.
fs::path MakeDatabase(const TempDir& dir) {
  fs::path path = dir.path() / "talveron.db";
  auto st = Store::Open("sqlite", path.string(), Quiet(), core::SystemClock());
  EXPECT_TRUE(st) << st.error().Message();
  if (st) {
    EXPECT_TRUE((*st)->db().Acquire().ExecScript("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)"));
    // Closing the last SQLite connection normally folds the WAL into the database and removes the
    // -wal and -shm files, so tests begin with a file at rest.
    EXPECT_TRUE((*st)->Close());
  }
  return path;
}

TEST(StoreOpenModeTest, AnExistingFileOnlyLosesGroupAndOtherBits) {
  // The expected mode is the old one with its lower six bits cleared: 0755 becomes 0700 and 0640
  // becomes 0600. Owner bits stay as they were, execute included, and none are added.
  struct Case {
    unsigned before;
    unsigned after;
  } cases[] = {
      {0600, 0600}, {0644, 0600}, {0666, 0600}, {0640, 0600},
      {0604, 0600}, {0700, 0700}, {0755, 0700}, {0200 | 0400 | 0070, 0600},
      {0660, 0600}, {0620, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:04o}", c.before));
    TempDir dir;
    fs::path path = MakeDatabase(dir);
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    auto st = Store::Open("sqlite", path.string(), Quiet(), core::SystemClock());
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(ModeOf(path), c.after);
    // The WAL files made now take the narrowed mode too.
    ASSERT_TRUE((*st)->db().Acquire().ExecScript("INSERT INTO t VALUES (2)"));
    for (const char* suffix : {"-wal", "-shm"}) {
      fs::path p = path.string() + suffix;
      // A missing side file is not a failure here; just the mode of one that exists is checked.
      if (fs::exists(p)) {
        EXPECT_EQ(ModeOf(p) & 077, 0u) << suffix;
      }
    }
  }
}

TEST(StoreOpenModeTest, AReadOnlyDatabaseIsRefusedAndLeftAsItWas) {
  // All four modes lack the owner's write bit 0200. 0555 still has execute bits, and 0000 cannot
  // be read by its owner either.
  for (unsigned mode : {0444u, 0400u, 0555u, 0000u}) {
    SCOPED_TRACE(fmt::format("{:04o}", mode));
    TempDir dir;
    fs::path path = MakeDatabase(dir);
    // Listed before the refused open, so a side file left behind by it would make the later
    // comparison fail.
    const std::vector<std::string> before = Entries(dir.path());
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    auto st = Store::Open("sqlite", path.string(), Quiet(), core::SystemClock());
    ASSERT_FALSE(st);
    EXPECT_EQ(
        st.error().Message(),
        fmt::format("连接 SQLite {} 失败: 数据库文件只读（权限 {:04o}），服务需要写入它：请给文件所有者加上写权限",
                    path.string(), mode));
    // A refusal must not narrow the mode either: 0444 stays 0444 and does not become 0400.
    EXPECT_EQ(ModeOf(path), mode);
    EXPECT_EQ(Entries(dir.path()), before);  // no -wal, no -shm
    EXPECT_FALSE(fs::exists(path.string() + "-wal"));
    EXPECT_FALSE(fs::exists(path.string() + "-shm"));

    // Made writable again, it opens with its rows.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    auto again = Store::Open("sqlite", path.string(), Quiet(), core::SystemClock());
    ASSERT_TRUE(again) << again.error().Message();
    int64_t rows = 0;
    ASSERT_TRUE((*again)->db().Acquire().QueryRow("SELECT count(*) FROM t", {}, [&](const Row& r) {
      rows = r.Int(0);
      return core::Ok();
    }));
    EXPECT_EQ(rows, 1);
  }
}

TEST(StoreOpenModeTest, AFailedOpenGivesAnExistingFileItsModeBack) {
  TempDir dir;
  fs::path path = dir.path() / "talveron.db";
  {
    std::ofstream out(path, std::ios::binary);
    // These bytes carry no SQLite header, so the failure comes while configuring, after the
    // connect step, as the message prefix checked below shows.
    out << std::string(4096, 'x');
  }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto st = Store::Open("sqlite", path.string(), Quiet(), core::SystemClock());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("配置 SQLite "));
  // A successful open would have left 0600, so finding 0644 shows that the failure path keeps or
  // restores the old mode.
  EXPECT_EQ(ModeOf(path), 0644u);
}

}  // namespace
}  // namespace talveron::store
