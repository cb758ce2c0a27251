/*
 * Builds the text that asks a model how to recover from a failed subtask. The request, the robot
 * catalog and the pending subtasks are gathered into one JSON document, which is then appended to
 * a fixed instruction. The functions share no state: the caller lists the subtasks, builds the
 * document and passes it on in serialized form.
 */
#include "internal/agent/tasks/recovery_prompt.h"

#include <map>

#include "internal/agent/tasks/interaction_document.h"
#include "pkg/core/json.h"

namespace talveron::agent::tasks {
namespace {

// The field names and both decision values must match what ReadTaskRecoveryAnswer accepts, since
// that reader refuses unknown keys and other decisions. A change to the answer format has to be
// made in both places.
constexpr std::string_view kRecoveryInstruction =
    "当前 Robot Skill 已明确失败，它的物理执行已经结束。请判断当前 Task 能否在已批准的范围内恢复。"
    "只返回一个 JSON 对象，包含 decision（\"revise_pending\" 或 \"fail_task\"）、summary 和 replacements 三个字段，"
    "不要输出 Markdown、解释或代码块。"
    "replacements 中的每个 SubTask 包含 id、kind（\"robot_skill\" 或 \"agent_step\"）、goal、spec（object）、"
    "completion_criteria（object）和 depends_on（列表）。\n"
    "revise_pending 必须给出完整的剩余步骤列表，它会替换所有尚未开始的步骤。"
    "只能选择 robot_catalog 中已安装并启用的 Skill，并使用它的精确版本。"
    "robot_skill 的 spec 必须且只能包含 skill_name、skill_version 和 intent；intent 只说明本次恢复所改变的稳定业务意图"
    "及其依据，不要写 request_key、地图 generation、最终底盘位姿或完整的 robot.run 输入；"
    "精确位姿和执行参数由下一次执行 Run 根据当前地图和机器人状态计算。"
    "不要写 stage、action 或 ability 标识，不要重放相同的 request_key，不要改动已完成的步骤。\n"
    "在已批准的范围内没有安全的恢复方式时，返回 fail_task，replacements 为空列表。"
    "\n恢复上下文：";

}  // namespace

std::vector<store::SubTask> MustListSubTasks(store::Workflows& workflows, const std::string& task_id) {
  auto subtasks = workflows.ListSubTasks(task_id);
  if (!subtasks) return {};
  return std::move(*subtasks);
}

core::Json TaskRecoveryContextDocument(const workflow::TaskRecoveryRequest& request,
                                       const RobotTaskPlanningView& catalog,
                                       const std::vector<store::SubTask>& pending_subtasks) {
  core::Json pending = core::Json::array();
  for (const auto& subtask : pending_subtasks) pending.push_back(store::ToJson(subtask));
  // The map sorts the keys, so the order of the entries here does not matter and the copy below
  // inserts them from approved_scope to workflow_goal.
  std::map<std::string, core::Json> members{
      {"workflow_goal", request.workflow.goal},
      {"approved_scope", store::RawOrJson(request.workflow.approved_scope, "null")},
      {"task_goal", request.task.goal},
      {"failed_subtask", store::ToJson(request.subtask)},
      {"robot_execution", store::ToJson(request.execution)},
      {"pending_subtasks", std::move(pending)},
      {"robot_catalog", ToJson(catalog)},
      {"interaction_answer", request.answer ? InteractionAnswerDocument(*request.answer) : core::Json(nullptr)},
  };
  core::Json out = core::Json::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

std::string_view TaskRecoveryInstruction() { return kRecoveryInstruction; }

std::string BuildTaskRecoveryPrompt(std::string_view context_document) {
  std::string out(kRecoveryInstruction);
  // No separator is added, because the instruction already ends with the label that introduces the
  // document.
  out += context_document;
  return out;
}

}  // namespace talveron::agent::tasks
