// The interfaces through which the workflow service reaches the agent
// runtime and the robot service, and the records that cross them.
//
// The optional capabilities (TaskPlanResultProvider, TaskPlanStarter,
// TaskAssignmentResolver on the planner; TaskRunStarter,
// RobotAgentDecisionExecutor, RobotAgentDecisionStarter,
// TaskRecoveryExecutor, TaskRecoveryStarter on the executor) are looked
// for on the held collaborator where they are used: a collaborator without
// them is accepted. A starter runs the same operation in two halves, so
// that nothing waits for its agent's run: it starts the run and returns;
// done is called exactly once with the result the waiting operation would
// have returned, after the run let go of everything it held, on whatever
// thread the run ends on (the caller's, before the start returns, when it
// ends at once). done must not wait for long.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/conversations.h"
#include "internal/store/interactions.h"
#include "internal/store/projects.h"
#include "internal/store/robots.h"
#include "internal/store/runs.h"
#include "internal/store/workflows.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"

namespace talveron::workflow {

struct TaskAssignmentRequest {
  store::Project project;
  store::Workflow workflow;
  store::Task task;
};

struct TaskAssignment {
  std::string agent_id;
  std::string robot_id;  // empty for a task without a robot
};

struct TaskPlanRequest {
  std::string user_id;
  store::Project project;
  store::ChatSession conversation;
  store::Workflow workflow;
  store::TaskDraft task;
  std::optional<store::Interaction> answer;
};

struct TaskPlanResult {
  std::string summary;                        // "summary"
  std::vector<store::SubTaskDraft> subtasks;  // "subtasks"
};

struct TaskExecution {
  std::string user_id;
  store::Project project;
  store::ChatSession conversation;
  store::Workflow workflow;
  store::Task task;
  std::vector<store::SubTask> subtasks;
  std::optional<store::Interaction> answer;
  store::RunSession run;
};

struct TaskResult {
  std::string summary;
  core::Json evidence;  // raw JSON
};

struct TaskRecoveryRequest {
  std::string user_id;
  store::Project project;
  store::ChatSession conversation;
  store::Workflow workflow;
  store::Task task;
  store::SubTask subtask;
  store::RobotExecution execution;
  std::optional<store::Interaction> answer;
};

struct TaskRecoveryDecision {
  std::string decision;
  std::vector<store::SubTaskDraft> replacements;
  std::string summary;
};

struct RobotAgentDecisionRequest {
  std::string user_id;
  store::Project project;
  store::ChatSession conversation;
  store::Workflow workflow;
  store::Task task;
  store::SubTask subtask;
  store::RobotExecution execution;
  core::Json event;  // an object
  std::optional<store::Interaction> answer;
};

// Plans the subtasks of a task.
class Planner {
 public:
  virtual ~Planner() = default;
  virtual core::Result<std::vector<store::SubTaskDraft>> PlanTask(const core::Context& ctx,
                                                                  const TaskPlanRequest& request) = 0;
};

// Optional on the planner: a plan together with its summary.
class TaskPlanResultProvider {
 public:
  virtual ~TaskPlanResultProvider() = default;
  virtual core::Result<TaskPlanResult> PlanTaskWithResult(const core::Context& ctx, const TaskPlanRequest& request) = 0;
};

// What a started planning run reports when it ends: PlanTaskWithResult's
// result.
using TaskPlanDone = std::function<void(core::Result<TaskPlanResult>)>;

// Optional on the planner: PlanTaskWithResult started (see above).
class TaskPlanStarter {
 public:
  virtual ~TaskPlanStarter() = default;
  virtual void StartPlanTask(const core::Context& ctx, const TaskPlanRequest& request, TaskPlanDone done) = 0;
};

// Optional on the planner: chooses the agent and robot of a task.
class TaskAssignmentResolver {
 public:
  virtual ~TaskAssignmentResolver() = default;
  virtual core::Result<TaskAssignment> ResolveTaskAssignment(const core::Context& ctx,
                                                             const TaskAssignmentRequest& request) = 0;
};

// Runs one subtask of a task.
class TaskExecutor {
 public:
  virtual ~TaskExecutor() = default;
  virtual core::Result<TaskResult> ExecuteTask(const core::Context& ctx, const TaskExecution& execution) = 0;
};

// What a started run reports when it ends: ExecuteTask's result.
using TaskRunDone = std::function<void(core::Result<TaskResult>)>;

// Optional on the executor: ExecuteTask in two halves, so that nothing
// waits for the run. StartTask starts the run and returns; done is called
// exactly once with the result ExecuteTask would have returned, after the
// run let go of everything it held, on whatever thread the run ends on
// (the caller's when it ends at once). done must not wait for long.
class TaskRunStarter {
 public:
  virtual ~TaskRunStarter() = default;
  virtual void StartTask(const core::Context& ctx, const TaskExecution& execution, TaskRunDone done) = 0;
};

// Optional on the executor: the decision a robot skill waits for.
class RobotAgentDecisionExecutor {
 public:
  virtual ~RobotAgentDecisionExecutor() = default;
  virtual core::Result<core::Json> ResolveRobotAgentRequest(const core::Context& ctx,
                                                            const RobotAgentDecisionRequest& request) = 0;
};

// Optional on the executor: ResolveRobotAgentRequest started (see above).
using RobotAgentDecisionDone = std::function<void(core::Result<core::Json>)>;
class RobotAgentDecisionStarter {
 public:
  virtual ~RobotAgentDecisionStarter() = default;
  virtual void StartRobotAgentRequest(const core::Context& ctx, const RobotAgentDecisionRequest& request,
                                      RobotAgentDecisionDone done) = 0;
};

// Optional on the executor: what to do after a failed robot execution.
class TaskRecoveryExecutor {
 public:
  virtual ~TaskRecoveryExecutor() = default;
  virtual core::Result<TaskRecoveryDecision> RecoverTask(const core::Context& ctx,
                                                         const TaskRecoveryRequest& request) = 0;
};

// Optional on the executor: RecoverTask started (see above).
using TaskRecoveryDone = std::function<void(core::Result<TaskRecoveryDecision>)>;
class TaskRecoveryStarter {
 public:
  virtual ~TaskRecoveryStarter() = default;
  virtual void StartRecoverTask(const core::Context& ctx, const TaskRecoveryRequest& request,
                                TaskRecoveryDone done) = 0;
};

// Sends a robot agent's decision back to the robot's pilot.
class RobotAgentReplySink {
 public:
  virtual ~RobotAgentReplySink() = default;
  virtual core::Status ReplyAgentRequest(const std::string& execution_id, const core::Json& payload) = 0;
};

// An execution as last read together with the error of the operation.
struct ExecutionStopResult {
  store::RobotExecution execution;
  std::optional<core::Error> error;
};

// Stops robot executions and confirms operator stops.
class RobotExecutionStopper {
 public:
  virtual ~RobotExecutionStopper() = default;
  virtual ExecutionStopResult ConfirmOperatorStop(const core::Context& ctx, const store::RobotExecution& expected,
                                                  const std::string& user_id, const std::string& reason) = 0;
  virtual ExecutionStopResult Stop(const core::Context& ctx, const std::string& project_id,
                                   const std::string& execution_id, const std::string& reason) = 0;
};

// Resumes conversation runs after answers and starts the leader's summary
// of an ended workflow.
class ConversationInteractionResumer {
 public:
  virtual ~ConversationInteractionResumer() = default;
  virtual core::Status ResumeConversationInteraction(const core::Context& ctx,
                                                     const store::Interaction& interaction) = 0;
  virtual core::Status ResumeWorkflowTerminal(const core::Context& ctx, const store::WorkflowView& view) = 0;
};

}  // namespace talveron::workflow
