/*
 * Turns the text of a planning run into subtask drafts, or into an error that says why the plan
 * was refused. DecodeAndValidateTaskPlanResult decodes the text through DecodePlan and then
 * applies the rules of the task's role: a robot task may hold only robot_skill steps naming a
 * skill of the catalog, other roles only agent_step steps. Checking stops at the first problem, so
 * one error is reported even if the plan has several.
 */
#include "internal/agent/tasks/plan_check.h"

#include <fmt/format.h>

#include <set>
#include <string>

#include "internal/agent/tasks/strict_json.h"
#include "internal/store/errors.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::tasks {
namespace {

// Wrapping ErrInvalidState lets a caller recognise a broken planning rule with core::Is, whatever
// the message says.
core::Error PlanContractError(std::string message) {
  return core::Error::Wrap(std::move(message), store::ErrInvalidState);
}

// Absent and null both pass; only a value of another type is refused.
core::Status RequirePlanString(const core::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null() || it->is_string()) return core::Ok();
  return std::unexpected(core::Error::New(fmt::format("字段 {} 必须是字符串", key)));
}

// The plan with its subtask drafts; the draft reader reports wrong types.
core::Result<workflow::TaskPlanResult> DecodePlan(std::string_view text) {
  auto value = DecodeStrictJSON(text);
  if (!value) return std::unexpected(value.error());
  if (auto st = RefuseUnknownKeys(*value, {"summary", "subtasks"}); !st) return std::unexpected(st.error());
  if (auto st = RequirePlanString(*value, "summary"); !st) return std::unexpected(st.error());
  workflow::TaskPlanResult result;
  // The type is tested again because null gets past RequirePlanString; the summary then stays
  // empty.
  if (auto it = value->find("summary"); it != value->end() && it->is_string()) result.summary = it->get<std::string>();
  auto drafts = DecodeSubTaskDraftList(*value, "subtasks");
  if (!drafts) return std::unexpected(drafts.error());
  result.subtasks = std::move(*drafts);
  return result;
}

struct RobotStepDefinition {
  std::string skill_name;
  std::string skill_version;
  core::Json intent;  // absent: null
  // Tells an absent intent from an explicit null, which look the same in the field above.
  bool has_intent = false;
};

core::Result<RobotStepDefinition> DecodeRobotStepDefinition(const store::SubTaskDraft& draft) {
  if (store::IsEmptyRaw(draft.spec_json)) return std::unexpected(core::Error::New("缺少步骤定义"));
  auto value = DecodeStrictJSON(core::RawText(draft.spec_json));
  if (!value) return std::unexpected(value.error());
  if (auto st = RefuseUnknownKeys(*value, {"skill_name", "skill_version", "intent"}); !st) {
    return std::unexpected(st.error());
  }
  for (const char* key : {"skill_name", "skill_version"}) {
    if (auto st = RequirePlanString(*value, key); !st) return std::unexpected(st.error());
  }
  RobotStepDefinition step;
  step.skill_name = value->value("skill_name", "");
  step.skill_version = value->value("skill_version", "");
  if (auto it = value->find("intent"); it != value->end()) {
    // Taken over whatever its type; the caller checks that it is an object and names the subtask
    // in the error.
    step.intent = *it;
    step.has_intent = true;
  }
  return step;
}

}  // namespace

core::Result<std::vector<store::SubTaskDraft>> DecodeSubTaskDraftList(const core::Json& object, const char* key) {
  std::vector<store::SubTaskDraft> out;
  auto list = object.find(key);
  // A missing list is not an error here, so callers that need entries must check for an empty
  // result.
  if (list == object.end() || list->is_null()) return out;
  if (!list->is_array()) return std::unexpected(core::Error::New(fmt::format("字段 {} 必须是列表", key)));
  for (size_t i = 0; i < list->size(); ++i) {
    const core::Json& item = (*list)[i];
    auto st = RefuseUnknownKeys(item, {"id", "kind", "goal", "spec", "completion_criteria", "depends_on"});
    // The index counts from zero: a bad third entry of "subtasks" is reported as subtasks[2].
    if (!st) return std::unexpected(core::Error::Wrap(fmt::format("{}[{}]", key, i), st.error()));
    auto draft = store::SubTaskDraftFromJson(item);
    if (!draft) return std::unexpected(core::Error::Wrap(fmt::format("{}[{}]", key, i), draft.error()));
    out.push_back(std::move(*draft));
  }
  return out;
}

core::Result<workflow::TaskPlanResult> DecodeAndValidateTaskPlanResult(std::string_view text, const store::Task& task,
                                                                       const RobotTaskPlanningView& catalog) {
  auto result = DecodePlan(text);
  if (!result) return std::unexpected(core::Error::Wrap("Task Planning Run 返回非法 JSON", result.error()));
  // A plan without the "subtasks" key also ends up here, since the list reader returns it as
  // empty.
  if (result->subtasks.empty()) return std::unexpected(PlanContractError("Task Planning Run 未返回 SubTask"));

  // For these roles only the kind of each step is checked; the catalog and the step definitions
  // are not looked at.
  if (task.required_role != "robot") {
    for (const auto& sub : result->subtasks) {
      if (sub.kind != store::kSubTaskKindAgentStep)
        return std::unexpected(PlanContractError("非 Robot Task 只能生成 agent_step"));
    }
    return result;
  }

  std::set<std::string> skills;
  for (const auto& s : catalog.skills) skills.insert(s.name + "@" + s.version);
  for (const auto& sub : result->subtasks) {
    if (sub.kind != store::kSubTaskKindRobotSkill)
      return std::unexpected(PlanContractError("Robot Task 只能生成 robot_skill"));
    auto step = DecodeRobotStepDefinition(sub);
    if (!step) {
      return std::unexpected(
          core::Error::Wrap(fmt::format("SubTask {} 的 {} 必须且只能包含 skill_name、skill_version、intent",
                                        core::Quote(sub.id), kStepDefinitionKey),
                            step.error()));
    }
    const std::string ref = core::Trimmed(step->skill_name) + "@" + core::Trimmed(step->skill_version);
    if (!skills.contains(ref)) {
      return std::unexpected(PlanContractError(
          fmt::format("SubTask {} 引用了当前 Robot 未安装启用的 Skill {}", core::Quote(sub.id), core::Quote(ref))));
    }
    // An empty object is enough, but null, a list or a string is refused just like a missing
    // intent.
    if (!step->has_intent || !step->intent.is_object()) {
      return std::unexpected(PlanContractError(
          fmt::format("SubTask {} 的 {}.intent 必须是 JSON object", core::Quote(sub.id), kStepDefinitionKey)));
    }
  }
  return result;
}

}  // namespace talveron::agent::tasks
