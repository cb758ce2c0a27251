/*
 * Builds the text given to the model for a planning run. TaskPlanningInput and
 * RobotCatalogPromptText each turn their data into compact JSON text, and BuildTaskPlanningPrompt
 * puts these texts after the fixed instruction. Nothing is shared but that constant, so the pieces
 * can be built in either order.
 */
#include "internal/agent/tasks/planning_prompt.h"

#include "internal/agent/tasks/interaction_document.h"
#include "pkg/core/json.h"

namespace talveron::agent::tasks {

const char* const kTaskPlanningInstruction =
    "你正在为当前 Task 制定执行计划。请把 Task 拆解为可以独立推进的类型化 SubTask，"
    "只返回一个 JSON object，包含 summary 和 subtasks 两个字段，不要输出 Markdown、解释或代码块。\n"
    "每个 SubTask 包含 id、kind（\"robot_skill\" 或 \"agent_step\"）、goal、spec（object）、"
    "completion_criteria（object）和 depends_on（SubTask id 列表）。\n"
    "summary 用一到两句话向主会话说明计划，不写推理过程。\n"
    "所有 object 都必须是带命名字段的合法 JSON object，不要在 object 中放自由文本。\n"
    "depends_on 只表达真实的执行顺序；同一 Task 的 SubTask 会按依赖顺序逐个执行。\n"
    "Robot Task：按业务步骤拆分，只生成 robot_skill SubTask；spec 必须且只能包含 skill_name、skill_version 和 intent，"
    "不要写 input、constraints、validation、stage、action 或 ability 标识。intent 只描述稳定的业务意图，"
    "不是 Skill 的输入模型；规划位姿（pose_hint）留在 Task 输入中；精确位姿、持有物体和实时状态留给之后的执行 Run "
    "确定；"
    "业务完成要求写进该 SubTask 自己的 completion_criteria。不要把上一个 Skill 的完整结果传给下一个 Skill，"
    "不要写 $ref 或 \"subtask:...\" 之类的伪引用。只能选择目录中列出的已安装并启用的 Skill；"
    "需要理解某个 Skill 时，用 skill 工具加载它的正文。\n"
    "其他 Task：只生成 agent_step SubTask。\n"
    "当前 Task：";

std::string TaskPlanningInput(const store::TaskDraft& task, const std::optional<store::Interaction>& answer) {
  core::Json document = core::Json::object();
  // The document keeps insertion order, so the answer has to be added before "task" for the keys
  // to come out ascending.
  if (answer) document["interaction_answer"] = InteractionAnswerDocument(*answer);
  document["task"] = store::ToJson(task);
  return core::Marshal(document);
}

std::string RobotCatalogPromptText(const RobotTaskPlanningView& catalog) {
  // Works on a copy because the caller's catalog must keep its actions; emptied lists leave no key
  // in the JSON.
  RobotTaskPlanningView copy = catalog;
  for (auto& skill : copy.skills) {
    skill.required_actions.clear();
    skill.stop_actions.clear();
  }
  return "\n已分配 Robot 的统一执行目录：" + core::Marshal(ToJson(copy));
}

std::string BuildTaskPlanningPrompt(const std::string& input_document, const std::string& robot_catalog_text) {
  return std::string(kTaskPlanningInstruction) + input_document + robot_catalog_text;
}

}  // namespace talveron::agent::tasks
