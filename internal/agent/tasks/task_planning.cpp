// Planning runs: a task broken down into subtasks by its assigned agent.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/agent/tasks/await_end.h"
#include "internal/agent/tasks/plan_check.h"
#include "internal/agent/tasks/planning_prompt.h"
#include "internal/agent/tasks/planning_skills.h"
#include "internal/agent/tasks/robot_catalog.h"
#include "internal/agent/tasks/run_driver.h"
#include "internal/agent/tasks/task_runs.h"
#include "internal/workflow/errors.h"

namespace talveron::agent::tasks {

// Same run as PlanTaskWithResult, with everything but the subtasks dropped from the result.
core::Result<std::vector<store::SubTaskDraft>> TaskRuns::PlanTask(const core::Context& ctx,
                                                                  const workflow::TaskPlanRequest& request) {
  auto result = PlanTaskWithResult(ctx, request);
  if (!result) return std::unexpected(result.error());
  return std::move(result->subtasks);
}

core::Result<workflow::TaskPlanResult> TaskRuns::PlanTaskWithResult(const core::Context& ctx,
                                                                    const workflow::TaskPlanRequest& request) {
  return AwaitEnd<workflow::TaskPlanResult>([&](auto done) { StartPlanTask(ctx, request, std::move(done)); });
}

// Failures before the agent starts are reported through done on the spot, so a caller must be
// ready for done to run before this returns.
void TaskRuns::StartPlanTask(const core::Context& ctx, const workflow::TaskPlanRequest& request,
                             workflow::TaskPlanDone done) {
  // The stored task, not the request's copy, decides the role, the agent and what the plan is
  // checked against.
  auto task = workflows_.GetTask(request.task.id);
  if (!task) return done(std::unexpected(core::Error::Wrap("Task Planning 缺少持久 Task", task.error())));

  const std::string input = TaskPlanningInput(request.task, request.answer);
  // What the reviewer accepted and what it checks against, shared with the
  // run until it ends.
  struct Review {
    store::Task task;
    RobotTaskPlanningView catalog;
    std::optional<workflow::TaskPlanResult> accepted;
  };
  // Shared because the reviewer and the completion callback both use it after this function may
  // have returned.
  auto review = std::make_shared<Review>();
  review->task = std::move(*task);
  std::string catalog_text;
  // For other roles the catalog stays empty, and so does its prompt text.
  if (review->task.required_role == "robot") {
    auto built = RobotCatalog(robot_pilots_, robot_skill_packages_).Build(request.workflow, review->task);
    if (!built) return done(std::unexpected(built.error()));
    review->catalog = std::move(*built);
    catalog_text = RobotCatalogPromptText(review->catalog);
  }
  // Comes after the catalog is built, since the skills are given that catalog.
  auto skills = TaskPlanningSkills(runtime_, robot_skill_packages_, request.project.id, review->task.assigned_agent_id,
                                   review->catalog);
  if (!skills) return done(std::unexpected(skills.error()));

  TaskAgentRun run =
      TaskAgentRunOf(request.project, request.conversation, request.workflow, review->task, request.answer);
  run.prompt = BuildTaskPlanningPrompt(input, catalog_text);
  run.planning_skills = std::move(*skills);
  run.run_kind = "task_planning";
  // The same check decides whether the answer is accepted and yields the plan. An accepted plan is
  // kept, so it need not be decoded again at the end; a refused one returns its error and leaves
  // the kept plan alone.
  run.reviewers.push_back([review](const std::string& text) -> core::Status {
    auto result = DecodeAndValidateTaskPlanResult(text, review->task, review->catalog);
    if (!result) return std::unexpected(result.error());
    review->accepted = std::move(*result);
    return core::Ok();
  });
  driver_->StartTaskAgent(ctx, std::move(run),
                          [review, done = std::move(done)](core::Result<std::string> text) mutable {
                            if (!text) return done(std::unexpected(text.error()));
                            // With no accepted plan on record, the final text goes through the
                            // same validation here, so a plan reaches done only after passing it.
                            if (!review->accepted) {
                              return done(DecodeAndValidateTaskPlanResult(*text, review->task, review->catalog));
                            }
                            // Moved out of the shared state, which has no further use once the run
                            // has ended.
                            done(std::move(*review->accepted));
                          });
}

}  // namespace talveron::agent::tasks
