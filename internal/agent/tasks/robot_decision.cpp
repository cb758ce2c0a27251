// The decision a robot skill asks of its agent at a safe checkpoint: one
// short run that sees only the request, with the agent's project skills,
// whose answer is held to a typed JSON object and corrected by the agent
// while it is not one.
#include <memory>
#include <optional>

#include "internal/agent/runtime/purpose_profile.h"
#include "internal/agent/tasks/await_end.h"
#include "internal/agent/tasks/decision_answer.h"
#include "internal/agent/tasks/decision_prompt.h"
#include "internal/agent/tasks/planning_skills.h"
#include "internal/agent/tasks/run_driver.h"
#include "internal/agent/tasks/task_runs.h"
#include "pkg/core/json.h"

namespace talveron::agent::tasks {

core::Result<core::Json> TaskRuns::ResolveRobotAgentRequest(const core::Context& ctx,
                                                            const workflow::RobotAgentDecisionRequest& request) {
  return AwaitEnd<core::Json>([&](auto done) { StartRobotAgentRequest(ctx, request, std::move(done)); });
}

void TaskRuns::StartRobotAgentRequest(const core::Context& ctx, const workflow::RobotAgentDecisionRequest& request,
                                      workflow::RobotAgentDecisionDone done) {
  const bool navigation = IsNavigationDecision(request.execution.skill_name);
  // No robot catalog: a decision loads only the agent's own project skills.
  auto skills = TaskPlanningSkills(runtime_, robot_skill_packages_, request.project.id, request.task.assigned_agent_id,
                                   RobotTaskPlanningView{});
  if (!skills) return done(core::Fail(skills.error()));

  // What the reviewer accepted, shared with the run until it ends.
  auto kept = std::make_shared<std::optional<core::Json>>();
  TaskAgentRun run =
      TaskAgentRunOf(request.project, request.conversation, request.workflow, request.task, request.answer);
  run.prompt = BuildRobotAgentRequestPrompt(core::Marshal(RobotAgentRequestDocument(request)), navigation);
  run.planning_skills = std::move(*skills);
  run.run_kind = std::string(runtime::kRunKindTaskExecution);
  run.runtime_purpose = std::string(navigation ? runtime::kModeRobotNavigationDecision : runtime::kModeRobotDecision);
  run.reviewers.push_back([kept](const std::string& text) -> core::Status {
    auto decision = ReadRobotAgentDecision(text);
    if (!decision) return core::Fail(decision.error());
    *kept = std::move(*decision);
    return core::Ok();
  });
  driver_->StartTaskAgent(ctx, std::move(run), [kept, done = std::move(done)](core::Result<std::string>&& text) {
    if (!text) return done(core::Fail(text.error()));
    core::Json decision = *kept ? std::move(**kept) : core::Json::object();
    if (auto checked = CheckRobotAgentDecision(decision); !checked) return done(core::Fail(checked.error()));
    done(std::move(decision));
  });
}

}  // namespace talveron::agent::tasks
