#include "internal/ports/stop/stop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/ports/process/process.h"

namespace talveron::ports::stop {
namespace {

using namespace std::chrono_literals;
using process::Command;
using process::Tree;

constexpr auto kPatience = 20s;  // generous bound for things that should take milliseconds
// How long a request tries a target that will never have an event (the
// product's 2 s only make these tests slower).
constexpr core::Duration kShortPatience = 200ms;

core::Context Timeout(core::Duration d = kPatience) {
  static std::vector<core::CancelFunc> keep;
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), d);
  keep.push_back(cancel);
  return ctx;
}

// The system's Python when there is one (starts fastest), else the one on PATH.
std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

bool IsIdentity(const std::string& s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// The listener program, started with its standard output on a pipe.
struct Listener {
  std::shared_ptr<Tree> tree;
  int out = -1;
  pid_t pid = 0;
  std::string identity;

  ~Listener() {
    // Clean-up: the listener may have ended already, which is no failure.
    if (tree) {
      (void)tree->Kill();
      (void)tree->Wait(Timeout());
    }
    if (out >= 0) ::close(out);
  }

  // One line of output, or "" when none came in time.
  std::string ReadLine(
      std::chrono::milliseconds wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char c;
      if (::read(out, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return "";
  }
};

// Starts the listener; with wait_ready, reads its "<pid> <identity>" line.
std::unique_ptr<Listener> StartListener(int delay_ms = 0, bool wait_ready = true) {
  auto l = std::make_unique<Listener>();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  Command cmd{.path = TALVERON_STOP_LISTENER};
  if (delay_ms > 0) cmd.args.push_back(std::to_string(delay_ms));
  cmd.stdout_fd = fds[1];
  auto tree = process::Start(cmd);
  ::close(fds[1]);
  l->out = fds[0];
  if (!tree) {
    ADD_FAILURE() << tree.error().Message();
    return nullptr;
  }
  l->tree = *tree;
  l->pid = l->tree->Pid();
  if (wait_ready) {
    std::istringstream line(l->ReadLine());
    line >> l->pid >> l->identity;
    EXPECT_EQ(l->pid, l->tree->Pid());
    EXPECT_TRUE(IsIdentity(l->identity)) << l->identity;
  }
  return l;
}

// Runs a short program to its end and returns its exit.
process::ExitState Run(Command cmd) {
  auto tree = process::Start(cmd);
  if (!tree) {
    ADD_FAILURE() << tree.error().Message();
    return {};
  }
  auto exit = (*tree)->Wait(Timeout());
  EXPECT_TRUE(exit);
  return exit ? *exit : process::ExitState{};
}

bool IsPoll(long call) {
#ifdef SYS_poll
  if (call == SYS_poll) return true;
#endif
  return call == SYS_ppoll;
}

// Whether a thread of process pid waits in poll(2), as the listener's
// watcher does between requests; looks again until the patience runs out.
bool WaitsInPoll(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream in(task.path() / "syscall");
      long call = -1;
      if (in >> call && IsPoll(call)) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Runs a Python script to its end and returns its exit.
process::ExitState RunPython(const std::string& script) {
  return Run(Command{.path = Python(), .args = {"-c", script}});
}

// The two-line script of the design note, as a separate process.
process::ExitState SetFromPython(pid_t pid, const std::string& identity, const std::string& prefix = "") {
  std::string script = "import os, socket\n" + prefix +
                       "socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b'1', '\\0" + EventName(pid, identity) +
                       "')\n";
  return Run(Command{.path = Python(), .args = {"-c", script}});
}

TEST(StopIdentityTest, InvalidAndMissingProcesses) {
  for (pid_t pid : {0, -1, -4242}) {
    auto id = Identity(pid);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Message(), "invalid process id");
    EXPECT_TRUE(core::Is(id.error(), ErrInvalidProcessID));
  }
  auto missing = Identity(1 << 23);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open /proc/8388608/stat: No such file or directory");
}

TEST(StopIdentityTest, FormatStabilityAndDifference) {
  auto self = Identity(::getpid());
  ASSERT_TRUE(self) << self.error().Message();
  EXPECT_TRUE(IsIdentity(*self)) << *self;
  auto again = Identity(::getpid());
  ASSERT_TRUE(again);
  EXPECT_EQ(*self, *again);
  auto init = Identity(1);
  ASSERT_TRUE(init);
  EXPECT_NE(*self, *init);

  EXPECT_EQ(EventName(4242, "00000000000a1b2c"), "Ostrevane.Talveron.Stop.4242.00000000000a1b2c");
}

TEST(StopNotifyContextTest, OneListenerPerProcessAndIdempotentStop) {
  auto first = NotifyContext(core::Context::Background());
  ASSERT_TRUE(first) << first.error().Message();
  auto second = NotifyContext(core::Context::Background());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("Address already in use"), std::string::npos) << second.error().Message();

  auto [ctx, stop] = *first;
  EXPECT_FALSE(ctx.Done());
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([&stop] { stop(); });
  }
  stop();
  EXPECT_TRUE(ctx.Done());
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->Message(), "context canceled");

  // After the stop the signals are back at their defaults and a new listener
  // can be made.
  struct sigaction sa{};
  ::sigaction(SIGTERM, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
  auto third = NotifyContext(core::Context::Background());
  ASSERT_TRUE(third) << third.error().Message();
  third->stop();
}

TEST(StopNotifyContextTest, EventIsGoneAfterStop) {
  auto n = NotifyContext(core::Context::Background());
  ASSERT_TRUE(n);
  n->stop();
  auto id = Identity(::getpid());
  ASSERT_TRUE(id);
  auto req = Request(::getpid(), *id, kShortPatience);
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().Message(), "graceful stop endpoint unavailable: Connection refused");
}

TEST(StopNotifyContextTest, ParentCancellationEndsContext) {
  auto [parent, cancel] = core::Context::WithCancel(core::Context::Background());
  auto n = NotifyContext(parent);
  ASSERT_TRUE(n);
  cancel();
  EXPECT_TRUE(n->ctx.Done());
  n->stop();
  EXPECT_EQ(n->ctx.Err()->Message(), "context canceled");
}

TEST(StopNotifyContextTest, InterruptSignalsAreCaughtUntilStop) {
  auto n = NotifyContext(core::Context::Background());
  ASSERT_TRUE(n);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  n->ctx.Wait();  // the watcher turns the signal into the cancellation
  EXPECT_EQ(n->ctx.Err()->Message(), "context canceled");
  // Still caught after the context ended: the process survives these.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  n->stop();
  struct sigaction sa{};
  ::sigaction(SIGINT, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

TEST(StopNotifyContextTest, SetFromAnotherProcessExitsZero) {
  auto l = StartListener();
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->tree->Alive().value());
  EXPECT_TRUE(SetFromPython(l->pid, l->identity).Success());
  auto exit = l->tree->Wait(Timeout());
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_TRUE(exit->Success()) << exit->String();
  EXPECT_EQ(l->ReadLine(), "context canceled");
}

TEST(StopNotifyContextTest, InterruptSignalFromOutsideExitsZero) {
  auto l = StartListener();
  ASSERT_TRUE(l);
  ASSERT_EQ(::kill(l->pid, SIGINT), 0);
  auto exit = l->tree->Wait(Timeout());
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String();
}

TEST(StopNotifyContextTest, RequestsFromOtherUsersAreDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  auto l = StartListener();
  ASSERT_TRUE(l);
  // The other user's request, sent by a script that ends once the listener
  // has read it: a datagram stays charged to its sender's queue until it is
  // received.
  const std::string other_user =
      "import fcntl, struct, sys, termios, time\n"
      "os.setgid(65534)\nos.setuid(65534)\n";
  const std::string received =
      "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
      "s.sendto(b'1', '\\0" +
      EventName(l->pid, l->identity) +
      "')\n"
      "give_up = time.monotonic() + 20\n"
      "while struct.unpack('i', fcntl.ioctl(s, termios.TIOCOUTQ, b'0000'))[0] > 0:\n"
      "    if time.monotonic() > give_up: sys.exit(3)\n"
      "    time.sleep(0.001)\n";
  EXPECT_TRUE(RunPython("import os, socket\n" + other_user + received).Success());
  // Read and dropped: the watcher went back to waiting for the next request
  // instead of ending the context.
  EXPECT_TRUE(WaitsInPoll(l->pid));
  EXPECT_FALSE(l->tree->Exited());
  ASSERT_TRUE(Request(l->pid, l->identity));
  auto exit = l->tree->Wait(Timeout());
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success());
}

TEST(StopRequestTest, StopsTheListener) {
  auto l = StartListener();
  ASSERT_TRUE(l);
  EXPECT_TRUE(Alive(l->pid, l->identity));
  ASSERT_TRUE(Request(l->pid, l->identity));
  auto exit = l->tree->Wait(Timeout());
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success());
  EXPECT_EQ(l->ReadLine(), "context canceled");
  EXPECT_FALSE(Alive(l->pid, l->identity));
}

TEST(StopRequestTest, RefusedWithoutMatchingIdentity) {
  auto l = StartListener();
  ASSERT_TRUE(l);
  auto empty = Request(l->pid, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "missing Windows process creation identity; refusing stop");

  std::string other = l->identity;
  other.back() = other.back() == '0' ? '1' : '0';
  auto changed = Request(l->pid, other);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "process identity changed; refusing stop");
  EXPECT_FALSE(Alive(l->pid, other));

  auto invalid = Request(0, l->identity);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "invalid process id");

  // Nothing reached the listener: it still listens and stops on a proper
  // request.
  EXPECT_FALSE(l->tree->Exited());
  ASSERT_TRUE(Request(l->pid, l->identity));
  auto exit = l->tree->Wait(Timeout());
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success());
}

TEST(StopRequestTest, ProcessWithoutEventFailsAfterRetries) {
  auto tree = process::Start(Command{.path = "sleep", .args = {"300"}});
  ASSERT_TRUE(tree);
  auto id = Identity((*tree)->Pid());
  ASSERT_TRUE(id);
  auto req = Request((*tree)->Pid(), *id, kShortPatience);
  ASSERT_FALSE(req);
  EXPECT_TRUE(req.error().Message().starts_with("graceful stop endpoint unavailable: ")) << req.error().Message();
  (void)(*tree)->Kill();  // clean-up; the test's checks are done
  (void)(*tree)->Wait(Timeout());
}

TEST(StopRequestTest, WaitsForALateListener) {
  auto l = StartListener(500, /*wait_ready=*/false);
  ASSERT_TRUE(l);
  auto id = Identity(l->pid);
  ASSERT_TRUE(id);
  ASSERT_TRUE(Request(l->pid, *id));
  auto exit = l->tree->Wait(Timeout());
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success());
}

TEST(StopAliveTest, RecordedProcesses) {
  auto self = Identity(::getpid());
  ASSERT_TRUE(self);
  EXPECT_TRUE(Alive(::getpid(), *self));
  EXPECT_TRUE(Alive(::getpid(), ""));
  EXPECT_FALSE(Alive(::getpid(), "0000000000000000"));
  EXPECT_FALSE(Alive(0, ""));
  EXPECT_FALSE(Alive(1 << 23, *self));
}

}  // namespace
}  // namespace talveron::ports::stop
