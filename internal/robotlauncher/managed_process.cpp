/*
 * Starts a child process with its output going to a log and hands its exit result to whoever asks
 * for it. A thread per object blocks in the tree's Wait; Deliver then stores the result under mu_,
 * wakes the callers blocked on arrived_ and runs the registered listeners with the lock released.
 * The result stays in exit_ after it is handed out, and taken_ decides whether TakeExit and
 * TryTakeExit may still return it. Terminate and RequestGracefulStop build on WaitExit, which
 * disregards taken_, while WaitFirstExit turns listeners into the cancelling of a context and then
 * looks for the result with TryTakeExit.
 */
#include "internal/robotlauncher/managed_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "internal/ports/stop/stop.h"
#include "pkg/core/files.h"
#include "pkg/core/mutex.h"

namespace talveron::robotlauncher {

namespace {
namespace managed_process_detail {

constexpr core::Duration kTreePollInterval = std::chrono::milliseconds(10);
constexpr unsigned kLogFolderMode = 0750;
constexpr unsigned kLogFileMode = 0640;

// Err() can be empty; ErrCanceled then stands in, so that callers have an error to return in
// either case.
core::Error ContextError(const core::Context& ctx) {
  auto err = ctx.Err();
  return err ? *err : core::ErrCanceled;
}

// Opens the log for appending, creating its folder and the file.
core::Result<int> OpenLog(const std::string& log_path) {
  const std::filesystem::path folder = std::filesystem::path(log_path).parent_path();
  // A bare file name such as "child.log" has an empty parent, and there is no folder to make.
  if (!folder.empty()) {
    if (auto made = core::MkdirAll(folder, kLogFolderMode); !made) return core::Fail(made.error());
  }
  // O_APPEND keeps what earlier runs wrote. O_CLOEXEC keeps this descriptor itself from leaking
  // into programs started elsewhere in the launcher.
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return core::Fail(fmt::format("open {}: {}", log_path, core::ErrnoText(errno)));
  // The mode holds whatever the umask says.
  if (::fchmod(fd, kLogFileMode) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return core::Fail(fmt::format("chmod {}: {}", log_path, core::ErrnoText(err)));
  }
  return fd;
}

}  // namespace managed_process_detail
}  // namespace

core::Error UnexpectedExit(std::string_view name, const ExitResult& exit) {
  // Exit status 0 carries no error to wrap, so a fixed text takes its place.
  const core::Error cause = exit ? *exit : core::Error::New(std::string(kExitedWhileRunning));
  return core::Error::Wrap(fmt::format("{} 意外退出", name), cause);
}

ManagedProcess::ManagedProcess(std::string name, ports::process::Command command,
                               std::shared_ptr<ports::process::Tree> tree, std::string identity)
    : name_(std::move(name)), command_(std::move(command)), tree_(std::move(tree)), identity_(std::move(identity)) {
  // Both members must be set before the thread starts, since Wait reads waiter_ctx_ without taking
  // mu_.
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  waiter_ctx_ = ctx;
  stop_waiter_ = cancel;
  waiter_ = std::thread([this] { Wait(); });
}

// Cancelling makes the tree's Wait return, and the join must come before Close and before the
// members go, because the thread uses tree_ and mu_. An exit listener must not destroy the object
// on the waiter thread: a thread cannot join itself.
ManagedProcess::~ManagedProcess() {
  stop_waiter_();
  if (waiter_.joinable()) waiter_.join();
  (void)tree_->Close();  // forgetting the group cannot fail in a way anyone could act on
}

void ManagedProcess::Wait() {
  auto exit = tree_->Wait(waiter_ctx_);
  if (!exit) {
    if (waiter_ctx_.Done()) return;  // the process object goes away
    // A failure to collect the exit is delivered like an exit; otherwise callers waiting without a
    // deadline would never wake.
    Deliver(exit.error());
    return;
  }
  Deliver(exit->AsError());
}

// Storing the result and copying the listeners happen under one lock, so a listener is either in
// this copy or finds exit_ set in OnExit, never both. They run unlocked because they may call back
// into methods that take mu_. The shared pointers keep a function alive even when its handle is
// dropped meanwhile.
void ManagedProcess::Deliver(ExitResult exit) {
  std::vector<std::shared_ptr<std::function<void()>>> listeners;
  {
    core::MutexLock lock(mu_);
    exit_ = std::move(exit);
    for (const auto& [id, fn] : listeners_) listeners.push_back(fn);
  }
  arrived_.NotifyAll();
  for (const auto& fn : listeners) (*fn)();
}

core::Result<ExitResult> ManagedProcess::TakeExit(const core::Context& ctx) {
  // The callback takes mu_ so that its wake-up cannot fall between a waiter's check of the
  // condition and its going to sleep. It is registered before the lock below, so on return mu_ is
  // released before the registration goes.
  auto wake = ctx.OnDone([this] {
    core::MutexLock lock(mu_);
    arrived_.NotifyAll();
  });
  core::MutexLock lock(mu_);
  arrived_.Wait(lock, [&]() REQUIRES(mu_) { return (exit_.has_value() && !taken_) || ctx.Done(); });
  // The result is looked at before the context: when both are ready, the caller gets the exit.
  if (!exit_ || taken_) return core::Fail(managed_process_detail::ContextError(ctx));
  taken_ = true;
  return *exit_;
}

core::Result<ExitResult> ManagedProcess::WaitExit(const core::Context& ctx) {
  auto wake = ctx.OnDone([this] {
    core::MutexLock lock(mu_);
    arrived_.NotifyAll();
  });
  core::MutexLock lock(mu_);
  // Unlike TakeExit, this leaves taken_ out of the condition, so Terminate also works on a child
  // whose exit someone has already taken.
  arrived_.Wait(lock, [&]() REQUIRES(mu_) { return exit_.has_value() || ctx.Done(); });
  if (!exit_) return core::Fail(managed_process_detail::ContextError(ctx));
  taken_ = true;
  return *exit_;
}

std::optional<ExitResult> ManagedProcess::TryTakeExit() {
  core::MutexLock lock(mu_);
  if (!exit_ || taken_) return std::nullopt;
  taken_ = true;
  return *exit_;
}

std::shared_ptr<void> ManagedProcess::OnExit(std::function<void()> fn) {
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  uint64_t id = 0;
  {
    core::MutexLock lock(mu_);
    if (!exit_) {
      id = next_listener_++;
      listeners_.emplace(id, shared);
      // A shared_ptr made from nullptr and a deleter still runs the deleter when its last copy
      // goes. The handle therefore compares equal to null although it is registered; callers must
      // keep it, not test it.
      return std::shared_ptr<void>(nullptr, [this, id](void*) {
        core::MutexLock unregister(mu_);
        listeners_.erase(id);
      });
    }
  }
  (*shared)();
  return nullptr;
}

core::Result<std::unique_ptr<ManagedProcess>> StartProcess(std::string_view name, const std::string& executable,
                                                           const std::vector<std::string>& arguments,
                                                           const std::string& directory, const std::string& log_path,
                                                           const std::vector<std::string>& environment) {
  auto log = managed_process_detail::OpenLog(log_path);
  if (!log) return core::Fail(log.error());
  ports::process::Command command;
  command.path = executable;
  command.args = arguments;
  command.dir = directory;
  command.env = environment;
  command.stdout_fd = *log;
  command.stderr_fd = *log;
  auto tree = ports::process::Start(command);
  // The child has its own copy of the log; the launcher's goes now.
  ::close(*log);
  // The command is kept in the object, and the closed descriptor's number may soon belong to
  // another file.
  command.stdout_fd = command.stderr_fd = -1;
  if (!tree) return core::Fail(core::Error::Wrap(fmt::format("启动 {} 失败", name), tree.error()));
  // The waiter thread does not exist yet, so the failure path has to kill the child and collect
  // its exit itself.
  auto identity = ports::stop::Identity((*tree)->Pid());
  if (!identity) {
    (void)(*tree)->Kill();  // the identity failure is what the caller needs to see
    (void)(*tree)->Wait(core::Context::Background());
    (void)(*tree)->Close();
    return core::Fail(identity.error());
  }
  // The constructor is private and open to this friend, which make_unique is not.
  return std::unique_ptr<ManagedProcess>(
      new ManagedProcess(std::string(name), std::move(command), std::move(*tree), std::move(*identity)));
}

core::Status Terminate(ManagedProcess* process, core::Duration timeout) {
  if (process == nullptr) return core::Ok();
  const std::string& name = process->name();
  const std::string limit = core::FormatDuration(timeout);
  // One deadline covers both phases: with 10 s, a child that takes 4 s to exit leaves 6 s for the
  // rest of its group.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), timeout);
  core::Status result = core::Ok();
  if (auto killed = process->tree().Kill(); !killed) {
    result = core::Fail(core::Error::Wrap(fmt::format("终止 {} 进程组", name), killed.error()));
  } else if (auto exit = process->WaitExit(ctx); !exit) {
    (void)process->tree().Kill();  // a second try; the failure to report is the time-out
    (void)process->WaitExit(core::Context::Background());
    result = core::Fail(fmt::format("{} 未在 {} 内安全退出，已强制终止", name, limit));
  } else {
    // Alive is asked before the first sleep, so a group that is already empty costs no delay.
    while (true) {
      auto alive = process->tree().Alive();
      if (!alive) {
        result = core::Fail(core::Error::Wrap(fmt::format("检查 {} 子进程组", name), alive.error()));
        break;
      }
      if (!*alive) break;
      if (!ctx.SleepFor(managed_process_detail::kTreePollInterval)) {
        (void)process->tree().Kill();  // a last try; the failure to report is the leftover
        result = core::Fail(fmt::format("{} 子进程未在 {} 内退出", name, limit));
        break;
      }
    }
  }
  cancel();
  return result;
}

core::Status RequestGracefulStop(ManagedProcess& process, core::Duration timeout) {
  if (auto requested = ports::stop::Request(process.pid(), process.identity()); !requested) return requested;
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), timeout);
  auto exit = process.WaitExit(ctx);
  cancel();
  if (!exit) {
    return core::Fail(fmt::format("{} 未在 {} 内返回安全停止证据", process.name(), core::FormatDuration(timeout)));
  }
  // The outer result says whether the wait succeeded, the inner optional whether the child ended
  // with an error; **exit is that error.
  if (*exit) {
    return core::Fail(core::Error::Wrap(fmt::format("{} 安全停止返回非零状态", process.name()), **exit));
  }
  return core::Ok();
}

// Each listener cancels wait_ctx, so one Wait covers all the processes and the caller's ctx.
// Deliver stores the exit before it runs listeners, which is why the scan can find it.
core::Result<FirstExit> WaitFirstExit(const core::Context& ctx, std::span<ManagedProcess* const> processes) {
  auto [wait_ctx, cancel] = core::Context::WithCancel(ctx);
  std::vector<std::shared_ptr<void>> listening;
  for (ManagedProcess* process : processes) {
    if (process != nullptr) listening.push_back(process->OnExit(cancel));
  }
  wait_ctx.Wait();
  listening.clear();
  cancel();
  // The scan also runs when ctx ended, so an exit that has arrived wins over the context's error.
  // With several exits the lowest index is returned, and the others stay untaken for a later call.
  for (std::size_t i = 0; i < processes.size(); ++i) {
    if (processes[i] == nullptr) continue;
    if (auto exit = processes[i]->TryTakeExit()) return FirstExit{i, std::move(*exit)};
  }
  return core::Fail(managed_process_detail::ContextError(ctx));
}

}  // namespace talveron::robotlauncher
