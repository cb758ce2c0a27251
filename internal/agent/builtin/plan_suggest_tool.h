// "plan.suggest": the leader of a conversation the user put into Plan Mode
// submits a complete plan (goal, summary, approved scope, constraints,
// completion criteria, an optional exact map selection, the leader's tasks
// and their order). The plan's shape is checked strictly so that the model
// gets a precise correction; a valid plan goes to the submitter, which
// creates or revises the project's reviewable proposal. The tool never
// approves or runs a plan.
//
// Result data: {"plan_proposal_id","revision","status","action":"review_plan"}.
// Refusals (never retryable), in the order they are checked:
//   PLAN_SUGGEST_UNAVAILABLE    "Plan suggestion 服务未装配"
//   BAD_ARGUMENTS               "参数不是合法 JSON: <cause>"
//   BAD_ARGUMENTS               "goal 不能为空"
//   BAD_ARGUMENTS               ValidatePlanSuggestionArgs's message
//   PLAN_SUGGEST_SCOPE_INVALID  "plan.suggest 只能由显式 Plan Mode 的 Leader Run 调用"
//   BAD_ARGUMENTS               "显式 Plan Mode 必须提交 tasks；每个 Task 只描述业务目标、角色、能力和资源范围"
//   PLAN_SUGGEST_FAILED         the submitter's error text
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/builtin/agent_tool_creator.h"
#include "internal/tool/tool.h"

namespace talveron::agent::builtin {

// The arguments as decoded; raw fields as given, null when left out.
struct PlanSuggestArgs {
  std::string goal;
  std::string summary;
  core::Json approved_scope;
  core::Json constraints;
  core::Json completion_criteria;
  core::Json map_binding;
  std::vector<store::TaskDraft> tasks;
  std::vector<store::TaskDependency> dependencies;
};

class PlanSuggestTool final : public tool::Tool {
 public:
  // submitter may be null (the tool then refuses every call); it must
  // outlive the tool.
  explicit PlanSuggestTool(PlanProposalSubmitter* submitter) : submitter_(submitter) {}
  tool::Definition Def() const override;
  core::Result<std::string> Run(const core::Context& ctx, std::string_view args_json) override;

 private:
  PlanProposalSubmitter* submitter_;
};

// The checks of a plan besides its goal and tasks being present, first
// failure wins: the summary, the approved skills, each task
// ("tasks[<i>]: <rule>"), constraints and completion criteria, the map
// binding.
core::Status ValidatePlanSuggestionArgs(const PlanSuggestArgs& args);

// The checks of one task against the approved skills.
core::Status ValidatePlanTask(const store::TaskDraft& task, const std::set<std::string>& allowed_skills);

// The trimmed, non-empty names of approved_scope.allowed_skills; none when
// the scope is left out or "{}". Fails "approved_scope 必须是对象: <cause>".
core::Result<std::set<std::string>> PlanAllowedSkills(const core::Json& approved_scope);

}  // namespace talveron::agent::builtin
