/*
 * Runs one shell command from a JSON request in a fresh Docker sandbox and returns its output as
 * JSON. Run checks the arguments, then the execution scope carried by the context, then the
 * working folder, so a bad request is refused before a sandbox is made. Once the factory has
 * delivered a sandbox, a guard object cleans it up on every return. Engine errors, apart from a
 * missing image, pass through one mapper that picks the refusal code.
 */
#include "internal/agent/builtin/execute_tool.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/agent/builtin/execute_args.h"
#include "internal/tool/error.h"
#include "internal/tool/result.h"
#include "internal/tool/scope.h"

namespace talveron::agent::builtin {

namespace {

// The sandbox is removed within this time, whatever ended the call.
constexpr auto kCleanupLimit = std::chrono::seconds(10);

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A failure of the engine during the call, told apart from the call's own
// cancellation and its time limit.
core::Error ExecutionFailure(const core::Context& ctx, const char* code, const std::string& prefix,
                             const core::Error& cause) {
  // The context is asked before the cause, since a cancelled call can surface as some other engine
  // error.
  auto err = ctx.Err();
  if (err && core::Is(*err, core::ErrCanceled)) {
    return tool::NewError("EXECUTION_CANCELLED", "Docker 命令已取消", false);
  }
  // The command's own limit does not show in ctx, so the cause's text is searched too, ignoring
  // case.
  if ((err && core::Is(*err, core::ErrDeadlineExceeded)) ||
      Lower(cause.Message()).find("timed out") != std::string::npos) {
    return tool::NewError("EXECUTION_TIMEOUT", "Docker 命令执行超时", false);
  }
  return tool::NewError(code, prefix + ": " + cause.Message(), true);
}

// Cleans the sandbox up when the call ends, on a time limit of its own.
class SandboxCleanup {
 public:
  explicit SandboxCleanup(Sandbox& sandbox) : sandbox_(sandbox) {}
  SandboxCleanup(const SandboxCleanup&) = delete;
  SandboxCleanup& operator=(const SandboxCleanup&) = delete;
  ~SandboxCleanup() {
    // Starts from Background because the call's context may already be cancelled or expired, which
    // would cut the removal short.
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kCleanupLimit);
    // A container that could not be removed is left to the engine's own
    // tools; the call's result stands either way.
    (void)sandbox_.Cleanup(ctx);
    cancel();
  }

 private:
  Sandbox& sandbox_;
};

}  // namespace

tool::Definition ExecuteTool::Def() const {
  tool::Definition def;
  def.name = "execute";
  def.namespace_name = "execute";
  def.description =
      "在隔离的 Docker 沙箱中执行命令。Project workspace 在容器内固定为 /workspace，适合运行 Skill "
      "脚本、分析数据和生成项目文件。";
  def.parameters_json = ExecuteParametersSchema();
  def.annotations.risk = "high";
  def.annotations.timeout = kExecuteToolTimeout;
  return def;
}

core::Result<std::string> ExecuteTool::Run(const core::Context& ctx, std::string_view args_json) {
  auto args = ParseExecuteArgs(args_json);
  if (!args) return core::Fail(args.error());
  auto scope = tool::ExecutionScopeFromContext(ctx);
  if (!scope) {
    return core::Fail(tool::NewError("EXECUTION_SCOPE_MISSING", "execute 只能在已绑定 Project 的会话中运行", false));
  }
  auto workdir = ResolveWorkdir(scope->workspace_root, args->workdir);
  if (!workdir) return core::Fail(workdir.error());

  SandboxConfig config;
  config.workspace_root = workdir->real_root;
  config.skills_root = scope->skills_root;
  config.workdir = workdir->container_path;
  config.command_limit = args->limit;
  auto sandbox = factory_(ctx, config);
  if (!sandbox) return core::Fail(ExecutionFailure(ctx, "DOCKER_UNAVAILABLE", "创建 Docker 沙箱失败", sandbox.error()));
  // Declared after sandbox, so it is destroyed first, while the sandbox still exists. It must also
  // stand before Create, as a failed create or start still has to be followed by a removal.
  SandboxCleanup cleanup(**sandbox);

  if (auto created = (*sandbox)->Create(ctx); !created) {
    // Tested ahead of the general mapping because a retry cannot help until the image is
    // installed.
    if (Lower(created.error().Message()).find("no such image") != std::string::npos) {
      return core::Fail(tool::NewError(
          "DOCKER_IMAGE_MISSING", std::string("Docker 沙箱镜像未安装，请先执行 docker pull ") + kSandboxImage, false));
    }
    return core::Fail(ExecutionFailure(ctx, "DOCKER_CREATE_FAILED", "启动 Docker 沙箱失败", created.error()));
  }
  // The whole command is one argument of sh, so pipes, redirects and ";" inside it are interpreted
  // in the container.
  auto ran = (*sandbox)->RunCommand(ctx, {"/bin/sh", "-lc", args->command});
  if (!ran) return core::Fail(ExecutionFailure(ctx, "EXECUTE_FAILED", "Docker 命令执行失败", ran.error()));
  return tool::OKResult(nlohmann::ordered_json{
      {"stdout", ran->out}, {"stderr", ran->err}, {"exit_code", ran->exit_code}, {"workdir", args->workdir}});
}

}  // namespace talveron::agent::builtin
