#include "pkg/mcp/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "pkg/core/env.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::mcp {

namespace {

core::Error SysError(std::string_view what, int err) {
  return core::Error::New(fmt::format("{}: {}", what, std::strerror(err)));
}

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it names a path, else the first
// executable file of that name in an absolute PATH entry.
core::Result<std::string> ResolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  std::string path = core::env::Get("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + program;
      if (IsExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return core::Fail(fmt::format("在 PATH 中找不到程序 {}", core::Quote(program)));
}

struct Pipe {
  core::UniqueFd read;
  core::UniqueFd write;
};

core::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::Fail(SysError("创建管道失败", errno));
  return Pipe{core::UniqueFd(fds[0]), core::UniqueFd(fds[1])};
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGKILL) return "signal: killed";
    const char* name = ::strsignal(sig);
    return fmt::format("signal: {}", name ? name : std::to_string(sig));
  }
  return "exit status unknown";
}

// Waits until pid has exited, without reaping it, for at most grace. True
// when it has exited.
bool WaitExited(pid_t pid, core::Duration grace) {
  auto exited = [pid] {
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    // An error (the child is not ours to wait for) counts as ended.
    return r != 0 || info.si_pid != 0;
  };
  if (exited()) return true;
  if (grace <= core::Duration::zero()) return false;
  auto deadline = std::chrono::steady_clock::now() + grace;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    core::UniqueFd guard(pidfd);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return exited();
      pollfd p{pidfd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) break;
    }
  }
  // No process descriptors on this kernel: look every 10 ms.
  while (std::chrono::steady_clock::now() < deadline) {
    if (exited()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exited();
}

}  // namespace

core::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ChildSpec& child_def, ChildPipes& pipes) {
  auto path = ResolveProgram(child_def.program);
  if (!path) return core::Fail(path.error());

  auto in = MakePipe();
  if (!in) return core::Fail(in.error());
  auto out = MakePipe();
  if (!out) return core::Fail(out.error());
  Pipe err;
  if (child_def.pipe_stderr) {
    auto e = MakePipe();
    if (!e) return core::Fail(e.error());
    err = std::move(*e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in->read.Get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out->write.Get(), STDOUT_FILENO);
  if (child_def.pipe_stderr) posix_spawn_file_actions_adddup2(&actions, err.write.Get(), STDERR_FILENO);
  // No other descriptor of this process reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new process group led by the child; default signal handling and an
  // empty signal mask whatever this process uses (SIGPIPE in particular).
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(child_def.program.c_str()));
  for (const std::string& a : child_def.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : child_def.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return core::Fail(SysError(fmt::format("启动程序 {} 失败", core::Quote(child_def.program)), rc));

  auto child = std::unique_ptr<ChildProcess>(new ChildProcess(pid));
  pipes.stdin_fd = std::move(in->write);
  pipes.stdout_fd = std::move(out->read);
  if (child_def.pipe_stderr) pipes.stderr_fd = std::move(err.read);
  return child;
}

ChildProcess::~ChildProcess() { End(core::Duration::zero()); }

bool ChildProcess::Exited() const {
  siginfo_t info{};
  int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  return r != 0 || info.si_pid != 0;
}

std::string ChildProcess::End(core::Duration grace) {
  core::MutexLock lock(mu_);
  if (ended_) return exit_text_;
  WaitExited(pid_, grace);
  // The child may have exited and left processes of its group behind; the
  // unreaped child keeps the group id reserved until this kill is done.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  exit_text_ = r == pid_ ? ExitText(status) : "exit status unknown";
  ended_ = true;
  return exit_text_;
}

}  // namespace talveron::mcp
