/*
 * Turns a JSON stop call into a request to the robot service and the service's reply into a tool
 * answer. Run works through its checks in order: the arguments, the scope carried by the context,
 * then, for a run bound to a robot, the stored execution's project and robot. The service is asked
 * only once these have passed. Its reply becomes an ok result with an accepted flag, or a tool
 * error.
 */
#include "internal/agent/robottools/robot_stop_tool.h"

#include <utility>

#include "internal/agent/robottools/errors.h"
#include "internal/robot/execution_stop.h"
#include "internal/robot/tool_port.h"
#include "internal/store/errors.h"
#include "internal/store/robot_executions.h"
#include "internal/tool/result.h"
#include "internal/tool/scope.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"

namespace talveron::agent::robottools {

namespace {

constexpr std::string_view kStopDescription = "请求当前 Project 中明确 Robot Execution 安全停止。";

constexpr std::string_view kStopParameters = R"({"type":"object","properties":{)"
                                             R"("execution_id":{"type":"string"},)"
                                             R"("reason":{"type":"string"}},)"
                                             R"("required":["execution_id","reason"],)"
                                             R"("additionalProperties":false})";

struct RobotStopArgs {
  std::string execution_id;
  std::string reason;
};

core::Result<RobotStopArgs> DecodeStopArgs(std::string_view args_json) {
  auto value = core::Parse(args_json);
  if (!value) return core::Fail(Refuse("BAD_ARGUMENTS", value.error().Message()));
  RobotStopArgs args;
  // "arguments" heads the path in decode errors, as in "arguments.reason: expected a string, got
  // the number 1".
  core::JsonFields fields(*value, "arguments");
  fields.Text("execution_id", args.execution_id).Text("reason", args.reason);
  // The chained reads report their errors here, so args must not be used before this check.
  if (auto done = fields.Done(); !done) return core::Fail(Refuse("BAD_ARGUMENTS", done.error().Message()));
  return args;
}

// A failed lookup gives false just like a foreign execution, so the refusal does not tell the
// caller whether the id exists.
bool InScope(store::RobotExecutions& executions, const tool::ExecutionScope& scope, const std::string& execution_id) {
  auto execution = executions.GetRobotExecution(execution_id);
  return execution && execution->project_id == scope.project_id && execution->robot_id == scope.robot_id;
}

}  // namespace

tool::Definition RobotStopTool::Def() const {
  tool::Definition def;
  def.name = "robot.stop";
  def.namespace_name = "robot";
  def.description = std::string(kStopDescription);
  def.parameters_json = std::string(kStopParameters);
  def.annotations.risk = "high";
  def.annotations.idempotent = true;
  return def;
}

core::Result<std::string> RobotStopTool::Run(const core::Context& ctx, std::string_view args_json) {
  auto args = DecodeStopArgs(args_json);
  if (!args) return core::Fail(args.error());
  auto scope = tool::ExecutionScopeFromContext(ctx);
  if (!scope) return core::Fail(Refuse("EXECUTION_SCOPE_MISSING", "robot.stop 只能在 Project Run 中使用"));
  if (!scope->robot_id.empty() && !InScope(executions_, *scope, args->execution_id)) {
    return core::Fail(Refuse("ROBOT_EXECUTION_OUTSIDE_SCOPE", "Execution 不属于当前 Project 与 Robot"));
  }
  // The project comes from the scope and not from the arguments. For a run without a robot, which
  // skips InScope, it is what confines the stop.
  robot::ExecutionResult stopped = robots_.Stop(ctx, scope->project_id, args->execution_id, args->reason);
  const store::RobotExecution& execution = stopped.execution;
  if (!stopped.error) {
    return tool::OKResult(core::Json{{"accepted", true}, {"execution_id", execution.id}, {"status", execution.status}});
  }
  // A refusal about an execution of this project (one no longer active,
  // say) is an answer; one of another project says nothing about it.
  if (!execution.id.empty() && !core::Is(*stopped.error, store::ErrNotFound)) {
    // A completed rex-1, for example, answers accepted false with status "completed", so the
    // caller learns the state without a tool error.
    return tool::OKResult(core::Json{{"accepted", false},
                                     {"execution_id", execution.id},
                                     {"status", execution.status},
                                     {"error", stopped.error->Message()}});
  }
  return core::Fail(RobotToolError(*stopped.error));
}

}  // namespace talveron::agent::robottools
