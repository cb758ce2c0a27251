/*
 * Starts one skill on the robot of the calling scope and answers in one of two ways. Run decodes
 * the arguments, BuildRequest joins them with the identity from the scope, and the robot service
 * starts the execution. A task run is checked against its step and returns at once; a direct
 * request gets a key of its own, waits for its execution and returns that too. The request key
 * must be final before the service is called, because it decides whether a repeated call finds its
 * earlier execution or starts a new one.
 */
#include "internal/agent/robottools/robot_run_tool.h"

#include <optional>
#include <utility>

#include "internal/agent/robottools/errors.h"
#include "internal/agent/robottools/run_request.h"
#include "internal/robot/execution_start.h"
#include "internal/robot/execution_stop.h"
#include "internal/robot/tool_port.h"
#include "internal/store/robots.h"
#include "internal/tool/call_id.h"
#include "internal/tool/result.h"
#include "internal/tool/scope.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"

namespace talveron::agent::robottools {

namespace {

// Tells the agent what Run does in each mode: a task gets an id back, a direct request gets the
// outcome.
constexpr std::string_view kRunDescription =
    "在当前 Robot 上调用一个已安装 Skill；使用准确 skill_version 与契约字段，缺少契约时先 robot.get(skill_name)。"
    "Task 返回 Execution ID；直接请求等待该执行结束或需要处理的状态，再依据实际结果选择后续技能。"
    "忙碌时不会排队，不得重放旧参数。";

// All three fields are required, the version too: unlike robot.get, this tool does not leave it to
// be resolved.
constexpr std::string_view kRunParameters = R"({"type":"object","properties":{)"
                                            R"("skill_name":{"type":"string"},)"
                                            R"("skill_version":{"type":"string"},)"
                                            R"("input":{"type":"object"}},)"
                                            R"("required":["skill_name","skill_version","input"],)"
                                            R"("additionalProperties":false})";

struct RobotRunArgs {
  std::string skill_name;
  std::string skill_version;
  core::Json input;  // an object, null when absent
};

// Passes on the decoder's own text, which names the field at fault, so that the agent can correct
// its call. An example is "arguments.input: expected an object, got a list".
core::Result<RobotRunArgs> DecodeRunArgs(std::string_view args_json) {
  auto value = core::Parse(args_json);
  if (!value) return core::Fail(Refuse("BAD_ARGUMENTS", value.error().Message()));
  RobotRunArgs args;
  core::JsonFields fields(*value, "arguments");
  fields.Text("skill_name", args.skill_name).Text("skill_version", args.skill_version).Object("input", args.input);
  if (auto done = fields.Done(); !done) return core::Fail(Refuse("BAD_ARGUMENTS", done.error().Message()));
  return args;
}

// Who is asking comes from the scope alone; the arguments supply just the skill, its version and
// its input.
robot::RunRequest BuildRequest(const tool::ExecutionScope& scope, RobotRunArgs args) {
  robot::RunRequest request;
  request.project_id = scope.project_id;
  request.workflow_id = scope.workflow_id;
  request.task_id = scope.task_id;
  request.subtask_id = scope.subtask_id;
  request.run_id = scope.run_id;
  request.agent_id = scope.agent_id;
  request.robot_id = scope.robot_id;
  request.skill_name = std::move(args.skill_name);
  request.skill_version = std::move(args.skill_version);
  // One key per subtask, such as "workflow:wf-1:task:task-1:subtask:st-1", so repeating a step
  // finds the same execution. Run replaces it for a direct request.
  request.request_key = TaskRequestKey(scope.workflow_id, scope.task_id, scope.subtask_id);
  // The references are collected before the input is moved away on the next line; afterwards there
  // would be nothing dependable to search.
  request.artifact_refs = CollectArtifactRefs(args.input);
  // An absent input leaves the request's own default in place instead of overwriting it with null.
  if (!args.input.is_null()) request.input = std::move(args.input);
  return request;
}

// A failure of the robot service: the context's own error once the call's
// context has ended (the executor tells a time-out from a cancellation),
// else the refusal as a tool error.
core::Error ServiceFailure(const core::Context& ctx, const core::Error& err) {
  if (auto ended = ctx.Err()) return *ended;
  return RobotToolError(err);
}

}  // namespace

// High-risk and not idempotent: a new direct call starts a new execution. The time limit has to
// cover the wait for the skill, not just its start.
tool::Definition RobotRunTool::Def() const {
  tool::Definition def;
  def.name = "robot.run";
  def.namespace_name = "robot";
  def.description = std::string(kRunDescription);
  def.parameters_json = std::string(kRunParameters);
  def.annotations.risk = "high";
  def.annotations.timeout = kRobotRunTimeout;
  def.annotations.idempotent = false;
  return def;
}

core::Result<std::string> RobotRunTool::Run(const core::Context& ctx, std::string_view args_json) {
  auto args = DecodeRunArgs(args_json);
  if (!args) return core::Fail(args.error());
  auto scope = tool::ExecutionScopeFromContext(ctx);
  if (!scope || scope->robot_id.empty()) {
    return core::Fail(Refuse("ROBOT_BINDING_MISSING", "robot.run 需要当前 Robot Agent 或已绑定 Robot 的 Task"));
  }
  robot::RunRequest request = BuildRequest(*scope, std::move(*args));
  const bool direct = IsDirectRequest(*scope);
  if (direct) {
    // Refused before the service is called, so that planning cannot move the robot. The test
    // applies to direct requests; a task run is checked against its approved step instead.
    if (scope->interaction_mode == "plan") {
      return core::Fail(Refuse("ROBOT_SKILL_OUTSIDE_APPROVED_SCOPE", "规划模式不能执行 Robot 动作"));
    }
    const std::string call_id = tool::ToolCallIDFromContext(ctx);
    // Without a call id, separate calls of one run could not be told apart by their keys.
    if (call_id.empty()) {
      return core::Fail(Refuse("ROBOT_REQUEST_IDENTITY_MISSING", "直接 Robot 请求缺少工具调用身份"));
    }
    // Run "run-1" and call "call-1" give conversation:["run-1","call-1"]. The same tool call
    // repeated gets its execution back, while another call in that run starts a new one.
    request.request_key = DirectRequestKey(scope->run_id, call_id);
  } else if (auto in_scope = robots_.ValidateTaskSkillScope(request); !in_scope) {
    return core::Fail(RobotToolError(in_scope.error()));
  }

  robot::RunResult started = robots_.Run(ctx, request);
  if (started.error) return core::Fail(ServiceFailure(ctx, *started.error));
  // A task run does not wait; the status is the one at the start, for example "queued".
  if (!direct) {
    return tool::OKResult(
        core::Json{{"accepted", true}, {"execution_id", started.execution.id}, {"status", started.execution.status}});
  }

  robot::ExecutionResult waited = robots_.WaitDirectExecution(ctx, started.execution);
  if (waited.error) return core::Fail(ServiceFailure(ctx, *waited.error));
  // From here on the record from after the wait counts; the one in started still holds the status
  // from before it.
  const store::RobotExecution& execution = waited.execution;
  core::Json result = {{"accepted", true},
                       {"execution_id", execution.id},
                       {"status", execution.status},
                       {"execution", store::ToJson(execution)}};
  // Waiting for the agent is a success and not an error. The added text keeps the agent from
  // running the skill again with its old arguments.
  if (execution.status == store::kExecutionWaitingAgent) result["requires_attention"] = std::string(kRequiresAttention);
  return tool::OKResult(result);
}

}  // namespace talveron::agent::robottools
