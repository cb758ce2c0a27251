// The agent runtime as the workflow's planner, assignment resolver and task
// executor, and the starter of the leader's summary of an ended workflow.
// Every run it makes is an agent run outside a chat message, driven by the
// run driver (run_driver.h) in the task's own context.
//
// The operations are implemented apart: task_assignment.cpp (choosing the
// agent and robot), task_planning.cpp (planning runs), task_execution.cpp
// (execution runs), robot_decision.cpp (a robot skill's checkpoint
// decisions), task_recovery.cpp (recovery after a failed robot execution)
// and workflow_summary.cpp (the leader's summary).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/workflow/collaborators.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/log/log.h"

namespace talveron::store {
class Contexts;
class Conversations;
class Interactions;
class Projects;
class RobotExecutions;
class RobotPilots;
class RobotSkillPackages;
class Runs;
class SessionSettings;
class TaskAssignments;
class Workflows;
}  // namespace talveron::store
namespace talveron::core {
class TaskGroup;
}
namespace talveron::agent::runtime {
class Service;
}

namespace talveron::agent::tasks {

class RunDriver;
class TaskContext;

// The store areas the task runs read and write; all required, each
// outliving the task runs.
struct StoreAreas {
  store::Workflows* workflows = nullptr;
  store::Runs* runs = nullptr;
  store::Conversations* conversations = nullptr;
  store::Projects* projects = nullptr;
  store::Interactions* interactions = nullptr;
  store::Contexts* contexts = nullptr;                 // the tasks' contexts
  store::SessionSettings* session_settings = nullptr;  // execution policies
  store::TaskAssignments* assignments = nullptr;       // robot reservations
  store::RobotPilots* robot_pilots = nullptr;
  store::RobotSkillPackages* robot_skill_packages = nullptr;
  store::RobotExecutions* robot_executions = nullptr;
};

struct TaskRunsDeps {
  runtime::Service* runtime = nullptr;  // required; its clock is the task runs' clock
  StoreAreas store;                     // required
  log::Logger logger;
};

class TaskRuns final : public workflow::Planner,
                       public workflow::TaskPlanResultProvider,
                       public workflow::TaskPlanStarter,
                       public workflow::TaskAssignmentResolver,
                       public workflow::TaskExecutor,
                       public workflow::TaskRunStarter,
                       public workflow::RobotAgentDecisionExecutor,
                       public workflow::RobotAgentDecisionStarter,
                       public workflow::TaskRecoveryExecutor,
                       public workflow::TaskRecoveryStarter {
 public:
  // runtime and the store areas must outlive this object.
  explicit TaskRuns(TaskRunsDeps deps);
  // Waits for the summary runs still under way.
  ~TaskRuns() override;
  TaskRuns(const TaskRuns&) = delete;
  TaskRuns& operator=(const TaskRuns&) = delete;

  // The agent (and robot) that should carry the task out; the workflow's
  // ErrTaskWaitingResource when nothing suitable is free.
  core::Result<workflow::TaskAssignment> ResolveTaskAssignment(const core::Context& ctx,
                                                               const workflow::TaskAssignmentRequest& request) override;

  // One planning run of the task's assigned agent, held to the plan
  // contract; PlanTask keeps only the subtasks.
  core::Result<std::vector<store::SubTaskDraft>> PlanTask(const core::Context& ctx,
                                                          const workflow::TaskPlanRequest& request) override;
  core::Result<workflow::TaskPlanResult> PlanTaskWithResult(const core::Context& ctx,
                                                            const workflow::TaskPlanRequest& request) override;
  // The same run without a thread waiting for it: the run is prepared on
  // the calling thread and done gets the result when the run ends.
  void StartPlanTask(const core::Context& ctx, const workflow::TaskPlanRequest& request,
                     workflow::TaskPlanDone done) override;

  // One execution run of the task's assigned agent on its one subtask, in
  // the run record the workflow created.
  core::Result<workflow::TaskResult> ExecuteTask(const core::Context& ctx,
                                                 const workflow::TaskExecution& execution) override;
  // The same run without a thread waiting for it: the run is prepared on
  // the calling thread, the agent's events are read as the agent's producer
  // hands them on, and done gets the result.
  void StartTask(const core::Context& ctx, const workflow::TaskExecution& execution,
                 workflow::TaskRunDone done) override;

  // One short run of the task's agent deciding what a robot skill waiting
  // at a checkpoint asked; the decision is a JSON object (the workflow's
  // ErrRobotAgentDecisionInvalid when it is unusable).
  core::Result<core::Json> ResolveRobotAgentRequest(const core::Context& ctx,
                                                    const workflow::RobotAgentDecisionRequest& request) override;
  void StartRobotAgentRequest(const core::Context& ctx, const workflow::RobotAgentDecisionRequest& request,
                              workflow::RobotAgentDecisionDone done) override;
  // One run of the task's agent judging whether a task whose robot skill
  // failed can go on with new remaining steps, or must fail. Both have a
  // form that starts the run and hands its result to done when it ends.
  core::Result<workflow::TaskRecoveryDecision> RecoverTask(const core::Context& ctx,
                                                           const workflow::TaskRecoveryRequest& request) override;
  void StartRecoverTask(const core::Context& ctx, const workflow::TaskRecoveryRequest& request,
                        workflow::TaskRecoveryDone done) override;

  // Starts the leader's summary of an ended workflow once per workflow;
  // returns once the summary run is on record (or ctx ends), not when the
  // summary is written.
  core::Status ResumeWorkflowTerminal(const core::Context& ctx, const store::WorkflowView& view);
  // Waits for the summary runs started so far.
  void WaitSummaries();

  RunDriver& Driver() { return *driver_; }
  TaskContext& Context() { return *context_; }

 private:
  // One execution run under way (task_execution.cpp).
  struct ExecutionRun;

  TaskRunsDeps deps_;
  runtime::Service& runtime_;
  store::Workflows& workflows_;
  store::Runs& runs_;
  store::Conversations& conversations_;
  store::Projects& projects_;
  store::Interactions& interactions_;
  store::TaskAssignments& assignments_;
  store::RobotPilots& robot_pilots_;
  store::RobotSkillPackages& robot_skill_packages_;
  store::RobotExecutions& robot_executions_;
  const core::Clock& clock_;
  std::unique_ptr<TaskContext> context_;
  std::unique_ptr<RunDriver> driver_;
  // Declared last: destroyed first, waiting for the summary runs.
  std::unique_ptr<core::TaskGroup> summaries_;
};

}  // namespace talveron::agent::tasks
