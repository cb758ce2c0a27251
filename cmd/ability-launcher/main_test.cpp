// Runs copies of the built ability-launcher placed in <T>/bin, with python3
// as the interpreter and a main.py of the test's making in <T>.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/ability-launcher/root.h"

namespace talveron::abilitylauncher {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The script of every test: prints its arguments, ABILITY_ROOT, and the
// process ids of itself and of two "sleep 300" it starts (the second in a
// session of its own); then, as MAIN_MODE says, exits 7 (the default),
// waits, or ends by SIGUSR1.
constexpr std::string_view kMainPy = R"(import os, signal, subprocess, sys, time
print(repr(sys.argv[1:]))
print(os.environ.get("ABILITY_ROOT", "<unset>"))
quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
a = subprocess.Popen(["sleep", "300"], **quiet)
b = subprocess.Popen(["sleep", "300"], start_new_session=True, **quiet)
print(os.getpid(), a.pid, b.pid, flush=True)
mode = os.environ.get("MAIN_MODE", "exit")
if mode == "wait":
    time.sleep(300)
if mode == "signal":
    os.kill(os.getpid(), signal.SIGUSR1)
sys.exit(7)
)";

// The launcher takes only an absolute path, so the interpreter is looked up here: /usr/bin/python3
// first, then the non-empty folders of PATH in their order. The bare name at the end is one the
// launcher refuses, so without a python3 the tests that need the script fail.
std::string Python() {
  if (access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) {
    if (!dir.empty() && access((dir + "/python3").c_str(), X_OK) == 0) return dir + "/python3";
  }
  return "python3";
}

// Signal 0 only checks that the process exists. A zombie still exists, so true means ended and
// reaped; a refusal for lack of rights (EPERM) counts as still there.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits up to 30 s for a process that is not a child of the test to end.
bool AwaitEnd(pid_t pid) {
  // waitpid works only on children, so a pidfd is polled instead: it becomes readable when the
  // process ends, reaped or not. ESRCH means that the process is gone already.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, 30000);
  ::close(fd);
  return ready == 1;
}

// One run of a launcher: its standard output and error through pipes.
class LauncherRun {
 public:
  // When a pipe cannot be made or the spawn fails, pid_ stays or becomes -1, which a test can
  // check through pid().
  LauncherRun(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2], err[2];
    // O_CLOEXEC keeps the original pipe ends out of the launcher; the copies that dup2 makes at 1
    // and 2 do not carry the flag and survive the exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // The pointers lead into words and env, so neither may change or go away before posix_spawn
    // returns.
    for (auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The test's own write ends are closed by now, so a read meets end of file once the last
    // process holding a copy of them has ended.
    out_ = out[0];
    err_ = err[0];
  }
  ~LauncherRun() {
    // A test that stops at a failed ASSERT leaves its launcher running. While status_ is negative
    // the child has not been reaped, so pid_ still names it and cannot have passed to another
    // process.
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  pid_t pid() const { return pid_; }

  // Reads standard output until it holds n lines.
  std::vector<std::string> Lines(size_t n) {
    // Stops at n newlines instead of at end of file, because a script in the "wait" mode keeps the
    // pipe open. If the output ends early, fewer than n lines come back, so callers check the size
    // first.
    while (static_cast<size_t>(std::count(stdout_.begin(), stdout_.end(), '\n')) < n) {
      if (!ReadSome(out_, &stdout_)) break;
    }
    std::vector<std::string> lines;
    std::stringstream in(stdout_);
    for (std::string line; lines.size() < n && std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Waits for the end; the raw wait status.
  int Wait() {
    // A child can be reaped only once, so the status is kept and later calls, the destructor's
    // included, return it.
    if (status_ < 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
    }
    return status_;
  }
  // A launcher that died by a signal gives a negative number, -9 for SIGKILL. That stays apart
  // from 128 + N, which the launcher returns as an ordinary exit status when the script died by
  // signal N.
  int ExitCode() {
    int status = Wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  // Reads to end of file, so it returns only when no process holds the write end any more. The two
  // sleeps of the script have /dev/null instead and do not delay it.
  std::string Stdout() {
    while (ReadSome(out_, &stdout_)) {
    }
    return stdout_;
  }
  std::string Stderr() {
    while (ReadSome(err_, &stderr_)) {
    }
    return stderr_;
  }

 private:
  // One read, appended to what is there already; a piece may end in the middle of a line. False
  // means end of file or an error, and both end the callers' loops.
  static bool ReadSome(int fd, std::string* into) {
    char buf[4096];
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    into->append(buf, static_cast<size_t>(n));
    return true;
  }

  // -1 stands for not started, not open and, in status_, not yet waited for; a raw wait status is
  // not negative here.
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  int status_ = -1;
  std::string stdout_, stderr_;
};

class AbilityLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ability-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The launcher reads its own path resolved, so the root it sees is the
    // resolved folder.
    root_ = fs::canonical(pattern);
    fs::create_directories(root_ / "bin");
    launcher_ = (root_ / "bin" / "ability-launcher").string();
    // A copy and not a link: /proc/self/exe leads to a link's target, which would put the root
    // beside the build's own binary instead of in this folder.
    fs::copy_file(ABILITY_LAUNCHER_BIN, launcher_);
    python_ = Python();
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed clean-up cannot fail the test.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void WriteMain() { std::ofstream(root_ / "main.py") << kMainPy; }

  // The launcher's whole environment. Nothing is inherited from the test, so an ABILITY_ROOT that
  // the script prints can only come from the launcher.
  std::vector<std::string> Env(const std::string& extra = "") const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TALVERON_ABILITY_PYTHON=" + python_};
    if (!extra.empty()) env.push_back(extra);
    return env;
  }

  fs::path root_;
  std::string launcher_;
  std::string python_;
};

TEST_F(AbilityLauncherTest, RunsMainWithItsArgumentsAndEndsItsTree) {
  WriteMain();
  // An empty word, a space, a quote and a backslash would each be changed if the arguments went
  // through a shell or were joined and split again.
  LauncherRun run(launcher_, {"", "a b", "q\"x", "back\\"}, Env());
  ASSERT_GT(run.pid(), 0);
  const std::vector<std::string> lines = run.Lines(3);
  ASSERT_EQ(lines.size(), 3u) << run.Stderr();
  EXPECT_EQ(lines[0], R"(['', 'a b', 'q"x', 'back\\'])");
  EXPECT_EQ(lines[1], root_.string());
  std::istringstream pids(lines[2]);
  pid_t script = 0, same_group = 0, own_session = 0;
  pids >> script >> same_group >> own_session;
  EXPECT_EQ(run.ExitCode(), 7);
  EXPECT_EQ(run.Stderr(), "");
  // No polling is needed: the launcher kills and reaps the tree before it exits, and ExitCode has
  // waited for that exit. The second sleep is outside the script's process group, so only the
  // search for processes handed to the launcher finds it.
  EXPECT_TRUE(Gone(same_group));
  EXPECT_TRUE(Gone(own_session));
  EXPECT_TRUE(Gone(script));
}

TEST_F(AbilityLauncherTest, RefusesWhatItCannotRun) {
  const std::string not_executable = (root_ / "python-0644").string();
  std::ofstream(not_executable) << "#!/bin/sh\n";
  // Without an execute bit the file still passes the launcher's check for a regular file. Only
  // execv fails, and its errno, 13 (EACCES), comes back over the report pipe.
  fs::permissions(not_executable, fs::perms(0644));
  struct Case {
    std::string name;
    bool main_py;
    std::vector<std::string> env;
    std::string says;
  } cases[] = {
      {"no main.py", false, {"PATH=/usr/bin:/bin"}, "Missing Ability main.py\n"},
      {"no main.py, python set", false, Env(), "Missing Ability main.py\n"},
      {"variable unset", true, {"PATH=/usr/bin:/bin"}, "TALVERON_ABILITY_PYTHON must select the bundled Python\n"},
      {"relative",
       true,
       {"TALVERON_ABILITY_PYTHON=python3"},
       "TALVERON_ABILITY_PYTHON must be an absolute executable path\n"},
      {"empty", true, {"TALVERON_ABILITY_PYTHON="}, "TALVERON_ABILITY_PYTHON must be an absolute executable path\n"},
      {"folder",
       true,
       {"TALVERON_ABILITY_PYTHON=" + root_.string()},
       "TALVERON_ABILITY_PYTHON must be an absolute executable path\n"},
      {"missing",
       true,
       {"TALVERON_ABILITY_PYTHON=" + (root_ / "none").string()},
       "TALVERON_ABILITY_PYTHON must be an absolute executable path\n"},
      {"not executable", true, {"TALVERON_ABILITY_PYTHON=" + not_executable}, "Start Ability Python failed: 13\n"},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    // The case before may have left a main.py behind.
    fs::remove(root_ / "main.py", ignored);
    if (c.main_py) WriteMain();
    LauncherRun run(launcher_, {}, c.env);
    EXPECT_EQ(run.ExitCode(), 1) << c.name;
    EXPECT_EQ(run.Stderr(), c.says) << c.name;
    EXPECT_EQ(run.Stdout(), "") << c.name;
  }
  // A folder called main.py is no script either.
  fs::remove(root_ / "main.py");
  // stat succeeds on a folder, so this reaches the check for a regular file and not the one for
  // ENOENT.
  fs::create_directory(root_ / "main.py");
  LauncherRun folder(launcher_, {}, Env());
  EXPECT_EQ(folder.ExitCode(), 1);
  EXPECT_EQ(folder.Stderr(), "Missing Ability main.py\n");
}

TEST_F(AbilityLauncherTest, LinksToTheScriptCountAndSignalsBecomeStatuses) {
  std::ofstream(root_ / "real.py") << kMainPy;
  fs::create_symlink(root_ / "real.py", root_ / "main.py");
  LauncherRun run(launcher_, {}, Env("MAIN_MODE=signal"));
  const auto lines = run.Lines(3);
  ASSERT_EQ(lines.size(), 3u) << run.Stderr();
  EXPECT_EQ(lines[0], "[]");
  // SIGUSR1 is 10 on x86 and Arm Linux, which makes 138. The value is positive because the
  // launcher itself exits normally.
  EXPECT_EQ(run.ExitCode(), 128 + SIGUSR1);
}

TEST_F(AbilityLauncherTest, TerminatingTheLauncherEndsTheTree) {
  WriteMain();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    LauncherRun run(launcher_, {}, Env("MAIN_MODE=wait"));
    const auto lines = run.Lines(3);
    // Three lines prove that the script runs, and the launcher blocks its signals before it forks.
    // The signal sent below is therefore taken by sigwaitinfo and cannot end the launcher before
    // it has cleaned up.
    ASSERT_EQ(lines.size(), 3u) << run.Stderr();
    std::istringstream pids(lines[2]);
    pid_t script = 0, same_group = 0, own_session = 0;
    pids >> script >> same_group >> own_session;
    ASSERT_EQ(::kill(run.pid(), sig), 0);
    const int status = run.Wait();
    // The launcher raises the signal again with its default action, so its parent is told of a
    // death by signal and not of an exit with 128 + sig.
    ASSERT_TRUE(WIFSIGNALED(status)) << sig;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(Gone(script)) << sig;
    EXPECT_TRUE(Gone(same_group)) << sig;
    EXPECT_TRUE(Gone(own_session)) << sig;
  }
}

// Best effort, as the README says: a launcher killed outright takes only
// the script with it.
TEST_F(AbilityLauncherTest, AKilledLauncherTakesTheScriptAlong) {
  WriteMain();
  LauncherRun run(launcher_, {}, Env("MAIN_MODE=wait"));
  const auto lines = run.Lines(3);
  ASSERT_EQ(lines.size(), 3u) << run.Stderr();
  std::istringstream pids(lines[2]);
  pid_t script = 0, same_group = 0, own_session = 0;
  pids >> script >> same_group >> own_session;
  ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
  EXPECT_EQ(run.ExitCode(), -SIGKILL);
  // The script passes to another parent, which may reap it late. Gone would still find the zombie,
  // so the end itself is awaited. The sleeps outlive the launcher and are killed by hand.
  EXPECT_TRUE(AwaitEnd(script));
  ::kill(same_group, SIGKILL);
  ::kill(own_session, SIGKILL);
}

TEST(AbilityRootTest, TheParentOfTheLaunchersFolder) {
  EXPECT_EQ(AbilityRoot("/opt/abilities/arm/bin/ability-launcher"), "/opt/abilities/arm");
  // Cutting "/bin" leaves nothing before the slash, which stands for "/" and not for an empty
  // path.
  EXPECT_EQ(AbilityRoot("/bin/ability-launcher"), "/");
  EXPECT_EQ(AbilityRoot("/a//bin//ability-launcher"), "/a");
  EXPECT_EQ(JoinPath("/", "main.py"), "/main.py");
  EXPECT_EQ(JoinPath("/opt/x", "main.py"), "/opt/x/main.py");
}

}  // namespace
}  // namespace talveron::abilitylauncher
