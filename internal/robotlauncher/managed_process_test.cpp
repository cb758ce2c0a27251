/*
 * Exercises the process calls against real /bin/sh children in temporary directories. Children
 * that must end at a chosen moment poll for a file the test writes, so the order of events does
 * not hang on timing; children that must be killed sleep far longer than the time-outs in use.
 * Exit results have two layers throughout: the outer one tells whether the wait succeeded, the
 * inner optional holds the child's error and is empty for status 0.
 */
#include "internal/robotlauncher/managed_process.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ports/process/process.h"
#include "internal/robotlauncher/runtime_environment.h"
#include "pkg/robotinstance/robotinstance_testing.h"

namespace talveron::robotlauncher::managed_process_test {
namespace {

namespace fs = std::filesystem;
using robotinstance::ReadFile;
using robotinstance::TempDir;
using robotinstance::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A child that waits until the file named by its first argument exists,
// then exits with the status of its second; the test decides when.
const char* const kWaitForFile = "while [ ! -e \"$1\" ]; do sleep 0.01; done; exit \"$2\"";

// The "sh" after the script fills $0, so args begin at $1: with {go, "4"} the script sees the path
// as $1 and 4 as $2. Null is returned after a failed start, so callers assert on the pointer
// before using it.
std::unique_ptr<ManagedProcess> StartShell(const TempDir& dir, const std::string& script,
                                           const std::vector<std::string>& args = {}) {
  std::vector<std::string> arguments = {"-c", script, "sh"};
  arguments.insert(arguments.end(), args.begin(), args.end());
  auto started =
      StartProcess("Child", "/bin/sh", arguments, dir.Path().string(), dir.At("logs/deep/child.log"), OwnEnvironment());
  EXPECT_TRUE(started) << started.error().Message();
  return started ? std::move(*started) : nullptr;
}

unsigned Mode(const fs::path& path) {
  struct stat info{};
  // 0 equals none of the modes the tests expect, so a missing file fails the comparison.
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(StartProcessTest, AppendsOutputToItsLogAndDeliversTheExitOnce) {
  TempDir dir;
  // The log exists before the start, so its earlier line shows appending, and the mode checked
  // below comes from the fchmod, not from creation.
  WriteFile(dir.Path() / "logs/deep/child.log", "earlier\n");
  // GREETING is expected to be unset, which gives the blank line between "err" and the folder in
  // the log.
  auto child = StartShell(dir, "echo out; echo err >&2; echo \"$GREETING\"; pwd; exit 3");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->name(), "Child");
  EXPECT_FALSE(child->identity().empty());
  EXPECT_EQ(child->command().dir, dir.Path().string());
  auto exit = child->TakeExit(core::Context::Background());
  ASSERT_TRUE(exit) << exit.error().Message();
  ASSERT_TRUE(exit->has_value());
  EXPECT_EQ((*exit)->Message(), "exit status 3");
  ASSERT_NE((*exit)->As<ports::process::ExitState>(), nullptr);
  EXPECT_EQ((*exit)->As<ports::process::ExitState>()->code, 3);
  EXPECT_EQ(ReadFile(dir.Path() / "logs/deep/child.log"), "earlier\nout\nerr\n\n" + dir.Path().string() + "\n");
  EXPECT_EQ(Mode(dir.Path() / "logs/deep/child.log"), 0640u);

  // Taken once: a second take waits for its context.
  EXPECT_FALSE(child->TryTakeExit());
  // Nothing more can arrive, so this take ends by its deadline; 20 ms keeps the test short.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 20ms);
  auto again = child->TakeExit(ctx);
  cancel();
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::Is(again.error(), core::ErrDeadlineExceeded));
}

// HOME is left out of the list passed in, so the script prints "[1][]" if nothing of the test's
// own environment leaks through.
TEST(StartProcessTest, GivesTheChildExactlyItsEnvironmentAndNothingForStatusZero) {
  TempDir dir;
  auto started =
      StartProcess("Child", "/bin/sh", {"-c", "echo \"[$ONLY][$HOME]\""}, "", dir.At("new/log/c.log"), {"ONLY=1"});
  ASSERT_TRUE(started) << started.error().Message();
  auto exit = (*started)->TakeExit(core::Context::Background());
  ASSERT_TRUE(exit);
  EXPECT_FALSE(exit->has_value());
  EXPECT_EQ(ReadFile(dir.Path() / "new/log/c.log"), "[1][]\n");
  EXPECT_EQ(Mode(dir.Path() / "new/log/c.log"), 0640u);
  EXPECT_EQ(Mode(dir.Path() / "new/log"), 0750u);
  EXPECT_EQ(Mode(dir.Path() / "new"), 0750u);
}

TEST(StartProcessTest, FailuresToStart) {
  TempDir dir;
  auto missing = StartProcess("AbilityFramework", dir.At("nothing"), {}, "", dir.At("log/x.log"), {});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("启动 AbilityFramework 失败: "));
  // A regular file stands where the log's folder should be, so opening the log fails before a
  // child is started.
  WriteFile(dir.Path() / "blocked", "a file");
  auto no_log = StartProcess("AbilityFramework", "/bin/true", {}, "", dir.At("blocked/x.log"), {});
  ASSERT_FALSE(no_log);
}

TEST(UnexpectedExitTest, NamesTheProcessAndTheExit) {
  EXPECT_EQ(UnexpectedExit("AbilityFramework", std::nullopt).Message(),
            "AbilityFramework 意外退出: 进程正常退出，但实例仍处于运行期");
  const core::Error status = core::Error::New("exit status 2");
  const core::Error wrapped = UnexpectedExit("talveron-pilot", status);
  EXPECT_EQ(wrapped.Message(), "talveron-pilot 意外退出: exit status 2");
  // Wrapping must keep the cause reachable, not just its text.
  EXPECT_TRUE(core::Is(wrapped, status));
}

// The sleep lasts 300 s against a limit of 10 s, so success means that the group was killed and
// did not end by itself. The script's wait keeps the shell alive until then.
TEST(TerminateTest, EndsTheChildAndEveryProcessOfItsTree) {
  TempDir dir;
  // The child leaves a grandchild in its group, which outlives it unless
  // the whole tree is ended.
  auto child = StartShell(dir, "sleep 300 & echo started; wait");
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(Terminate(child.get(), 10s));
  EXPECT_FALSE(*child->tree().Alive());
  EXPECT_FALSE(child->TryTakeExit());  // Terminate took it
  EXPECT_TRUE(Terminate(nullptr, 10s));
}

// The shell exits at once and its result is taken here, while the sleep stays in the group.
// Terminate must then get past its wait for the child by way of WaitExit and go on to the leftover
// process.
TEST(TerminateTest, AChildWhoseExitWasTakenIsStillEnded) {
  TempDir dir;
  auto child = StartShell(dir, "sleep 300 & exit 0");
  ASSERT_NE(child, nullptr);
  auto exit = child->TakeExit(core::Context::Background());
  ASSERT_TRUE(exit);
  EXPECT_TRUE(*child->tree().Alive());  // the sleep is left in the group
  ASSERT_TRUE(Terminate(child.get(), 10s));
  EXPECT_FALSE(*child->tree().Alive());
}

TEST(WaitFirstExitTest, TheFirstExitOrTheContext) {
  TempDir dir;
  const std::string go = dir.At("go");
  auto first = StartShell(dir, kWaitForFile, {dir.At("never"), "0"});
  auto second = StartShell(dir, kWaitForFile, {go, "4"});
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The null entry is skipped but still counts in the numbering, so the second child has index 2.
  ManagedProcess* const both[] = {nullptr, first.get(), second.get()};

  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Neither file exists yet, so the cancel is all that can end the wait. It may come before or
  // during the wait, and both must give ErrCanceled.
  std::thread stopper([cancel = cancel] { cancel(); });
  auto stopped = WaitFirstExit(ctx, both);
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(core::Is(stopped.error(), core::ErrCanceled));

  WriteFile(go, "");
  auto exited = WaitFirstExit(core::Context::Background(), both);
  ASSERT_TRUE(exited) << exited.error().Message();
  EXPECT_EQ(exited->index, 2u);
  ASSERT_TRUE(exited->exit.has_value());
  EXPECT_EQ(exited->exit->Message(), "exit status 4");
  // The first child is still polling for its file, and destroying the object would leave it
  // running.
  ASSERT_TRUE(Terminate(first.get(), 10s));
}

TEST(ManagedProcessTest, ExitListenersRunOnceAndMayBeDropped) {
  TempDir dir;
  const std::string go = dir.At("go");
  auto child = StartShell(dir, kWaitForFile, {go, "0"});
  ASSERT_NE(child, nullptr);
  // A promise throws when it is set twice, so a repeated call of a listener would not go
  // unnoticed.
  std::promise<void> heard, late_heard;
  std::atomic<int> calls = 0;
  auto keep = child->OnExit([&] {
    // Counted before the promise is set, so the test sees the count once the future is ready.
    ++calls;
    heard.set_value();
  });
  child->OnExit([&] { ++calls; }).reset();  // dropped before the exit: never called
  WriteFile(go, "");
  ASSERT_EQ(heard.get_future().wait_for(10s), std::future_status::ready);
  // Registered after the exit: called at once, on this thread.
  auto late = child->OnExit([&] { late_heard.set_value(); });
  // A wait of 0 s finds the future ready only if OnExit ran the function before it returned.
  EXPECT_EQ(late_heard.get_future().wait_for(0s), std::future_status::ready);
  EXPECT_EQ(calls.load(), 1);
  // Listeners do not take the result, so it is still there.
  auto exit = child->TakeExit(core::Context::Background());
  ASSERT_TRUE(exit);
  EXPECT_FALSE(exit->has_value());
}

}  // namespace
}  // namespace talveron::robotlauncher::managed_process_test
