/*
 * Requests are logged and answer functions swapped under one mutex, which the planning and
 * assigning halves share. Both planning entry points go through plan, so PlanRequests lists their
 * calls in one sequence. The answer function runs on a copy after the lock is released, so it may
 * itself call the setters or read the logs.
 */
#include "internal/workflow/task_launch_testing.h"

#include <utility>

#include "pkg/core/mutex.h"

namespace talveron::workflow {

FakePlanner::FakePlanner()
    : plan_([](const TaskPlanRequest&) -> core::Result<TaskPlanResult> {
        TaskPlanResult result;
        result.summary = "先做再报";
        result.subtasks = {store::SubTaskDraft{"", "agent_step", "完成任务", {}, {}, {}}};
        return result;
      }) {}

core::Result<std::vector<store::SubTaskDraft>> FakePlanner::PlanTask(const core::Context& /*ctx*/,
                                                                     const TaskPlanRequest& request) {
  auto planned = plan(request);
  if (!planned) return core::Fail(planned.error());
  // The explicit move is needed because a member of a local is not moved implicitly.
  return std::move(planned->subtasks);
}

void FakePlanner::SetPlan(PlanFunc plan) {
  core::MutexLock lock(mu_);
  plan_ = std::move(plan);
}

std::vector<TaskPlanRequest> FakePlanner::PlanRequests() const {
  core::MutexLock lock(mu_);
  return plan_requests_;
}

core::Result<TaskPlanResult> FakePlanner::plan(const TaskPlanRequest& request) {
  PlanFunc plan;
  {
    core::MutexLock lock(mu_);
    // Logged before the answer is known, so failed calls count too.
    plan_requests_.push_back(request);
    // A SetPlan during a running call takes effect from the next call.
    plan = plan_;
  }
  return plan(request);
}

FakeAssigningPlanner::FakeAssigningPlanner()
    : assign_([](const TaskAssignmentRequest& request) -> core::Result<TaskAssignment> {
        // An empty required role passes through as an empty agent, not an error.
        return TaskAssignment{request.task.required_role, ""};
      }) {}

core::Result<TaskAssignment> FakeAssigningPlanner::ResolveTaskAssignment(const core::Context& /*ctx*/,
                                                                         const TaskAssignmentRequest& request) {
  AssignFunc assign;
  {
    core::MutexLock lock(mu_);
    assignment_requests_.push_back(request);
    assign = assign_;
  }
  return assign(request);
}

void FakeAssigningPlanner::SetAssign(AssignFunc assign) {
  core::MutexLock lock(mu_);
  assign_ = std::move(assign);
}

std::vector<TaskAssignmentRequest> FakeAssigningPlanner::AssignmentRequests() const {
  core::MutexLock lock(mu_);
  return assignment_requests_;
}

core::Result<TaskPlanResult> FakePlanningRuntime::PlanTaskWithResult(const core::Context& /*ctx*/,
                                                                     const TaskPlanRequest& request) {
  // Takes no lock here, since plan must be entered without mu_ held.
  return plan(request);
}

}  // namespace talveron::workflow
