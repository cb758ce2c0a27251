#include "internal/ports/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "internal/ports/platform/platform.h"
#include "pkg/core/env.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::ports::process {

const core::Error ErrTreeClosed = core::Error::New("process tree is closed");

namespace {

using platform::SysError;

// The names Go and most tools use for the signals that end a process.
std::string SignalName(int sig) {
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(kNames.size())) return kNames[sig];
  return fmt::format("signal {}", sig);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string ExitState::String() const {
  if (signal != 0) return "signal: " + SignalName(signal);
  return fmt::format("exit status {}", code);
}

std::optional<core::Error> ExitState::AsError() const {
  if (Success()) return std::nullopt;
  return core::Error::New(String()).WithData(*this);
}

// ---------------------------------------------------------------------------
// Reaping.
//
// One thread in the program collects the exits of every started leader. It
// waits on pidfds (or, where the kernel has none, looks every 20 ms), takes
// the exit result without reaping (WNOWAIT) and reaps the leader only once
// its tree is closed, so an open tree's group id stays reserved.

struct Tree::Child {
  pid_t pid = 0;
  // Taken after the reaper's lock, never before it.
  core::Mutex mu;
  std::condition_variable_any cv;
  int pidfd GUARDED_BY(mu) = -1;         // -1: the reaper looks by polling
  bool exited GUARDED_BY(mu) = false;    // exit result collected
  bool released GUARDED_BY(mu) = false;  // tree closed: reap as soon as exited
  bool reaped GUARDED_BY(mu) = false;
  std::optional<core::Result<ExitState>> result GUARDED_BY(mu);
};

namespace {

class Reaper {
 public:
  static std::shared_ptr<Reaper> Get() {
    static std::shared_ptr<Reaper> instance = std::make_shared<Reaper>();
    return instance;
  }

  Reaper() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }

  ~Reaper() {
    thread_.request_stop();
    Wake();
    thread_.join();
    for (auto& c : children_) CloseFd(c->pidfd);
    CloseFd(wake_fd_);
  }

  void Add(std::shared_ptr<Tree::Child> child) EXCLUDES(mu_) {
    {
      core::MutexLock lock(mu_);
      children_.push_back(std::move(child));
    }
    Wake();
  }

  // The tree of child is closed: reap it now if it has ended, else as soon as
  // it ends.
  void Release(const std::shared_ptr<Tree::Child>& child) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    core::MutexLock child_lock(child->mu);
    child->released = true;
    if (child->exited && !child->reaped) ReapLocked(*child);
  }

 private:
  void Wake() {
    if (wake_fd_ < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  // Both locks held. The leader has exited (its result was collected), so
  // waitpid returns at once.
  void ReapLocked(Tree::Child& child) REQUIRES(mu_, child.mu) {
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.reaped = true;
    std::erase_if(children_, [&](const auto& c) { return c.get() == &child; });
  }

  void Collect(const std::shared_ptr<Tree::Child>& child) EXCLUDES(mu_) {
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOHANG | WNOWAIT);
    int err = errno;
    if (r == 0 && info.si_pid == 0) return;  // still running
    if (r < 0 && err == EINTR) return;
    core::MutexLock lock(mu_);
    core::MutexLock child_lock(child->mu);
    if (child->exited) return;
    if (r < 0) {
      // Not our child any more (reaped elsewhere, or SIGCHLD ignored).
      child->result = core::Fail(SysError("wait", err));
      child->reaped = true;
      std::erase_if(children_, [&](const auto& c) { return c == child; });
    } else {
      ExitState state;
      if (info.si_code == CLD_EXITED) {
        state.code = info.si_status;
      } else {
        state.signal = info.si_status;
      }
      child->result = state;
    }
    child->exited = true;
    CloseFd(child->pidfd);
    if (child->released && !child->reaped) ReapLocked(*child);
    child->cv.notify_all();
  }

  void Run(std::stop_token st) EXCLUDES(mu_) {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Tree::Child>> watched;
    while (!st.stop_requested()) {
      fds.clear();
      watched.clear();
      fds.push_back({wake_fd_, POLLIN, 0});
      bool polling = wake_fd_ < 0;
      {
        core::MutexLock lock(mu_);
        for (const auto& c : children_) {
          core::MutexLock child_lock(c->mu);
          if (c->exited) continue;
          if (c->pidfd < 0) polling = true;
          fds.push_back({c->pidfd, POLLIN, 0});  // a negative fd is skipped by poll
          watched.push_back(c);
        }
      }
      int n = ::poll(fds.data(), fds.size(), polling ? 20 : -1);
      if (n < 0 && errno != EINTR) {
        // Cannot happen with valid descriptors; do not spin if it does.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &v, sizeof v);
      }
      for (size_t i = 0; i < watched.size(); ++i) {
        if (fds[i + 1].fd < 0 || fds[i + 1].revents != 0) Collect(watched[i]);
      }
    }
  }

  core::Mutex mu_;                                                      // taken before any child's lock
  std::vector<std::shared_ptr<Tree::Child>> children_ GUARDED_BY(mu_);  // not yet reaped
  int wake_fd_ = -1;
  std::jthread thread_;
};

bool HasSlash(std::string_view s) { return s.find('/') != std::string_view::npos; }

}  // namespace

// ---------------------------------------------------------------------------

// Relative PATH entries are skipped, so a program is never picked up from
// whatever the current folder is.
core::Result<std::string> LookPath(const std::string& name) {
  std::string path = core::env::Get("PATH");
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string_view dir(path.data() + i, j - i);
    i = j + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + name;
    std::error_code ec;
    auto st = std::filesystem::status(candidate, ec);
    if (!ec && platform::Runnable(st)) return candidate;
  }
  return core::Fail(core::Error::New(fmt::format("exec: {}: executable file not found in $PATH", core::Quote(name))));
}

Tree::Tree(pid_t pid, std::shared_ptr<Child> child, std::shared_ptr<void> reaper)
    : pid_(pid), child_(std::move(child)), reaper_(std::move(reaper)) {}

Tree::~Tree() { (void)Close(); }  // Close never fails

core::Status Tree::Kill() {
  core::MutexLock lock(mu_);
  if (!open_) return core::Fail(ErrTreeClosed);
  // The leader is not reaped while the tree is open, so the group id still
  // names this group even when every process of it has ended.
  if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) return core::Fail(SysError("kill", errno));
  return core::Ok();
}

namespace {

// Any process of group pgid that has not ended.
core::Result<bool> GroupRunning(pid_t pgid) {
  if (::kill(-pgid, 0) != 0) {
    if (errno == ESRCH) return false;
    if (errno != EPERM) return core::Fail(SysError("kill", errno));
  }
  // The common case: the leader itself still runs.
  if (auto st = platform::ReadProcStat(pgid); st && st->pgrp == pgid && !platform::Ended(st->state)) return true;
  DIR* proc = ::opendir("/proc");
  if (!proc) return core::Fail(SysError("open /proc", errno));
  bool running = false;
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = 0;
    const char* name = e->d_name;
    auto [end, ec] = std::from_chars(name, name + std::char_traits<char>::length(name), pid);
    if (ec != std::errc() || *end != '\0' || pid <= 0) continue;
    auto st = platform::ReadProcStat(pid);
    if (st && st->pgrp == pgid && !platform::Ended(st->state)) {
      running = true;
      break;
    }
  }
  ::closedir(proc);
  return running;
}

}  // namespace

core::Result<bool> Tree::Alive() {
  core::MutexLock lock(mu_);
  if (!open_) return core::Fail(ErrTreeClosed);
  return GroupRunning(pid_);
}

core::Status Tree::Close() {
  std::shared_ptr<Child> child;
  {
    core::MutexLock lock(mu_);
    if (!open_) return core::Ok();
    open_ = false;
    child = child_;
  }
  static_cast<Reaper*>(reaper_.get())->Release(child);
  return core::Ok();
}

core::Result<ExitState> Tree::Wait(const core::Context& ctx) const {
  core::MutexLock lock(child_->mu);
  child_->cv.wait(lock, ctx.StopToken(), [&]() REQUIRES(child_->mu) { return child_->exited; });
  if (child_->exited) return *child_->result;
  if (auto err = ctx.Err()) return core::Fail(*err);
  return core::Fail(core::ErrCanceled);
}

std::optional<core::Result<ExitState>> Tree::Exited() const {
  core::MutexLock lock(child_->mu);
  if (!child_->exited) return std::nullopt;
  return *child_->result;
}

core::Result<std::shared_ptr<Tree>> Start(const Command& cmd) {
  if (cmd.path.empty()) return core::Fail("exec: no command");
  std::string program = cmd.path;
  if (!HasSlash(program)) {
    auto found = LookPath(program);
    if (!found) return core::Fail(found.error());
    program = *found;
  }
  if (!cmd.dir.empty()) {
    struct stat st{};
    if (::stat(cmd.dir.c_str(), &st) != 0) return core::Fail(SysError("chdir " + cmd.dir, errno));
    if (!S_ISDIR(st.st_mode)) return core::Fail(SysError("chdir " + cmd.dir, ENOTDIR));
  }

  std::vector<std::string> env;
  if (cmd.env) {
    env = *cmd.env;
  } else {
    for (const auto& [k, v] : core::env::Snapshot()) env.push_back(k + "=" + v);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The child's standard streams, first copied above 2 so that the three
  // dup2 calls in the child cannot overwrite one another's source.
  int devnull = -1;
  std::array<int, 3> copies = {-1, -1, -1};
  auto cleanup = [&] {
    for (int& fd : copies) CloseFd(fd);
    CloseFd(devnull);
  };
  const std::array<int, 3> wanted = {cmd.stdin_fd, cmd.stdout_fd, cmd.stderr_fd};
  static constexpr std::array<const char*, 3> kStreamNames = {"stdin", "stdout", "stderr"};
  for (int i = 0; i < 3; ++i) {
    int src = wanted[i];
    if (src < 0) {
      if (devnull < 0) {
        devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devnull < 0) {
          int err = errno;
          cleanup();
          return core::Fail(SysError("open /dev/null", err));
        }
      }
      src = devnull;
    }
    copies[i] = ::fcntl(src, F_DUPFD_CLOEXEC, 3);
    if (copies[i] < 0) {
      int err = errno;
      cleanup();
      return core::Fail(SysError(fmt::format("start {}: {}", cmd.path, kStreamNames[i]), err));
    }
  }

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  // A new process group, made by the child before it runs the program.
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  // Programs expect these at their defaults even when this process ignores
  // them (servers ignore SIGPIPE).
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&actions, copies[i], i);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = 0;
  int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  cleanup();
  // A failed spawn has already reaped its child.
  if (err != 0) return core::Fail(SysError("start " + cmd.path, err));

  auto child = std::make_shared<Tree::Child>();
  child->pid = pid;
  {
    core::MutexLock lock(child->mu);  // nobody else sees the child yet; taken for the analysis
    child->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
  // Without a pidfd (old kernel, no descriptor left) the reaper looks for
  // the exit by polling instead.
  auto reaper = Reaper::Get();
  reaper->Add(child);
  return std::shared_ptr<Tree>(new Tree(pid, std::move(child), std::move(reaper)));
}

bool Alive(pid_t pid) {
  if (pid <= 0) return false;
  auto exists = [pid] { return ::kill(pid, 0) == 0 || errno == EPERM; };
  if (!exists()) return false;
  auto st = platform::ReadProcStat(pid);
  if (st) return !platform::Ended(st->state);
  // /proc may hide processes of other users; the signal test decides then.
  return exists();
}

}  // namespace talveron::ports::process
