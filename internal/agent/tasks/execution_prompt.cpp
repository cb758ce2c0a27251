/*
 * Builds the prompt a task agent gets for advancing one subtask. Build asks Document for the data,
 * serialises it and has BuildTaskExecutionPrompt put the role's duty and the fixed contract in
 * front. Document takes the task, the current subtask and the answer from the execution passed in,
 * but dependency results and finished subtasks from the workflow view it requests. It stops at the
 * first source that fails, except for the robot snapshot, which falls back to an empty object.
 */
#include "internal/agent/tasks/execution_prompt.h"

#include <map>
#include <optional>
#include <utility>

#include "internal/agent/tasks/interaction_document.h"
#include "internal/agent/tasks/robot_catalog.h"
#include "internal/store/errors.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/workflows.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::tasks {
namespace {

constexpr std::string_view kDefaultRoleInstruction = "你是当前 Task 的结果责任人，只推进 current_subtask。";

// The names current_subtask, execution_guidance, current_skill_contract and live_resource_snapshot
// are keys that Document writes; renaming one there without changing this text would point the
// agent at a member that does not exist.
constexpr std::string_view kRobotRoleInstruction =
    "你是当前 Robot Task 的执行责任人，只推进 current_subtask。"
    "根据 Task input、current_subtask 中的 intent、execution_guidance、current_skill_contract 和 "
    "live_resource_snapshot "
    "组装完整的 robot.run 输入；快照可用且输入充分时立即调用 robot.run。"
    "只有当前 Skill 缺少实时 Robot 事实、快照过期或未知、场景或布局已变化、或状态互相冲突时才调用 robot.get；"
    "只有当前契约需要的地图事实缺失时才调用 map.query，同一 Run 内参数和 revision 都没有变化的查询直接复用结果。"
    "地图事实不能代替 Skill 要求的执行时物理检查。"
    "输入必须满足当前 Skill 契约；业务身份以已批准的 Task 为准；不要整体复制上一个 Skill 的结果，也不要构造伪引用。"
    "interaction.ask 只用于工具无法确定、且会改变业务结果、授权或安全选择的问题；设备忙碌或离线属于资源等待。"
    "robot.run 返回 accepted 后立即结束本 Run，不要轮询，也不要再次调用 robot.run。"
    "不要直接调用 Ability 或 Robot SDK，不要改写其他 SubTask。";

constexpr std::string_view kMapRoleInstruction =
    "你是当前 Map Task 的结果责任人，只推进 current_subtask；把明确的地图实体、generation 和 revision "
    "连同证据保存到结果中，不要改动其他 Task。";

// The completion_criteria named here sit inside the document's task object, written by
// TaskMembers.
constexpr std::string_view kMonitorRoleInstruction =
    "你是当前 Monitor Task 的独立核验者，只依据当前观测或 Artifact 核验 completion_criteria，"
    "不要代替被核验的 Agent 执行。";

constexpr std::string_view kDeveloperRoleInstruction =
    "你是当前 Developer Task 的结果责任人，只推进 current_subtask；把代码、测试或文档的真实结果和证据写入结果。";

constexpr std::string_view kExecutionContract =
    "你可以使用 Agent Profile 允许的工具，但只能在当前 Project 和已批准的范围内操作。"
    "完成时只返回 {\"kind\":\"result\",\"summary\":string,\"evidence\":object|array}，"
    "不要 Markdown，也不要代码块。"
    "确实缺少会影响结果的用户输入时，必须调用 interaction.ask；工具创建问题后立即结束本轮，"
    "不再调用任何工具，也不要返回其他交互 JSON；用户回答后，系统会在同一 Task 上下文中启动新的 Run。"
    "不要猜测缺失的输入。";

constexpr std::string_view kRobotExecutionCorrection =
    "当前 SubTask 仍然没有已保存的 Robot Execution：上一轮回复没有调用 robot.run，"
    "或者调用在执行前被输入校验拒绝。请先阅读紧邻的结构化工具错误；"
    "如果是 Skill 输入模型的字段错误，按 current_skill_contract 修正完整输入，不要重放相同的参数。"
    "current_subtask 中 intent 的字段名和值只是规划提示，不能代替 Skill 的输入值；"
    "Task 或地图中的 {x, y, z} 位置只是规划提示，不是 Skill 的位姿引用；"
    "与契约不符的抓取或放置可选 pose_hint 应省略，交给 Skill 实时观测。"
    "不要编造 execution id 或 accepted 状态。修正后只调用一次 robot.run；"
    "只有确实缺少会改变业务结果、授权或安全选择的用户输入时，才调用 interaction.ask。";

// An object whose keys are written in ascending order.
core::Json KeysAscending(std::map<std::string, core::Json> members) {
  // The map parameter has already sorted the members, so callers may list them in any order; it is
  // this function's own copy, so the values can be moved out.
  core::Json out = core::Json::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

// The skill a subtask names by its skill_name and skill_version.
struct NamedSkill {
  std::string skill_name;
  std::string skill_version;
};

// Missing and null both read as an empty string, so the result does not tell whether the key was
// there; any other non-string, such as 3, fails with the key in the message.
core::Result<std::string> StringMember(const core::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return core::Fail(std::string(key) + " 必须是字符串");
  return it->get<std::string>();
}

// The skill a subtask's step definition names; none for a definition
// that is empty or null.
core::Result<std::optional<NamedSkill>> SkillOfSubTask(const core::Json& definition) {
  std::string text = core::RawText(definition);
  std::string_view trimmed = core::TrimUnicodeSpace(text);
  // Blank text would not parse, so it is caught here with null and means no skill, not an error.
  // An object such as {} goes on and yields a NamedSkill with two empty strings, so callers that
  // need a skill must test the name as well as the optional.
  if (trimmed.empty() || trimmed == "null") return std::optional<NamedSkill>();
  auto parsed = core::Parse(trimmed);
  if (!parsed) return core::Fail(parsed.error());
  if (!parsed->is_object()) return core::Fail("SubTask 的步骤定义必须是 JSON object");
  NamedSkill out;
  auto name = StringMember(*parsed, "skill_name");
  if (!name) return core::Fail(name.error());
  auto version = StringMember(*parsed, "skill_version");
  if (!version) return core::Fail(version.error());
  out.skill_name = std::move(*name);
  out.skill_version = std::move(*version);
  return std::optional<NamedSkill>(std::move(out));
}

core::Json WorkflowMembers(const store::Workflow& workflow) {
  return KeysAscending({{"id", workflow.id},
                        {"goal", workflow.goal},
                        {"status", workflow.status},
                        {"approved_scope", workflow.approved_scope}});
}

core::Json TaskMembers(const store::Task& task) {
  return KeysAscending({{"required_role", task.required_role},
                        {"assigned_agent_id", task.assigned_agent_id},
                        {"assigned_robot_id", task.assigned_robot_id},
                        {"goal", task.goal},
                        {"input", task.input},
                        {"completion_criteria", task.completion_criteria}});
}

// Lists direct dependencies only, whatever their status: if A depends on B and B on C, the result
// for A holds B alone. A dependency whose task is not in the view is left out without an error.
core::Json DependencyResults(const store::WorkflowView& view, const std::string& task_id) {
  core::Json out = core::Json::array();
  for (const auto& dependency : view.dependencies) {
    if (dependency.task_id != task_id) continue;
    for (const auto& task : view.tasks) {
      if (task.id != dependency.depends_on_task_id) continue;
      out.push_back(KeysAscending({{"task_id", task.id},
                                   {"goal", task.goal},
                                   {"status", task.status},
                                   {"result", task.result_summary},
                                   {"evidence", task.evidence}}));
      break;
    }
  }
  return out;
}

// The current subtask is left out even if the view already has it as completed, since the document
// carries it separately as current_subtask.
core::Json CompletedSubTasks(const store::WorkflowView& view, const std::string& task_id,
                             const std::string& current_id) {
  core::Json out = core::Json::array();
  for (const auto& subtask : view.subtasks) {
    if (subtask.task_id != task_id || subtask.id == current_id || subtask.status != store::kWorkStatusCompleted) {
      continue;
    }
    // Read leniently: an unreadable definition names no skill.
    NamedSkill skill;
    // The tests must keep this order: named guards against a failed read, *named against a
    // definition without a skill, and only then may **named be moved from. The subtask is listed
    // either way, if need be with empty names.
    if (auto named = SkillOfSubTask(subtask.spec_json); named && *named) skill = std::move(**named);
    out.push_back(KeysAscending({{"subtask_id", subtask.id},
                                 {"skill_name", skill.skill_name},
                                 {"skill_version", skill.skill_version},
                                 {"status", subtask.status},
                                 {"execution_id", subtask.execution_ref},
                                 {"result_summary", subtask.goal + "已完成"},
                                 {"evidence_refs", subtask.evidence}}));
  }
  return out;
}

// The catalog entry of the skill the current robot subtask names, with its
// documentation; null when it names none.
core::Result<core::Json> CurrentSkillContract(store::RobotPilots& pilots, store::RobotSkillPackages& packages,
                                              const workflow::TaskExecution& execution) {
  // Needs at least one subtask; Document has refused every count but one before it calls this.
  auto named = SkillOfSubTask(execution.subtasks.front().spec_json);
  if (!named) return core::Fail(core::Error::Wrap("解析当前 Robot SubTask", named.error()));
  if (!*named || (*named)->skill_name.empty()) return core::Json(nullptr);
  const NamedSkill& wanted = **named;

  RobotCatalog catalog(pilots, packages);
  auto view = catalog.Build(execution.workflow, execution.task);
  if (!view) return core::Fail(view.error());
  for (auto& skill : view->skills) {
    if (skill.name != wanted.skill_name) continue;
    // Without a wanted version the first entry of that name wins, so catalog order decides. With
    // "1.0" and "2.0" listed in that order, no version gives "1.0"; versions are compared as plain
    // strings, so "2" matches neither.
    if (!wanted.skill_version.empty() && skill.version != wanted.skill_version) continue;
    // Fetched for the matching entry alone, and attached before ToJson converts that entry; a
    // failed read fails the whole contract.
    auto documentation = catalog.SkillDocumentation(skill.name, skill.version);
    if (!documentation) return core::Fail(documentation.error());
    skill.documentation = std::move(*documentation);
    return ToJson(skill);
  }
  return core::Fail(core::Error::Wrap(
      "当前 Robot 未安装或未启用 Skill " + wanted.skill_name + "@" + wanted.skill_version, store::ErrInvalidState));
}

// The assigned robot as its latest pilot reports it; an empty object
// without a robot or without a readable pilot.
core::Json LiveResourceSnapshot(store::RobotPilots& pilots, const store::Task& task) {
  if (core::TrimUnicodeSpace(task.assigned_robot_id).empty()) return core::Json::object();
  auto pilot = pilots.GetActiveRobotPilot(task.assigned_robot_id);
  // The lookup error is dropped so that the prompt can still be built; the robot duty tells the
  // agent to call robot.get when live facts are missing.
  if (!pilot) return core::Json::object();
  RobotDimensions dimensions = RobotDimensionsOf(*pilot);
  return KeysAscending({{"robot_id", pilot->robot_id},
                        {"robot_status", pilot->robot_status},
                        {"pilot_status", pilot->status},
                        {"ability_framework_status", pilot->ability_framework_status},
                        {"current_execution_id", pilot->current_execution_id},
                        {"base_footprint_radius_m", dimensions.base_footprint_radius_m},
                        {"navigation_resolution_m", dimensions.navigation_resolution_m},
                        {"manipulation_work_distance_m", dimensions.manipulation_work_distance_m}});
}

}  // namespace

// Roles are matched exactly, including case and spaces, so "Robot" gets the default sentence.
std::string_view TaskRoleInstruction(std::string_view role) {
  if (role == "robot") return kRobotRoleInstruction;
  if (role == "map") return kMapRoleInstruction;
  if (role == "monitor") return kMonitorRoleInstruction;
  if (role == "developer") return kDeveloperRoleInstruction;
  return kDefaultRoleInstruction;
}

std::string_view TaskExecutionContract() { return kExecutionContract; }

std::string_view RobotExecutionCorrection() { return kRobotExecutionCorrection; }

std::string BuildTaskExecutionPrompt(std::string_view role, std::string_view document) {
  std::string out(TaskRoleInstruction(role));
  out += " ";
  out += kExecutionContract;
  out += "\nTask：";
  out += document;
  return out;
}

core::Result<core::Json> TaskExecutionPrompt::Document(const workflow::TaskExecution& execution) const {
  // Checked before anything else because front() on an empty vector is undefined, and a second
  // subtask would be left out of the document unnoticed.
  if (execution.subtasks.size() != 1) {
    return core::Fail(core::Error::Wrap("Task Agent 每次必须只推进一个 SubTask", store::ErrInvalidState));
  }
  const store::Task& task = execution.task;
  const store::SubTask& current = execution.subtasks.front();

  auto view = workflows_.GetWorkflowView(execution.workflow.id);
  if (!view) return core::Fail(view.error());

  // Stays null for every role but robot, so the key is still written.
  core::Json contract = nullptr;
  if (task.required_role == "robot") {
    auto found = CurrentSkillContract(pilots_, packages_, execution);
    if (!found) return core::Fail(found.error());
    contract = std::move(*found);
  }
  // Not tied to the robot role: a task of another role that has an assigned robot gets its
  // snapshot too.
  core::Json snapshot = LiveResourceSnapshot(pilots_, task);

  std::string guidance;
  // Calling an empty std::function would throw, so without a provider the guidance stays an empty
  // string.
  if (guidance_) {
    auto text = guidance_(execution.project.id, task.required_role);
    if (!text) return core::Fail(text.error());
    guidance = std::move(*text);
  }

  // All nine keys are written on every success, with null, {}, [] or an empty string for what does
  // not apply. The order of this list has no effect on the output.
  return KeysAscending({
      {"workflow", WorkflowMembers(execution.workflow)},
      {"task", TaskMembers(task)},
      {"dependency_results", DependencyResults(*view, task.id)},
      {"completed_subtasks", CompletedSubTasks(*view, task.id, current.id)},
      {"current_subtask", store::ToJson(current)},
      {"execution_guidance", guidance},
      {"current_skill_contract", std::move(contract)},
      {"live_resource_snapshot", std::move(snapshot)},
      {"interaction_answer", execution.answer ? InteractionAnswerDocument(*execution.answer) : core::Json(nullptr)},
  });
}

core::Result<std::string> TaskExecutionPrompt::Build(const workflow::TaskExecution& execution) const {
  auto document = Document(execution);
  if (!document) return core::Fail(document.error());
  // Duty sentence and document are built from the same task role, so the robot duty goes out with
  // the robot's contract lookup done.
  return BuildTaskExecutionPrompt(execution.task.required_role, core::Marshal(*document));
}

}  // namespace talveron::agent::tasks
