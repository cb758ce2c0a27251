// Running the programs of an environment preparation: one output text, exit
// failures, cancellation, and nothing left running.
#include "internal/pilot/skills/command.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "internal/pilot/skills/skills_testing.h"

namespace talveron::pilot::skills {
namespace {

// Going through /bin/sh lets a test write to both streams, choose an exit code or leave a
// background program behind.
ports::process::Command Shell(std::string script) {
  ports::process::Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"-c", std::move(script)};
  return cmd;
}

TEST(RunCombinedOutput, GathersBothStreamsAndReportsTheExit) {
  // The error line stands between two lines of standard output, so the expected text also checks
  // the order across the streams.
  auto ok = RunCombinedOutput(core::Context::Background(), Shell("echo out; echo err >&2; echo again"));
  EXPECT_FALSE(ok.error) << ok.error->Message();
  EXPECT_EQ(ok.output, "out\nerr\nagain\n");

  auto failed = RunCombinedOutput(core::Context::Background(), Shell("echo why >&2; exit 4"));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Message(), "exit status 4");
  ASSERT_NE(failed.error->As<ports::process::ExitState>(), nullptr);
  EXPECT_EQ(failed.error->As<ports::process::ExitState>()->code, 4);
  EXPECT_EQ(failed.output, "why\n");

  ports::process::Command missing;
  missing.path = "/nonexistent/uv";
  auto not_started = RunCombinedOutput(core::Context::Background(), missing);
  ASSERT_TRUE(not_started.error);
  EXPECT_THAT(not_started.error->Message(), ::testing::HasSubstr("/nonexistent/uv"));
}

TEST(RunCombinedOutput, KeepsTheEndOfALongOutput) {
  // The script writes 3,000,006 bytes: 3,000,000 times "a", a line feed, and "tail" with its own.
  // The size check shows the cut, the ending that the front was dropped.
  auto long_run =
      RunCombinedOutput(core::Context::Background(), Shell("head -c 3000000 /dev/zero | tr '\\0' a; echo; echo tail"));
  EXPECT_FALSE(long_run.error);
  EXPECT_EQ(long_run.output.size(), kMaxCommandOutput);
  EXPECT_TRUE(long_run.output.ends_with("a\ntail\n"));
}

TEST(RunCombinedOutput, WhatTheProgramLeftRunningDoesNotHoldTheRun) {
  // The background sleep inherits the output stream, so a run that waited for the stream to close
  // would take 1000 seconds.
  auto ran = RunCombinedOutput(core::Context::Background(), Shell("sleep 1000 & echo started"));
  EXPECT_FALSE(ran.error);
  EXPECT_EQ(ran.output, "started\n");
}

TEST(RunCombinedOutput, TheEndOfTheContextEndsTheProgram) {
  TestFolder dir;
  // Opening a FIFO for reading blocks until a writer opens it, so cancel() comes only once the
  // script is surely running.
  const std::string fifo = (dir.path() / "started").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  CommandOutcome outcome;
  std::thread run(
      [&, ctx = ctx] { outcome = RunCombinedOutput(ctx, Shell("echo up > '" + fifo + "'; exec sleep 1000")); });
  {
    std::ifstream started(fifo);  // opens once the program writes
    std::string line;
    std::getline(started, line);
    EXPECT_EQ(line, "up");
  }
  cancel();
  // The thread writes outcome, so it must be joined before outcome is read.
  run.join();
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->Message(), "context canceled");
}

}  // namespace
}  // namespace talveron::pilot::skills
