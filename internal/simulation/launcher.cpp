/*
 * Starts a runtime's program in its own process tree and ends that tree again.
 * ExecLauncher::StartProcess resolves the command, sets up the environment and hands the new tree
 * to an ExecRuntimeProcess. Its Stop ends the tree, waits for the program and what it left behind,
 * and only then closes the tree; NormalizeRuntimeExit or ControlledRuntimeExit judges the exit.
 * closed_, guarded by mu_, records the close for Alive and later Stops.
 */
#include "internal/simulation/launcher.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "internal/ports/process/process.h"
#include "internal/simulation/errors.h"
#include "pkg/core/env.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::simulation {

namespace {

using namespace std::chrono_literals;

constexpr core::Duration kKillGrace = 1s;
constexpr core::Duration kTreePoll = 10ms;

bool IsExecutableFile(const std::string& path) {
  // The S_ISREG test keeps out directories, for which X_OK can also hold.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string ResolveRuntimeCommand(const std::string& command, const std::string& dir) {
  if (command.empty()) return "";
  if (command.find('/') != std::string::npos) {
    std::filesystem::path p(command);
    // With dir "/srv/rt", "bin/run" is checked as "/srv/rt/bin/run" yet returned unchanged;
    // StartProcess passes the same dir along with it.
    std::string candidate = (p.is_relative() && !dir.empty()) ? (std::filesystem::path(dir) / p).string() : command;
    return IsExecutableFile(candidate) ? command : "";
  }
  std::string path = core::env::Get("PATH");
  size_t start = 0;
  // For "/a:/b" start goes 0, 3, 6, and the loop ends because 6 exceeds the length 5.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string entry = path.substr(start, end - start);
    start = end + 1;
    // Relative entries would make the program depend on the server's
    // working folder; they are skipped.
    if (entry.empty() || entry.front() != '/') continue;
    std::string candidate = entry + "/" + command;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

core::Status NormalizeRuntimeExit(const ports::process::ExitState& exit) {
  if (exit.signal == SIGINT || exit.signal == SIGTERM) return core::Ok();
  // 130 is 128 + 2 (SIGINT) and 143 is 128 + 15 (SIGTERM), the way shells report a child ended by
  // a signal.
  if (exit.signal == 0 && (exit.code == 0 || exit.code == 130 || exit.code == 143)) return core::Ok();
  if (auto err = exit.AsError()) return core::Fail(*err);
  return core::Ok();
}

core::Status ControlledRuntimeExit(const ports::process::ExitState& exit) {
  // Accepts SIGKILL too, which NormalizeRuntimeExit does not list as clean; a plain exit code such
  // as 1 is still judged there.
  if (exit.signal != 0) return core::Ok();
  return NormalizeRuntimeExit(exit);
}

core::Result<std::shared_ptr<RuntimeProcess>> ExecLauncher::Start(const core::Context& /*ctx*/) {
  auto process = StartProcess();
  if (!process) return core::Fail(process.error());
  return std::shared_ptr<RuntimeProcess>(*process);
}

core::Result<std::shared_ptr<ExecRuntimeProcess>> ExecLauncher::StartProcess() const {
  if (core::TrimUnicodeSpace(plan_.command).empty()) {
    return core::Fail(WrapSentinel(ErrRuntimeUnavailable, "未配置 MuJoCo Runtime 启动命令"));
  }
  std::string program = ResolveRuntimeCommand(plan_.command, plan_.dir);
  if (program.empty()) {
    return core::Fail(
        WrapSentinel(ErrRuntimeUnavailable, "启动 MuJoCo Runtime 失败: 入口不存在 " + plan_.command +
                                                "（请在 mujoco-runtime 执行 uv sync --frozen --extra dev）"));
  }
  ports::process::Command cmd;
  cmd.path = program;
  cmd.args = plan_.args;
  cmd.dir = plan_.dir;
  cmd.env = RuntimeProcessEnvironment(core::env::Snapshot(), plan_);
  cmd.stdout_fd = STDOUT_FILENO;
  cmd.stderr_fd = STDERR_FILENO;
  auto tree = ports::process::Start(cmd);
  if (!tree) {
    // Both errors are kept as causes, so the failure still counts as ErrRuntimeUnavailable, which
    // HTTPErrorFor maps to 503.
    return core::Fail(
        core::Error::WrapText(ErrRuntimeUnavailable.Message() + ": 启动 MuJoCo Runtime 失败: " + tree.error().Message(),
                              std::vector<core::Error>{ErrRuntimeUnavailable, tree.error()}));
  }
  return std::make_shared<ExecRuntimeProcess>(std::move(*tree));
}

ExecRuntimeProcess::ExecRuntimeProcess(std::shared_ptr<ports::process::Tree> tree) : tree_(std::move(tree)) {}

// The tree is forgotten, never ended, here: whoever holds a runtime ends it
// with Stop.
ExecRuntimeProcess::~ExecRuntimeProcess() = default;

int ExecRuntimeProcess::Pid() const { return tree_->Pid(); }

bool ExecRuntimeProcess::Alive() {
  if (!tree_->Exited()) return true;
  {
    core::MutexLock lock(mu_);
    if (closed_) return false;
  }
  // The program is gone, but processes it started may still run. A failed query counts as not
  // alive.
  auto running = tree_->Alive();
  return running && *running;
}

core::Status ExecRuntimeProcess::Wait(const core::Context& ctx) const {
  auto exit = tree_->Wait(ctx);
  if (!exit) return core::Fail(exit.error());
  return NormalizeRuntimeExit(*exit);
}

bool ExecRuntimeProcess::WaitTreeEmpty(const core::Context& ctx) const {
  while (true) {
    auto running = tree_->Alive();
    // Asked before the sleep, so an empty tree gives true even when ctx has already ended. A
    // failed query counts as empty.
    if (!running || !*running) return true;
    if (!ctx.SleepFor(kTreePoll)) return false;
  }
}

void ExecRuntimeProcess::CloseTree() {
  {
    core::MutexLock lock(mu_);
    closed_ = true;
  }
  (void)tree_->Close();  // Close never fails
}

core::Status ExecRuntimeProcess::Stop(const core::Context& ctx) {
  {
    // The lock covers just the flag, so Alive can answer during the waits below. A Stop that runs
    // out of time leaves closed_ false, and the next one goes through the full sequence.
    core::MutexLock lock(mu_);
    if (closed_) {
      // Ended earlier: report the program's own exit again.
      auto exited = tree_->Exited();
      if (!exited) return core::Ok();
      if (!*exited) return core::Fail(exited->error());
      return NormalizeRuntimeExit(**exited);
    }
  }
  // A program that already ended reports its own exit; what it left in its
  // tree is ended with it.
  if (auto exited = tree_->Exited()) {
    (void)tree_->Kill();  // the tree is open here; a group already empty is no error
    if (!WaitTreeEmpty(ctx)) {
      (void)tree_->Kill();  // once more, then a last grace period
      // Built on Background because ctx has ended by now; a context derived from it would be over
      // at once.
      auto [grace, cancel] = core::Context::WithTimeout(core::Context::Background(), kKillGrace);
      bool empty = WaitTreeEmpty(grace);
      cancel();
      if (!empty) return core::Fail(ctx.Err().value_or(core::ErrCanceled));
    }
    // Closed before the exit is judged, so a bad exit is reported without keeping the tree open,
    // and a later Stop reports it again.
    CloseTree();
    if (!*exited) return core::Fail(exited->error());
    return NormalizeRuntimeExit(**exited);
  }

  (void)tree_->Interrupt();  // ends every process of the tree; errors only say it is gone already
  auto exit = tree_->Wait(ctx);
  if (!exit && !ctx.Done()) return core::Fail(exit.error());  // the exit could not be collected
  bool empty = exit && WaitTreeEmpty(ctx);
  if (!exit || !empty) {
    (void)tree_->Kill();
    // ctx has ended here too, hence Background again; both waits share this one second.
    auto [grace, cancel] = core::Context::WithTimeout(core::Context::Background(), kKillGrace);
    exit = tree_->Wait(grace);
    empty = exit && WaitTreeEmpty(grace);
    cancel();
    if (!exit || !empty) return core::Fail(ctx.Err().value_or(core::ErrCanceled));
  }
  CloseTree();
  // The stop ended the program, so an end by any signal is clean here, unlike in the branch for a
  // program that had already exited.
  return ControlledRuntimeExit(*exit);
}

}  // namespace talveron::simulation
