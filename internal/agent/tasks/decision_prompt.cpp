/*
 * Turns a skill's decision request into the text a robot agent answers. Facts from the stored
 * records and seven members of the event payload are merged into one JSON object; that object,
 * once serialised, is set behind the fixed instruction. Document and prompt are separate calls, so
 * the caller does the serialising and passes in the navigation flag.
 */
#include "internal/agent/tasks/decision_prompt.h"

#include <map>

#include "internal/store/workflows.h"
#include "pkg/core/json.h"

namespace talveron::agent::tasks {
namespace {

constexpr std::string_view kDecisionInstruction =
    "当前 Robot Skill 已在安全 checkpoint 暂停，请你做出一个局部决策。"
    "先在请求中确认 skill_name、reason、context 和 response_schema，然后严格按照 response_schema 只返回一个 JSON 对象。"
    "response_schema 由该 Skill 的回复模型生成，不是需要重新设计的协议；其中的字段可能叫 decision、choice 或 action，"
    "只能使用 schema 声明的字段和取值。"
    "schema 包含 expected_plan_revision 时，原样复制 context.plan_revision 当前的整数值，不要递增、预测或改写。"
    "存在 context.allowed_decisions 时，只能从中选择。"
    "不要返回 Markdown、解释、Python、轨迹、内部 stage 跳转或 schema 未声明的字段。"
    "抓取、放置或姿态恢复问题不是导航问题；schema 中没有替代目标位姿时，不要查询地图，也不要重新计算底盘作业位置。"
    "请求中的事实已足以做出类型化选择时立即返回，不要为了形式调用工具。";

constexpr std::string_view kNavigationAddendum =
    "\n这是一次导航决策：只有请求和 response_schema 明确允许替代目标时，才可以根据当前 Skill 契约补全目标信息；"
    "同一 Run 内参数和 revision 都没有变化的相同查询直接复用结果；"
    "一旦掌握所需事实就立即返回类型化决策，不要扩大请求的范围。";

constexpr std::string_view kRequestMarker = "\n请求：";

// The event payload's member under key; null when it is missing.
core::Json EventMember(const core::Json& event, const char* key) {
  // A payload that is no object, such as null or an array, counts as one without members, so the
  // lookup below only runs on objects.
  if (!event.is_object()) return nullptr;
  auto it = event.find(key);
  return it == event.end() ? core::Json(nullptr) : *it;
}

}  // namespace

bool IsNavigationDecision(std::string_view skill_name) { return skill_name == kNavigationSkillName; }

core::Json RobotAgentRequestDocument(const workflow::RobotAgentDecisionRequest& request) {
  // The map does the sorting: entries may be listed here in any order, and the copy into out
  // follows ascending keys.
  std::map<std::string, core::Json> members{
      {"workflow_goal", request.workflow.goal},
      {"task_goal", request.task.goal},
      {"subtask_goal", request.subtask.goal},
      {"task_input", store::RawOrJson(request.task.input, "null")},
      {"subtask_spec", store::RawOrJson(request.subtask.spec_json, "null")},
      {"assigned_robot_id", request.task.assigned_robot_id},
      {"robot_execution_id", request.execution.id},
      {"skill_name", request.execution.skill_name},
  };
  for (const char* key :
       {"stage", "decision_key", "decision_revision", "reason", "context", "response_model", "response_schema"}) {
    // None of these names is among the record keys above, so each assignment adds a member; a new
    // name that clashed would overwrite the record's value.
    members[key] = EventMember(request.event, key);
  }
  core::Json out = core::Json::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

std::string_view RobotAgentDecisionInstruction() { return kDecisionInstruction; }

std::string_view NavigationDecisionAddendum() { return kNavigationAddendum; }

std::string BuildRobotAgentRequestPrompt(std::string_view request_document, bool navigation) {
  std::string out(kDecisionInstruction);
  if (navigation) out += kNavigationAddendum;
  out += kRequestMarker;
  out += request_document;
  return out;
}

}  // namespace talveron::agent::tasks
