// Stand-ins for the agent runtime as the workflow's planner: one that only
// plans, one that also assigns, and one that also plans with a summary.
// Each answers from a settable function and records what it was asked.
#pragma once

#include <functional>
#include <vector>

#include "internal/workflow/collaborators.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::workflow {

// Plans through PlanTask only.
class FakePlanner : public Planner {
 public:
  using PlanFunc = std::function<core::Result<TaskPlanResult>(const TaskPlanRequest&)>;

  // One agent step "完成任务" with the summary "先做再报".
  FakePlanner();
  core::Result<std::vector<store::SubTaskDraft>> PlanTask(const core::Context& ctx,
                                                          const TaskPlanRequest& request) override EXCLUDES(mu_);

  // What every planning call answers (PlanTask drops the summary).
  void SetPlan(PlanFunc plan) EXCLUDES(mu_);
  std::vector<TaskPlanRequest> PlanRequests() const EXCLUDES(mu_);

 protected:
  core::Result<TaskPlanResult> plan(const TaskPlanRequest& request) EXCLUDES(mu_);

  mutable core::Mutex mu_;

 private:
  PlanFunc plan_ GUARDED_BY(mu_);
  std::vector<TaskPlanRequest> plan_requests_ GUARDED_BY(mu_);
};

// Also chooses the agent (and robot) of a task.
class FakeAssigningPlanner : public FakePlanner, public TaskAssignmentResolver {
 public:
  using AssignFunc = std::function<core::Result<TaskAssignment>(const TaskAssignmentRequest&)>;

  // The task's required role as its agent, no robot.
  FakeAssigningPlanner();
  core::Result<TaskAssignment> ResolveTaskAssignment(const core::Context& ctx,
                                                     const TaskAssignmentRequest& request) override EXCLUDES(mu_);

  void SetAssign(AssignFunc assign) EXCLUDES(mu_);
  std::vector<TaskAssignmentRequest> AssignmentRequests() const EXCLUDES(mu_);

 private:
  AssignFunc assign_ GUARDED_BY(mu_);
  std::vector<TaskAssignmentRequest> assignment_requests_ GUARDED_BY(mu_);
};

// Also plans with a summary, the way the agent runtime prefers.
class FakePlanningRuntime final : public FakeAssigningPlanner, public TaskPlanResultProvider {
 public:
  core::Result<TaskPlanResult> PlanTaskWithResult(const core::Context& ctx, const TaskPlanRequest& request) override;
};

}  // namespace talveron::workflow
