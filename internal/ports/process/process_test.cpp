/*
 * Starts real programs, often /bin/sh or sleep, and checks what Start, Tree and Alive report about
 * them against what the kernel shows through ps and /proc. The usual path is to start a tree,
 * observe it, kill or close it and collect the leader's exit with Wait. Changes can take a moment
 * to show, so the helpers poll up to a common time limit instead of looking once. An ended leader
 * stays listed as a zombie while its tree is open, which is why the checks tell ended processes
 * from reaped ones.
 */
#include "internal/ports/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "internal/ports/platform/platform.h"
#include "pkg/core/context.h"

namespace talveron::ports::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPatience = 20s;  // generous bound for things that should take milliseconds

core::Context Timeout(core::Duration d = kPatience) {
  static std::vector<core::CancelFunc> keep;  // the cancel functions of the test contexts
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), d);
  keep.push_back(cancel);
  return ctx;
}

// Reports a failed start without ending the test and returns null, so callers assert the pointer
// before they use it.
std::shared_ptr<Tree> MustStart(const Command& cmd) {
  auto tree = Start(cmd);
  EXPECT_TRUE(tree) << (tree ? "" : tree.error().Message());
  return tree ? *tree : nullptr;
}

// Arguments appended after the script reach it as $0, $1 and so on.
Command Shell(std::string script) { return Command{.path = "/bin/sh", .args = {"-c", std::move(script)}}; }

// The process ids of group pgid, with their states, as ps sees them.
std::vector<std::pair<pid_t, char>> PsGroup(pid_t pgid) {
  std::vector<std::pair<pid_t, char>> out;
  FILE* ps = ::popen("ps -e -o pid=,pgid=,stat=", "r");
  if (!ps) return out;
  int pid = 0, group = 0;
  // Room for 15 characters and the terminator: the bound in %15s must stay one below this size.
  char stat[16];
  while (std::fscanf(ps, "%d %d %15s", &pid, &group, stat) == 3) {
    // The first letter alone is the state; ps may append flags, as in "Ss+". Zombies stay in the
    // list.
    if (group == pgid) out.emplace_back(pid, stat[0]);
  }
  ::pclose(ps);
  return out;
}

bool AnyRunning(const std::vector<std::pair<pid_t, char>>& procs) {
  for (auto [pid, state] : procs) {
    if (!platform::Ended(state)) return true;
  }
  return false;
}

// Polls tree->Alive() until it is false or the patience runs out.
bool EventuallyDead(Tree& tree) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    auto alive = tree.Alive();
    // An error does not count as dead, so on a closed tree this would run to the time limit and
    // return false.
    if (alive && !*alive) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A zombie keeps its /proc entry, so true means reaped, not merely ended.
bool Gone(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Polls until the process runs as the given real user id (the "Uid:" line
// of its status) or the patience runs out.
bool RunsAs(pid_t pid, uid_t uid) {
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  // The closing tab keeps longer ids from matching: 65534 does not match a line that holds 655340.
  const std::string want = "Uid:\t" + std::to_string(uid) + "\t";
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(want)) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Reads to the end of the stream, which on a pipe comes only once every write end is closed, so
// callers close their own first.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The count includes the descriptor opendir itself uses, so only the difference between two calls
// means anything.
int CountOpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

TEST(ProcessTreeTest, KillEndsChildAndGrandchild) {
  // exec turns the shell itself into the second sleep, so the group settles at two processes, the
  // leader and its child.
  auto tree = MustStart(Shell("sleep 300 & exec sleep 300"));
  ASSERT_TRUE(tree);
  const pid_t pgid = tree->Pid();
  // Both sleeps are in the group once the shell has started the first.
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (PsGroup(pgid).size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(PsGroup(pgid).size(), 2u);
  auto alive = tree->Alive();
  ASSERT_TRUE(alive);
  EXPECT_TRUE(*alive);

  ASSERT_TRUE(tree->Kill());
  auto exit = tree->Wait(Timeout());
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_EQ(exit->signal, SIGKILL);
  EXPECT_EQ(exit->String(), "signal: killed");
  ASSERT_TRUE(EventuallyDead(*tree));
  // The open tree keeps the leader listed as a zombie, so the states are checked here and not
  // whether the list is empty.
  EXPECT_FALSE(AnyRunning(PsGroup(pgid)));
  // Killing an ended tree is not an error.
  EXPECT_TRUE(tree->Kill());

  ASSERT_TRUE(tree->Close());
  // The leader is reaped once the tree is closed.
  EXPECT_TRUE(Gone(pgid));
}

TEST(ProcessTreeTest, AliveWhileGrandchildOutlivesChild) {
  auto tree = MustStart(Shell("sleep 300 & exit 0"));
  ASSERT_TRUE(tree);
  auto exit = tree->Wait(Timeout());
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success());
  EXPECT_FALSE(exit->AsError());
  // The leader has ended, so the answer has to come from the scan of /proc that finds the orphaned
  // sleep.
  auto alive = tree->Alive();
  ASSERT_TRUE(alive);
  EXPECT_TRUE(*alive);
  // The ended leader waits to be reaped and does not count.
  EXPECT_FALSE(Alive(tree->Pid()));

  ASSERT_TRUE(tree->Kill());
  EXPECT_TRUE(EventuallyDead(*tree));
  EXPECT_FALSE(AnyRunning(PsGroup(tree->Pid())));
}

TEST(ProcessTreeTest, ClosedTree) {
  auto tree = MustStart(Shell("exit 3"));
  ASSERT_TRUE(tree);
  // The shell may or may not have ended by now: Close reaps it at once if its exit was collected,
  // else the reaper thread does so later.
  ASSERT_TRUE(tree->Close());
  EXPECT_TRUE(tree->Close());  // a second Close does nothing

  auto kill = tree->Kill();
  ASSERT_FALSE(kill);
  EXPECT_EQ(kill.error().Message(), "process tree is closed");
  EXPECT_TRUE(core::Is(kill.error(), ErrTreeClosed));
  auto alive = tree->Alive();
  ASSERT_FALSE(alive);
  EXPECT_TRUE(core::Is(alive.error(), ErrTreeClosed));
  EXPECT_TRUE(core::Is(tree->Interrupt().error(), ErrTreeClosed));
  EXPECT_TRUE(core::Is(tree->Terminate().error(), ErrTreeClosed));

  // The exit is still reported after Close, and the child does not stay a
  // zombie.
  auto exit = tree->Wait(Timeout());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 3);
  auto err = exit->AsError();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "exit status 3");
  ASSERT_NE(err->As<ExitState>(), nullptr);
  EXPECT_EQ(err->As<ExitState>()->code, 3);
  EXPECT_TRUE(Gone(tree->Pid()));
}

TEST(ProcessTreeTest, ClosedRunningTreeKeepsRunningAndIsReapedLater) {
  auto tree = MustStart(Command{.path = "sleep", .args = {"300"}});
  ASSERT_TRUE(tree);
  const pid_t pid = tree->Pid();
  ASSERT_TRUE(tree->Close());
  EXPECT_TRUE(Alive(pid));
  // Sent directly, since Kill on a closed tree fails with ErrTreeClosed.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  auto exit = tree->Wait(Timeout());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->String(), "signal: terminated");
  EXPECT_TRUE(Gone(pid));
}

TEST(ProcessTreeTest, DestroyingAnOpenTreeReapsItsEndedChild) {
  pid_t pid = 0;
  {
    auto tree = MustStart(Shell("exit 0"));
    ASSERT_TRUE(tree);
    pid = tree->Pid();
    // Waiting first makes sure the exit has been collected, so the destructor at the end of the
    // block is what reaps the leader.
    ASSERT_TRUE(tree->Wait(Timeout()));
  }
  EXPECT_TRUE(Gone(pid));
}

TEST(ProcessTreeTest, WaitEndsWithTheContext) {
  auto tree = MustStart(Command{.path = "/bin/sleep", .args = {"300"}});
  ASSERT_TRUE(tree);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Cancelled before the wait begins and while sleep still runs, so Wait has only the context's
  // error to return.
  cancel();
  auto exit = tree->Wait(ctx);
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error().Message(), "context canceled");
  EXPECT_FALSE(tree->Exited());
  ASSERT_TRUE(tree->Kill());
  // The wait that gave up took nothing away; a later one still gets the exit.
  ASSERT_TRUE(tree->Wait(Timeout()));
  ASSERT_TRUE(tree->Exited());
}

TEST(ProcessStartTest, FailuresLeaveNothingOpen) {
  fs::path plain = fs::temp_directory_path() / ("process-plain-" + std::to_string(::getpid()));
  {
    std::ofstream(plain) << "#!/bin/sh\n";
  }
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  // The cases below fail before Start reaches the reaper, so its descriptors do not change the
  // count.
  const int before = CountOpenFds();
  struct Case {
    Command cmd;
    std::string want;
  } cases[] = {
      {Command{.path = "/nonexistent/program"}, "start /nonexistent/program: No such file or directory"},
      {Command{.path = "talveron-no-such-program"},
       "exec: \"talveron-no-such-program\": executable file not found in $PATH"},
      {Command{.path = "/bin/sh", .dir = "/nonexistent/folder"},
       "chdir /nonexistent/folder: No such file or directory"},
      {Command{.path = plain.string()}, "start " + plain.string() + ": Permission denied"},
      {Command{.path = ""}, "exec: no command"},
      {Command{.path = "/bin/sh", .stdout_fd = 999}, "start /bin/sh: stdout: Bad file descriptor"},
  };
  for (const auto& c : cases) {
    auto tree = Start(c.cmd);
    ASSERT_FALSE(tree) << c.cmd.path;
    EXPECT_EQ(tree.error().Message(), c.want);
  }
  // The stdout case tests the cleanup most: when 999 is refused, /dev/null and the copy for stdin
  // are already open, and both must be closed again.
  EXPECT_EQ(CountOpenFds(), before);
  fs::remove(plain);
}

TEST(ProcessStartTest, ArgumentsEnvironmentFolderAndStreams) {
  fs::path dir = fs::temp_directory_path() / ("process-start-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // A descriptor without close-on-exec must still not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  Command cmd = Shell(
      "printf '%s|%s|%s|%s|' \"$0\" \"$1\" \"$GREETING\" \"$(pwd)\"; "
      "test -e /proc/$$/fd/" +
      std::to_string(leaky) +
      " && printf leaked || printf clean; "
      "echo oops >&2; read line; printf '|%s' \"$line\"; exit 7");
  // This becomes $0 and the next one $1, whose blank shows that arguments arrive unsplit.
  cmd.args.push_back("zero");
  cmd.args.push_back("one two");
  cmd.env = std::vector<std::string>{"GREETING=你好", "PATH=/usr/bin:/bin"};
  cmd.dir = dir.string();
  cmd.stdout_fd = out[1];
  cmd.stderr_fd = out[1];  // both streams into one pipe
  auto tree = MustStart(cmd);
  ::close(out[1]);
  ::close(leaky);
  ASSERT_TRUE(tree);
  std::string got = ReadAll(out[0]);
  ::close(out[0]);
  // Nothing follows the last bar because read gets end of file from /dev/null, as stdin_fd was
  // left at -1; "clean" means the child did not have the leaky descriptor.
  EXPECT_EQ(got, "zero|one two|你好|" + dir.string() + "|cleanoops\n|");
  auto exit = tree->Wait(Timeout());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 7);
  fs::remove_all(dir);
}

TEST(ProcessStartTest, InheritsEnvironmentAndStartsInOwnGroup) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  Command cmd = Shell("ps -o pgid= -p $$; printf '%s' \"$HOME\"");
  cmd.stdout_fd = out[1];
  auto tree = MustStart(cmd);
  ::close(out[1]);
  ASSERT_TRUE(tree);
  std::string got = ReadAll(out[0]);
  ::close(out[0]);
  EXPECT_NE(got.find(std::to_string(tree->Pid())), std::string::npos) << got;
  const char* home = std::getenv("HOME");
  if (home) {
    EXPECT_NE(got.find(home), std::string::npos) << got;
  }
  ASSERT_TRUE(tree->Wait(Timeout()));
}

TEST(ProcessStartTest, ProgramNameWithParenthesesAndBlanks) {
  fs::path dir = fs::temp_directory_path() / ("process-name-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // /proc/<pid>/stat wraps the program name in parentheses, so a parser that splits at blanks or
  // stops at the first ")" would misread the fields after it.
  fs::path odd = dir / "we) ird (x";
  fs::create_symlink("/bin/sleep", odd);
  auto tree = MustStart(Command{.path = odd.string(), .args = {"300"}});
  ASSERT_TRUE(tree);
  auto st = platform::ReadProcStat(tree->Pid());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->pgrp, tree->Pid());
  EXPECT_TRUE(*tree->Alive());
  ASSERT_TRUE(tree->Kill());
  ASSERT_TRUE(tree->Wait(Timeout()));
  fs::remove_all(dir);
}

TEST(ProcessTreeTest, ConcurrentUse) {
  auto tree = MustStart(Shell("sleep 300 & sleep 300 & exec sleep 300"));
  ASSERT_TRUE(tree);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        // Checks only that the call succeeded; once a Kill has run, the value may be true or
        // false.
        EXPECT_TRUE(tree->Alive());
        // Thread i kills in five rounds, for i = 2 in 2, 12, 22, 32 and 42, so later kills meet a
        // group that was killed before.
        if (k % 10 == i) {
          EXPECT_TRUE(tree->Kill());
        }
      }
      EXPECT_TRUE(tree->Wait(Timeout()));
    });
  }
  // Joins the threads, so no Kill or Alive can meet a closed tree and fail.
  threads.clear();
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(tree->Close()); });
  threads.clear();
  auto exit = tree->Exited();
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)->signal, SIGKILL);
}

TEST(ProcessAliveTest, ProcessIds) {
  EXPECT_FALSE(Alive(0));
  EXPECT_FALSE(Alive(-1));
  EXPECT_TRUE(Alive(::getpid()));
  // Without root, signalling process 1 is refused with EPERM, which still counts as existing.
  EXPECT_TRUE(Alive(1));
  EXPECT_FALSE(Alive(1 << 23));  // beyond the largest pid

  auto tree = MustStart(Shell("exit 0"));
  ASSERT_TRUE(tree);
  const pid_t pid = tree->Pid();
  ASSERT_TRUE(tree->Wait(Timeout()));
  EXPECT_FALSE(Alive(pid));  // ended, not yet reaped
  ASSERT_TRUE(tree->Close());
  ASSERT_TRUE(Gone(pid));
  EXPECT_FALSE(Alive(pid));  // ended and reaped
}

// The script sets the group id before the user id, because after setuid it no longer has the right
// to change its group.
TEST(ProcessAliveTest, ProcessOfAnotherUserCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  // setpriv/su may be missing; python can drop privileges itself.
  // The system interpreter: a version manager's "python3" on the PATH may
  // take most of a second to start.
  auto tree = MustStart(Command{.path = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3",
                                .args = {"-c", "import os,time; os.setgid(65534); os.setuid(65534); time.sleep(300)"}});
  ASSERT_TRUE(tree);
  ASSERT_TRUE(RunsAs(tree->Pid(), 65534));  // the privileges are dropped
  EXPECT_TRUE(Alive(tree->Pid()));
  ASSERT_TRUE(tree->Kill());
  ASSERT_TRUE(tree->Wait(Timeout()));
}

}  // namespace
}  // namespace talveron::ports::process
