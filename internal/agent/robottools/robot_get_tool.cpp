/*
 * Answers a question about the robot bound to the calling agent, building one JSON object from the
 * robot service and three store areas. Run decodes the arguments, takes project and robot from the
 * call's context, and outside a task has the service confirm the run before it reads the robot.
 * The skill contract and the execution page are added on request and fail the whole call when they
 * cannot be given. The current work is different: AddCurrentWork drops what it cannot read or what
 * belongs to another project. Nothing is sent until the object is complete, so a refusal never
 * carries a partial answer.
 */
#include "internal/agent/robottools/robot_get_tool.h"

#include <span>
#include <utility>

#include "internal/agent/robottools/errors.h"
#include "internal/agent/robottools/summaries.h"
#include "internal/robot/skill_detail.h"
#include "internal/robot/state_reader.h"
#include "internal/robot/tool_port.h"
#include "internal/store/admission.h"
#include "internal/store/robot_executions.h"
#include "internal/store/runs.h"
#include "internal/store/workflows.h"
#include "internal/tool/result.h"
#include "internal/tool/scope.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::agent::robottools {

namespace {

// The calling agent reads this text, so its promises must stay in step with Run: when
// include_details is ignored, and that a missing skill_version is resolved among the robot's
// installed, enabled versions.
constexpr std::string_view kGetDescription =
    "默认返回精简 Robot 在线事实、已装 Skill 摘要、当前 Task/Run/Execution/步骤与只读 physical_state。"
    "physical_state 为 unavailable/stale 时不能据此判断当前携物；holding_object=null 不能证明双工具空载。"
    "include_details仅在未指定skill_name的非Task诊断中返回完整Robot配置；指定skill_name只返回该Skill契约，"
    "不附带全量Ability。执行前缺少准确契约时按需传 skill_name 获取 skill_contract，不得猜字段；"
    "skill_version 省略仅能解析当前 Robot 唯一已安装启用版本，不使用 Registry latest。"
    "按 execution_id 可查询本 Project 此 Robot 的完整执行结果、图像引用与分页事件。";

// Nothing is required, so a call without arguments is valid. There is no robot id here, because
// the robot comes from the scope. A minLength of 1 still lets blanks through, which is why
// DecodeGetArgs trims.
constexpr std::string_view kGetParameters = R"({"type":"object","properties":{)"
                                            R"("include_details":{"type":"boolean","default":false},)"
                                            R"("skill_name":{"type":"string","minLength":1},)"
                                            R"("skill_version":{"type":"string","minLength":1},)"
                                            R"("execution_id":{"type":"string"},)"
                                            R"("after_sequence":{"type":"integer","minimum":0}},)"
                                            R"("additionalProperties":false})";

// One text serves text that is not JSON, a field of the wrong type and a negative sequence alike.
constexpr std::string_view kGetBadArguments = "robot.get 参数无效";

// The device view keys shown as the robot's facts, and as its current work.
constexpr const char* kRobotFactKeys[] = {"robot_id",
                                          "display_name",
                                          "model",
                                          "backend",
                                          "status",
                                          "revision",
                                          "pilot",
                                          "ability_framework",
                                          "skill_catalog_revision",
                                          "ability_catalog_revision"};
// "status" stands in both lists, so it shows under "robot" and under "current_work". Pick skips
// what the view lacks, so "current_stage" can be missing from an answer.
constexpr const char* kCurrentWorkKeys[] = {"status", "current_execution_id", "current_stage", "progress"};

// The initial values are what an absent field means. after_sequence is exclusive: 0 starts at
// event 1, 100 at event 101.
struct RobotGetArgs {
  bool include_details = false;
  std::string skill_name;
  std::string skill_version;
  std::string execution_id;
  int64_t after_sequence = 0;
};

// Empty text counts as no arguments and gives the defaults. It has to be caught before the parser,
// for which empty text is not a JSON value.
core::Result<RobotGetArgs> DecodeGetArgs(std::string_view args_json) {
  RobotGetArgs args;
  if (args_json.empty()) return args;
  auto value = core::Parse(args_json);
  if (!value) return core::Fail(Refuse("BAD_ARGUMENTS", std::string(kGetBadArguments)));
  // The chain does not stop at a field that fails; Done tells at the end whether one did, so a
  // single check covers all five.
  core::JsonFields fields(*value, "arguments");
  fields.Bool("include_details", args.include_details)
      .Text("skill_name", args.skill_name)
      .Text("skill_version", args.skill_version)
      .Text("execution_id", args.execution_id)
      .Int("after_sequence", args.after_sequence);
  // Int is given no lower bound, so the schema's minimum of 0 is enforced here: -1 is a proper
  // integer and is refused by the second test.
  if (!fields.Done() || args.after_sequence < 0) {
    return core::Fail(Refuse("BAD_ARGUMENTS", std::string(kGetBadArguments)));
  }
  // Trimming has to come before Run's check for a version without a name. The name "  " becomes ""
  // and is then refused together with its version, while " s " is looked up as "s".
  args.skill_name = std::string(core::TrimUnicodeSpace(args.skill_name));
  args.skill_version = std::string(core::TrimUnicodeSpace(args.skill_version));
  return args;
}

// The keys of view among keys, in that order.
core::Json Pick(const core::Json& view, std::span<const char* const> keys) {
  // Starting from an object makes a view that is no object come out as {} and not as null.
  core::Json out = core::Json::object();
  if (!view.is_object()) return out;
  for (const char* key : keys) {
    // A missing key is left out, not shown as null, so a reader must test for its presence.
    if (auto it = view.find(key); it != view.end()) out[key] = *it;
  }
  return out;
}

// Disabled and unfinished skills are listed as well; "enabled" and "status" tell them apart. A
// listed skill is therefore not yet one that can be run.
core::Json SkillList(const std::vector<store::RobotPilotSkill>& skills) {
  // Created as an array so that a robot without skills shows [] and not null.
  core::Json out = core::Json::array();
  for (const auto& skill : skills) {
    out.push_back(
        {{"name", skill.name}, {"version", skill.version}, {"enabled", skill.enabled}, {"status", skill.status}});
  }
  return out;
}

// A string of the runtime object, "" when missing or of another type.
std::string RuntimeText(const core::Json& runtime, const char* key) {
  // runtime must be an object here; SkillContract checks that before it calls.
  auto it = runtime.find(key);
  return it != runtime.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Joins the stored package with the details read from its documentation. The two model names
// appear only when the extensions hold a "runtime" object, so their absence differs from an empty
// name.
core::Json SkillContract(const robot::SkillPackageDetail& detail) {
  const store::RobotSkillPackage& package = detail.package;
  core::Json contract = {{"name", package.name},
                         {"version", package.version},
                         {"description", package.description},
                         {"when_to_use", detail.when_to_use},
                         {"documentation", detail.body},
                         {"required_actions", package.required_actions},
                         {"stop_actions", package.stop_actions}};
  if (detail.extensions && detail.extensions->is_object()) {
    auto runtime = detail.extensions->find("runtime");
    if (runtime != detail.extensions->end() && runtime->is_object()) {
      // Both keys are set together. With input_model "PickInput" and result_model 5, the contract
      // shows "PickInput" and "", since a number is not taken as text.
      contract["input_model"] = RuntimeText(*runtime, "input_model");
      contract["result_model"] = RuntimeText(*runtime, "result_model");
    }
  }
  return contract;
}

// The run, task, execution and subtask that hold the robot, each when it
// can be read and belongs to the project; a lookup that fails leaves its
// key out.
void AddCurrentWork(store::Admission& admission, store::Workflows& workflows, store::RobotExecutions& executions,
                    const std::string& project_id, const store::RobotPilot& pilot, core::Json& result) {
  // The lookup goes by robot alone and may find a run of another project, hence the comparison
  // before it is shown.
  if (auto run = admission.GetRobotConversationRun(pilot.robot_id); run && run->project_id == project_id) {
    result["current_run"] = RunSummary(*run);
  }
  if (auto task = admission.GetRobotTask(pilot.robot_id)) {
    // The task's project is established through its workflow. A workflow that cannot be read hides
    // the task too.
    if (auto workflow = workflows.GetWorkflow(task->workflow_id); workflow && workflow->project_id == project_id) {
      result["current_task"] = TaskSummary(*task);
    }
  }
  // The rest depends on the execution the pilot record names; an idle robot ends here.
  if (pilot.current_execution_id.empty()) return;
  auto execution = executions.GetRobotExecution(pilot.current_execution_id);
  // Returning here also hides the subtask, so no step of a foreign execution is shown.
  if (!execution || execution->project_id != project_id) return;
  result["current_execution"] = ExecutionSummary(*execution);
  if (execution->subtask_id.empty()) return;
  // The subtask must belong to the execution's own task; otherwise the answer would pair a step
  // with the wrong task.
  if (auto subtask = workflows.GetSubTask(execution->subtask_id); subtask && subtask->task_id == execution->task_id) {
    result["current_subtask"] = SubTaskSummary(*subtask);
  }
}

// The execution, when it is the scope's, with the page of its events
// after after_sequence.
core::Status AddExecution(store::RobotExecutions& executions, const tool::ExecutionScope& scope,
                          const RobotGetArgs& args, core::Json& result) {
  auto execution = executions.GetRobotExecution(args.execution_id);
  // An unknown id, another project's execution and another robot's execution get the same refusal,
  // so the answer does not reveal that the id exists elsewhere.
  if (!execution || execution->project_id != scope.project_id || execution->robot_id != scope.robot_id) {
    return core::Fail(Refuse("ROBOT_EXECUTION_OUTSIDE_SCOPE", "Execution 不属于当前 Project 与 Robot"));
  }
  // One event more than a page tells whether more follow.
  auto events = executions.ListRobotExecutionEvents(execution->id, args.after_sequence,
                                                    static_cast<int>(kExecutionEventPage + 1));
  if (!events) return core::Fail(RobotToolError(events.error()));
  // With 150 events and after_sequence 0 the store returns 101, so has_more is true and the list
  // is cut to 100. From 100 on it returns 50 and has_more is false.
  const bool has_more = events->size() > kExecutionEventPage;
  if (has_more) events->resize(kExecutionEventPage);
  result["has_more"] = has_more;
  core::Json page = core::Json::array();
  for (const auto& event : *events) page.push_back(store::ToJson(event));
  result["events"] = std::move(page);
  // To be passed as after_sequence in the next call. It is read after the cut: taken from the
  // 101st event, it would make the next page skip that one. An empty page has no last element to
  // read, so the key is left out.
  if (!events->empty()) result["next_sequence"] = events->back().sequence;
  result["execution"] = store::ToJson(*execution);
  return core::Ok();
}

}  // namespace

// Declared low-risk and idempotent, in contrast to robot.run, which can start a skill.
tool::Definition RobotGetTool::Def() const {
  tool::Definition def;
  def.name = "robot.get";
  def.namespace_name = "robot";
  def.description = std::string(kGetDescription);
  def.parameters_json = std::string(kGetParameters);
  def.annotations.risk = "low";
  def.annotations.idempotent = true;
  return def;
}

core::Result<std::string> RobotGetTool::Run(const core::Context& ctx, std::string_view args_json) {
  auto args = DecodeGetArgs(args_json);
  if (!args) return core::Fail(args.error());
  // Checked on the trimmed values. A version alone names no skill, and ignoring it would answer a
  // question the caller did not ask.
  if (!args->skill_version.empty() && args->skill_name.empty()) {
    return core::Fail(Refuse("BAD_ARGUMENTS", "skill_version 必须与 skill_name 一起提供"));
  }
  // Project and robot come from the context and not from the arguments, so a call cannot choose
  // another robot.
  auto scope = tool::ExecutionScopeFromContext(ctx);
  if (!scope || scope->robot_id.empty()) {
    return core::Fail(Refuse("ROBOT_BINDING_MISSING", "当前 Agent 或 Task 没有绑定 Robot"));
  }
  // A task id in the scope is what marks a task run; it skips the check of the direct run and
  // never gets the full record.
  const bool task_run = !scope->task_id.empty();
  if (!task_run) {
    // A direct request must belong to a run that is still going: with a completed run it ends in
    // ROBOT_RUN_SCOPE_INVALID before the robot is read.
    if (auto direct =
            robots_.ValidateDirectRunScope(scope->project_id, scope->run_id, scope->agent_id, scope->robot_id);
        !direct) {
      return core::Fail(RobotToolError(direct.error()));
    }
  }
  // Two sources are needed: this record supplies the skills and the pilot, the device view below
  // supplies the facts and the current work. Failing to read either fails the call.
  auto robot = robots_.GetRobot(scope->robot_id);
  if (!robot) return core::Fail(RobotToolError(robot.error()));
  auto device = robots_.Device(scope->robot_id);
  if (!device) return core::Fail(RobotToolError(device.error()));

  core::Json result = core::Json::object();
  result["robot"] = Pick(*device, kRobotFactKeys);
  result["skills"] = SkillList(robot->skills);
  result["current_work"] = Pick(*device, kCurrentWorkKeys);
  // There is no error branch here: a state that cannot be had appears as data, with the status
  // "unavailable", and the rest of the answer still stands.
  result["physical_state"] = robot::ToJson(robots_.ReadRobotState(ctx, scope->project_id, scope->robot_id));
  // The full record is for diagnosing the robot, never part of a task.
  if (args->include_details && args->skill_name.empty() && !task_run) {
    // When the condition does not hold, the flag is ignored without an error.
    result["robot_details"] = store::ToJson(robot->pilot);
  }
  if (!args->skill_name.empty()) {
    // An empty version is passed on as it is. The service then takes the one enabled version, or
    // refuses when there are several.
    auto detail = robots_.GetInstalledSkillPackageDetail(scope->robot_id, args->skill_name, args->skill_version);
    if (!detail) return core::Fail(RobotToolError(detail.error()));
    result["skill_contract"] = SkillContract(*detail);
  }
  AddCurrentWork(admission_, workflows_, executions_, scope->project_id, robot->pilot, result);
  if (!args->execution_id.empty()) {
    // An execution asked for by id must be delivered or refused, so a failure here discards
    // everything gathered above.
    if (auto added = AddExecution(executions_, *scope, *args, result); !added) return core::Fail(added.error());
  }
  return tool::OKResult(result);
}

}  // namespace talveron::agent::robottools
