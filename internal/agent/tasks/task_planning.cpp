// Planning runs: a task broken down into subtasks by its assigned agent.
#include <optional>

#include "internal/agent/tasks/plan_check.h"
#include "internal/agent/tasks/planning_prompt.h"
#include "internal/agent/tasks/planning_skills.h"
#include "internal/agent/tasks/robot_catalog.h"
#include "internal/agent/tasks/run_driver.h"
#include "internal/agent/tasks/task_runs.h"
#include "internal/workflow/errors.h"

namespace talveron::agent::tasks {

core::Result<std::vector<store::SubTaskDraft>> TaskRuns::PlanTask(const core::Context& ctx,
                                                                  const workflow::TaskPlanRequest& request) {
  auto result = PlanTaskWithResult(ctx, request);
  if (!result) return std::unexpected(result.error());
  return std::move(result->subtasks);
}

core::Result<workflow::TaskPlanResult> TaskRuns::PlanTaskWithResult(const core::Context& ctx,
                                                                    const workflow::TaskPlanRequest& request) {
  auto task = workflows_.GetTask(request.task.id);
  if (!task) return std::unexpected(core::Error::Wrap("Task Planning 缺少持久 Task", task.error()));

  const std::string input = TaskPlanningInput(request.task, request.answer);
  RobotTaskPlanningView catalog;
  std::string catalog_text;
  if (task->required_role == "robot") {
    auto built = RobotCatalog(robot_pilots_, robot_skill_packages_).Build(request.workflow, *task);
    if (!built) return std::unexpected(built.error());
    catalog = std::move(*built);
    catalog_text = RobotCatalogPromptText(catalog);
  }
  auto skills =
      TaskPlanningSkills(runtime_, robot_skill_packages_, request.project.id, task->assigned_agent_id, catalog);
  if (!skills) return std::unexpected(skills.error());

  // The reviewer runs on the driver's task within this call only.
  std::optional<workflow::TaskPlanResult> accepted;
  TaskAgentRun run = TaskAgentRunOf(request.project, request.conversation, request.workflow, *task, request.answer);
  run.prompt = BuildTaskPlanningPrompt(input, catalog_text);
  run.planning_skills = std::move(*skills);
  run.run_kind = "task_planning";
  run.reviewers.push_back([&accepted, &task, &catalog](const std::string& text) -> core::Status {
    auto result = DecodeAndValidateTaskPlanResult(text, *task, catalog);
    if (!result) return std::unexpected(result.error());
    accepted = std::move(*result);
    return core::Ok();
  });
  auto text = driver_->RunTaskAgent(ctx, run);
  if (!text) return std::unexpected(text.error());
  if (!accepted) return DecodeAndValidateTaskPlanResult(*text, *task, catalog);
  return std::move(*accepted);
}

}  // namespace talveron::agent::tasks
