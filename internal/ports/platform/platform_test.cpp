/*
 * Checks the path, permission, error-text and /proc helpers against fixed inputs and against the
 * running test process itself; the tests share no state.
 */
#include "internal/ports/platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace talveron::ports::platform {
namespace {

namespace fs = std::filesystem;

TEST(PlatformCleanPathTest, Table) {
  // A ".." cancels the name before it, is dropped at the root and is kept where nothing is left to
  // cancel: "a/../.." first becomes "." and then "..", while "/../a" becomes "/a".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "a/b"},
      {"a//b/", "a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PlatformSamePathTest, ComparesCleanedPathsWithCase) {
  EXPECT_TRUE(SamePath("/opt/talveron/bin/launcher", "/opt//talveron/./bin/launcher/"));
  EXPECT_TRUE(SamePath("/opt/x/../bin/a", "/opt/bin/a"));
  EXPECT_FALSE(SamePath("/opt/Bin/a", "/opt/bin/a"));
  EXPECT_FALSE(SamePath("bin/a", "/bin/a"));
}

TEST(PlatformRunnableTest, ExecutableFilesOnly) {
  fs::path dir = fs::temp_directory_path() / ("platform-runnable-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path plain = dir / "plain";
  fs::path program = dir / "program";
  std::ofstream(plain) << "x";
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_exec);
  // The folder normally has execute bits too, so it is its type that has to make it fail.
  EXPECT_FALSE(Runnable(fs::status(dir)));
  EXPECT_FALSE(Runnable(fs::status(plain)));
  EXPECT_TRUE(Runnable(fs::status(program)));
  // For a missing file status() returns a not-found type instead of throwing, so Runnable itself
  // has to say no.
  EXPECT_FALSE(Runnable(fs::status(dir / "missing")));
  fs::remove_all(dir);
}

TEST(PlatformSysErrorTest, TextAndErrno) {
  core::Error e = SysError("open /x", ENOENT);
  EXPECT_EQ(e.Message(), "open /x: No such file or directory");
  ASSERT_NE(e.As<Errno>(), nullptr);
  EXPECT_EQ(e.As<Errno>()->value, ENOENT);
  EXPECT_EQ(SysError("", EPERM).Message(), "Operation not permitted");
}

TEST(PlatformReadProcStatTest, SelfAndMissing) {
  auto st = ReadProcStat(::getpid());
  ASSERT_TRUE(st) << st.error().Message();
  // Compared with this process's own ids, so a parse that is off by a field shows up.
  EXPECT_EQ(st->pgrp, ::getpgrp());
  EXPECT_EQ(st->ppid, ::getppid());
  EXPECT_FALSE(Ended(st->state));
  EXPECT_GT(st->start, 0u);

  // Beyond the largest possible pid.
  auto missing = ReadProcStat(1 << 23);
  // 1 << 23 is 8388608, twice Linux's upper limit of 4194304 for process ids.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open /proc/8388608/stat: No such file or directory");
}

}  // namespace
}  // namespace talveron::ports::platform
