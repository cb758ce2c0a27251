/*
 * Builds the message that returns a refused planning or decision answer to its agent, by appending
 * the validation error to one of two fixed texts.
 */
#include "internal/agent/tasks/correction_prompts.h"

namespace talveron::agent::tasks {

namespace correction_texts {

constexpr std::string_view kTaskPlanning =
    "上一份 Task Planning 输出没有通过机器契约校验。\n"
    "不要解释，也不要沿用上一份的非法结构；请基于同一 Task 上下文重新输出包含 summary 和 subtasks 的完整 JSON。\n"
    "robot_skill SubTask 的步骤定义仍然只能包含 skill_name、skill_version 和 intent，intent 只描述稳定的业务意图。\n"
    "只有当校验错误发生变化或获得了新信息时才继续修正；重复同一错误会结束本次 Run。\n"
    "校验错误：";

constexpr std::string_view kRobotDecision =
    "上一份 Robot Decision 回复没有通过类型化契约校验。\n"
    "不要解释，不要输出 Markdown 或代码块；请按同一请求的 response_schema 重新返回一个完整的 JSON 对象。\n"
    "不要重复已经成功的工具查询。\n"
    "只有当校验错误发生变化或获得了新信息时才继续修正；重复同一错误会结束本次 Run。\n"
    "校验错误：";

}  // namespace correction_texts

// The error is appended verbatim with no separator, so the fixed text has to keep ending in its
// open "校验错误：" label for the two to read as one line.
std::string TaskPlanningCorrectionPrompt(std::string_view validation_error) {
  return std::string(correction_texts::kTaskPlanning) + std::string(validation_error);
}

std::string RobotDecisionCorrectionPrompt(std::string_view validation_error) {
  return std::string(correction_texts::kRobotDecision) + std::string(validation_error);
}

}  // namespace talveron::agent::tasks
