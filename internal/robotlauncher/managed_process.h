// The children the launcher starts (the ability framework, the pilot): each
// runs as its own process tree (ports/process: a new process group) with
// its standard output and error appended to a log file, and a waiter thread
// that delivers its exit result exactly once.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/ports/process/process.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/timeutil.h"

namespace talveron::robotlauncher {

// How a child ended: nothing for exit status 0, else an error ("exit
// status 3", "signal: killed"; it carries the ports::process::ExitState),
// or the failure to collect the exit.
using ExitResult = std::optional<core::Error>;

// The text an unexpected exit with status 0 wraps.
inline constexpr std::string_view kExitedWhileRunning = "进程正常退出，但实例仍处于运行期";

// "<name> 意外退出: <the exit error, or kExitedWhileRunning for status 0>".
core::Error UnexpectedExit(std::string_view name, const ExitResult& exit);

class ManagedProcess {
 public:
  // Ends the waiter (an exit not yet delivered is dropped) and closes the
  // tree; the processes keep running.
  ~ManagedProcess();
  ManagedProcess(const ManagedProcess&) = delete;
  ManagedProcess& operator=(const ManagedProcess&) = delete;

  // "AbilityFramework" or "talveron-pilot": the name in messages.
  const std::string& name() const { return name_; }
  // The started command: executable, arguments, folder, environment.
  const ports::process::Command& command() const { return command_; }
  // The child's process id, which is also its tree's group id.
  pid_t pid() const { return tree_->Pid(); }
  // The child's identity (ports/stop), taken right after the start.
  const std::string& identity() const { return identity_; }
  ports::process::Tree& tree() const { return *tree_; }

  // The exit result, once it arrived; each result is taken exactly once.
  // Ends with ctx's error when ctx ends first (and then, after the result
  // was taken, always).
  core::Result<ExitResult> TakeExit(const core::Context& ctx) EXCLUDES(mu_);
  // The exit result when it arrived and was not taken yet.
  std::optional<ExitResult> TryTakeExit() EXCLUDES(mu_);
  // Waits for the exit whether or not its result was taken already, and
  // takes it; ctx's error when ctx ends first.
  core::Result<ExitResult> WaitExit(const core::Context& ctx) EXCLUDES(mu_);
  // Calls fn once, on the waiter thread, when the exit result arrives (at
  // once when it already has, even when taken). Dropping the handle
  // unregisters fn; it must not outlive the process object.
  std::shared_ptr<void> OnExit(std::function<void()> fn) EXCLUDES(mu_);

 private:
  friend core::Result<std::unique_ptr<ManagedProcess>> StartProcess(
      std::string_view name, const std::string& executable, const std::vector<std::string>& arguments,
      const std::string& directory, const std::string& log_path, const std::vector<std::string>& environment);

  ManagedProcess(std::string name, ports::process::Command command, std::shared_ptr<ports::process::Tree> tree,
                 std::string identity);
  void Wait();  // the waiter thread
  void Deliver(ExitResult exit) EXCLUDES(mu_);

  const std::string name_;
  const ports::process::Command command_;
  const std::shared_ptr<ports::process::Tree> tree_;
  const std::string identity_;
  core::Context waiter_ctx_;
  core::CancelFunc stop_waiter_;

  core::Mutex mu_;
  core::CondVar arrived_;
  std::optional<ExitResult> exit_ GUARDED_BY(mu_);  // once delivered
  bool taken_ GUARDED_BY(mu_) = false;
  uint64_t next_listener_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::shared_ptr<std::function<void()>>> listeners_ GUARDED_BY(mu_);
  std::thread waiter_;  // started last, joined first
};

// Starts a child: creates the log file's folder (0750, parents included),
// opens the log for appending (created 0640), and starts executable with
// arguments in directory with exactly environment ("NAME=value") as a new
// process tree whose standard output and error go to the log and whose
// input is empty. A start failure is "启动 <name> 失败: …"; when the child's
// identity cannot be read it is killed and that failure returned.
core::Result<std::unique_ptr<ManagedProcess>> StartProcess(std::string_view name, const std::string& executable,
                                                           const std::vector<std::string>& arguments,
                                                           const std::string& directory, const std::string& log_path,
                                                           const std::vector<std::string>& environment);

// Ends a child and its whole tree: kills the tree, waits at most timeout for
// the child's exit, then until no process of the tree is left (checked
// every 10 ms). Failures: "终止 <name> 进程组: …", "检查 <name> 子进程组: …",
// "<name> 子进程未在 <timeout> 内退出" (killed again), "<name> 未在 <timeout>
// 内安全退出，已强制终止" (killed again and waited for). A null process is
// nothing to do. The child's exit result is taken.
core::Status Terminate(ManagedProcess* process, core::Duration timeout);

// Asks the child to stop through its stop event (ports/stop Request with
// its pid and the identity recorded at the start; that failure is returned
// as it is) and waits at most timeout for its exit: exit status 0 is
// success, another exit "<name> 安全停止返回非零状态: <exit error>", and when
// the time passes "<name> 未在 <timeout> 内返回安全停止证据" with the child
// left running. The child's exit result is taken.
core::Status RequestGracefulStop(ManagedProcess& process, core::Duration timeout);

// The exit that ended WaitFirstExit.
struct FirstExit {
  std::size_t index = 0;  // which of the processes
  ExitResult exit;
};

// Waits for the first exit among processes (null entries are skipped) or
// the end of ctx (then ctx's error). The exit found is taken.
core::Result<FirstExit> WaitFirstExit(const core::Context& ctx, std::span<ManagedProcess* const> processes);

}  // namespace talveron::robotlauncher
