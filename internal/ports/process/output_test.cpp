/*
 * Runs short shell scripts through the two gathering calls and checks the text they return, the
 * exit they report and the killing of the group at a deadline.
 */
#include "internal/ports/process/output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/ports/platform/platform.h"

namespace talveron::ports::process::output_test {
namespace {

Command ShellScript(const std::string& script) { return Command{.path = "/bin/sh", .args = {"-c", script}}; }

TEST(RunCombinedOutputTest, GathersBothStreamsAndReportsTheExit) {
  std::string output;
  ASSERT_TRUE(RunCombinedOutput(core::Context::Background(), ShellScript("echo out; echo err >&2"), &output));
  // The order is fixed because both streams are duplicates of one descriptor and share its file
  // offset, so the second echo writes after the first.
  EXPECT_EQ(output, "out\nerr\n");

  auto failed = RunCombinedOutput(core::Context::Background(), ShellScript("echo nope; exit 3"), &output);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exit status 3");
  ASSERT_NE(failed.error().As<ExitState>(), nullptr);
  // The text replaces that of the previous run, and it is filled in although the call failed.
  EXPECT_EQ(output, "nope\n");
}

TEST(RunOutputTest, GathersStandardOutputAlone) {
  std::string output;
  ASSERT_TRUE(RunOutput(core::Context::Background(), ShellScript("echo out; echo err >&2; echo more"), &output));
  EXPECT_EQ(output, "out\nmore\n");
}

// The end of the context kills the whole group, the program's children
// included, and its end is awaited before the call returns.
TEST(RunCombinedOutputTest, TheEndOfTheContextKillsTheGroup) {
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::milliseconds(300));
  std::string output;
  // The shell prints the id of the background sleep and then blocks in wait, so the 300 ms
  // deadline comes long before its own end.
  auto ran = RunCombinedOutput(ctx, ShellScript("sleep 60 & echo $!; wait"), &output);
  cancel();
  ASSERT_FALSE(ran);
  EXPECT_TRUE(core::Is(ran.error(), core::ErrDeadlineExceeded));
  const pid_t child = std::stoi(output);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool ended = false;
  // The call awaits the shell, not the sleep, whose end may show a little later; a stat entry that
  // cannot be read counts as ended.
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    auto stat = platform::ReadProcStat(child);
    ended = !stat || platform::Ended(stat->state);
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace talveron::ports::process::output_test
