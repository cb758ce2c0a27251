/*
 * Checks the file writers against a real temporary folder, reading back content, permission bits
 * and folder listings. The state test runs on a fake clock, so the times in the file can be
 * compared exactly.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/robotlauncher/files.h"
#include "pkg/core/clock_testing.h"
#include "pkg/robotinstance/robotinstance_testing.h"
#include "pkg/robotinstance/state.h"

namespace talveron::robotlauncher {
namespace {

namespace fs = std::filesystem;
using robotinstance::ReadFile;
using robotinstance::TempDir;

// The mask removes the file type and leaves the permission bits. A failed stat gives 0, which
// matches none of the exact modes expected here.
unsigned Mode(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Sorted because directory_iterator gives no fixed order.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWriteTest, ReplacesTheWholeFileInAFolderItCreates) {
  TempDir dir;
  const std::string path = dir.At("inst/run/state.json");
  ASSERT_TRUE(AtomicWrite(path, "first", 0640));
  EXPECT_EQ(ReadFile(path), "first");
  EXPECT_EQ(Mode(path), 0640u);
  // Tests for forbidden bits, group write and any access for others, since the umask may have
  // taken away more than that.
  EXPECT_EQ(Mode(dir.At("inst/run")) & 0027, 0u);  // created with no more than 0750

  ASSERT_TRUE(AtomicWrite(path, "second", 0600));
  EXPECT_EQ(ReadFile(path), "second");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Names(dir.Path() / "inst" / "run"), (std::vector<std::string>{"state.json"}));  // no temporary left

  // A failure leaves the target as it was and nothing beside it.
  fs::create_directories(dir.Path() / "inst" / "run" / "busy");
  // Makes "busy" a folder with content, which a rename cannot replace with a file; the write
  // therefore fails at its last step, when a temporary file would already exist.
  robotinstance::WriteFile(dir.Path() / "inst" / "run" / "busy" / "x", "x");
  auto onto_folder = AtomicWrite(dir.At("inst/run/busy"), "data", 0640);
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(Names(dir.Path() / "inst" / "run"), (std::vector<std::string>{"busy", "state.json"}));
  // Fails earlier: state.json is a file, so it cannot serve as the folder for "x".
  auto under_file = AtomicWrite(dir.At("inst/run/state.json/x"), "data", 0640);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(ReadFile(path), "second");
}

TEST(WritePIDTest, WritesTheDecimalIdAndALineBreak) {
  TempDir dir;
  const std::string path = SupervisorPIDPath(dir.At("inst"));
  EXPECT_EQ(path, dir.At("inst/run/supervisor.pid"));
  EXPECT_EQ(AbilityFrameworkPIDPath(dir.At("inst")), dir.At("inst/run/ability-framework.pid"));
  // The trailing slash gives "inst//run" before CleanPath folds it.
  EXPECT_EQ(PilotPIDPath(dir.At("inst/")), dir.At("inst/run/pilot.pid"));
  ASSERT_TRUE(WritePID(path, 4242));
  EXPECT_EQ(ReadFile(path), "4242\n");
  EXPECT_EQ(Mode(path), 0640u);
}

TEST(WriteStateTest, EachWriteRaisesTheRevisionByOneAndStampsTheTime) {
  TempDir dir;
  core::FakeClock clock(*core::Time::ParseRFC3339("2026-03-01T08:00:00Z"));
  robotinstance::State state;
  state.instance_name = "inst-1";
  state.robot_id = "arm-1";
  state.status = std::string(robotinstance::kStatusRendered);
  for (int64_t want = 1; want <= 3; ++want) {
    ASSERT_TRUE(WriteState(dir.At("inst"), state, clock));
    EXPECT_EQ(state.revision, want);
    EXPECT_EQ(state.updated_at, clock.Now());
    auto read = robotinstance::ReadState(dir.At("inst"));
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->revision, want);
    EXPECT_EQ(read->updated_at, clock.Now());
    // Advanced after each write, so the three writes fall at 0, 1.5 and 3 seconds; the last gives
    // the 08:00:03 expected below.
    clock.Advance(std::chrono::milliseconds(1500));
  }
  const std::string path = robotinstance::StatePath(dir.At("inst"));
  EXPECT_EQ(Mode(path), 0640u);
  const std::string text = ReadFile(path);
  // Times that were never set are still written, as the first day of year 1.
  EXPECT_THAT(text, ::testing::HasSubstr("\"started_at\": \"0001-01-01T00:00:00Z\""));
  EXPECT_THAT(text, ::testing::HasSubstr("\"updated_at\": \"2026-03-01T08:00:03Z\""));
  EXPECT_THAT(text, ::testing::HasSubstr("\"stopped_at\": \"0001-01-01T00:00:00Z\""));
  EXPECT_THAT(text, ::testing::EndsWith("}\n"));
}

}  // namespace
}  // namespace talveron::robotlauncher
