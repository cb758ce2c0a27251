/*
 * Runs a shell command on the host and turns its outcome into a tool result or a coded error. Run
 * goes through its checks in a fixed order: arguments, scope, both host switches, then the working
 * folder. That last step can create folders, so it must stay behind the switches. The command then
 * runs under a context limited by the parsed timeout, and this same context later tells a timeout
 * or cancellation from another failure.
 */
#include "internal/agent/builtin/execute_host_tool.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/agent/builtin/command_capture.h"
#include "internal/agent/builtin/execute_args.h"
#include "internal/tool/error.h"
#include "internal/tool/result.h"
#include "internal/tool/scope.h"

namespace talveron::agent::builtin {

namespace {

// The failure of a run, told apart from its cancellation and its time
// limit by the run's own context.
core::Error HostExecutionFailure(const core::Context& run_ctx, const core::Error& cause) {
  // The context is asked first because a killed command also surfaces as a run error, whose own
  // text would hide the reason.
  if (auto err = run_ctx.Err()) {
    if (core::Is(*err, core::ErrDeadlineExceeded))
      return tool::NewError("EXECUTION_TIMEOUT", "宿主命令执行超时", false);
    return tool::NewError("EXECUTION_CANCELLED", "宿主命令已取消", false);
  }
  return tool::NewError("HOST_EXECUTE_FAILED", "宿主命令执行失败: " + cause.Message(), false);
}

}  // namespace

tool::Definition ExecuteHostTool::Def() const {
  tool::Definition def;
  def.name = "execute_host";
  def.namespace_name = "execute_host";
  def.description =
      "在当前 Project workspace 的宿主环境中执行命令。仅用于明确需要本机工具链的 Skill；workdir 可使用相对路径或 "
      "/workspace "
      "虚拟路径，不会自动降级到 Docker。";
  def.parameters_json = ExecuteParametersSchema();
  def.annotations.risk = "high";
  def.annotations.timeout = kExecuteToolTimeout;
  return def;
}

core::Result<std::string> ExecuteHostTool::Run(const core::Context& ctx, std::string_view args_json) {
  auto args = ParseExecuteArgs(args_json);
  if (!args) return core::Fail(args.error());
  auto scope = tool::ExecutionScopeFromContext(ctx);
  if (!scope) {
    return core::Fail(
        tool::NewError("EXECUTION_SCOPE_MISSING", "execute_host 只能在已绑定 Project 的会话中运行", false));
  }
  if (!scope->host_execution_allowed || !scope->host_execution_enabled) {
    return core::Fail(tool::NewError("HOST_EXECUTION_DISABLED", "Server 或当前会话未开启宿主执行", false));
  }
  auto workdir = ResolveWorkdir(scope->workspace_root, args->workdir);
  if (!workdir) return core::Fail(workdir.error());

  auto [run_ctx, cancel] = core::Context::WithTimeout(ctx, args->limit);
  ports::process::Command cmd;
  cmd.path = shell_;
  cmd.args = {"-c", args->command};
  cmd.dir = workdir->host_path;
  auto ran = RunCaptured(run_ctx, std::move(cmd));
  if (!ran) {
    // The failure is classified before cancel(), which would itself end run_ctx and make a plain
    // failure read as EXECUTION_CANCELLED.
    core::Error failure = HostExecutionFailure(run_ctx, ran.error());
    cancel();
    return core::Fail(failure);
  }
  cancel();

  // Death by a signal becomes -1 and so takes the non-zero branch below, where stderr is included;
  // with status 0 stderr is dropped.
  const int code = ran->exit.signal != 0 ? -1 : ran->exit.code;
  std::string output = std::move(ran->out);
  if (code != 0) {
    output = "command exited with non-zero code " + std::to_string(code) + "\n[stdout]:\n" + output + "\n[stderr]:\n" +
             ran->err;
  }
  return tool::OKResult(nlohmann::ordered_json{
      {"output", output}, {"exit_code", code}, {"truncated", ran->truncated}, {"workdir", args->workdir}});
}

}  // namespace talveron::agent::builtin
