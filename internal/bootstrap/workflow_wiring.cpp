/*
 * Builds the workflow service and owns the helpers it points to, so those pointers stay valid
 * while it runs. Calls leave the service through a robot adapter, a bus publisher, the task runs
 * and a task runner; robot availability and execution changes come back through observers
 * registered with the robot service. Routes reach the service through another adapter that only
 * forwards. Construction creates the helpers, then the service, and registers the observers last.
 * Teardown goes the other way: remove the observers, wait for notices under way, join the runner,
 * then destroy the parts in reverse order.
 */
#include "internal/bootstrap/workflow_wiring.h"

#include <utility>

#include "internal/agent/runtime/service.h"
#include "internal/agent/tasks/task_runs.h"
#include "internal/bootstrap/store_areas.h"
#include "internal/robot/execution_stop.h"
#include "internal/robot/service.h"
#include "internal/robot/sinks.h"
#include "internal/server/projectapi/workflow_application.h"
#include "internal/workflow/collaborators.h"
#include "internal/workflow/events.h"
#include "internal/workflow/service.h"

namespace talveron::bootstrap {
// Named, not anonymous: the wiring's parts hold them.
namespace workflow_adapters {

// The robot service as the workflow sees it.
class RobotCollaborator final : public workflow::RobotAgentReplySink, public workflow::RobotExecutionStopper {
 public:
  explicit RobotCollaborator(robot::Service& robots) : robots_(robots) {}

  core::Status ReplyAgentRequest(const std::string& execution_id, const core::Json& payload) override {
    return robots_.ReplyAgentRequest(execution_id, payload);
  }
  workflow::ExecutionStopResult ConfirmOperatorStop(const core::Context& ctx, const store::RobotExecution& expected,
                                                    const std::string& user_id, const std::string& reason) override {
    // The robot result is taken apart and both halves are passed on, so an execution that comes
    // together with an error still reaches the workflow.
    auto result = robots_.ConfirmOperatorStop(ctx, expected, user_id, reason);
    return {std::move(result.execution), std::move(result.error)};
  }
  workflow::ExecutionStopResult Stop(const core::Context& ctx, const std::string& project_id,
                                     const std::string& execution_id, const std::string& reason) override {
    auto result = robots_.Stop(ctx, project_id, execution_id, reason);
    return {std::move(result.execution), std::move(result.error)};
  }

 private:
  robot::Service& robots_;
};

// Hands the robot service's availability news to the workflow.
class AvailabilityForwarder final : public robot::AvailabilityObserver {
 public:
  explicit AvailabilityForwarder(workflow::Service& service) : service_(service) {}
  void OnRobotAvailabilityChanged(const core::Context& ctx, const std::string& robot_id) override {
    service_.OnRobotAvailabilityChanged(ctx, robot_id);
  }

 private:
  // Borrowed: Parts declares the forwarder after the service, so the forwarder is destroyed first.
  workflow::Service& service_;
};

// The service's plan proposal and workflow operations for the routes.
class ServiceApplication final : public server::projectapi::WorkflowApplication {
 public:
  explicit ServiceApplication(workflow::Service& service) : service_(service) {}

  core::Result<store::WorkflowView> ApprovePlanProposal(const core::Context& ctx, const std::string& user_id,
                                                        const std::string& project_id, const std::string& proposal_id,
                                                        int64_t expected_revision) override {
    // Nothing is checked here: user, project and expected revision go on as received, and the
    // service's result or error returns unchanged. The other operations work the same way.
    return service_.ApprovePlanProposal(ctx, user_id, project_id, proposal_id, expected_revision);
  }
  core::Result<store::PlanProposal> DiscardPlanProposal(const std::string& user_id, const std::string& project_id,
                                                        const std::string& proposal_id,
                                                        int64_t expected_revision) override {
    return service_.DiscardPlanProposal(user_id, project_id, proposal_id, expected_revision);
  }
  core::Result<store::WorkflowView> StopWorkflow(const core::Context& ctx, const std::string& user_id,
                                                 const std::string& project_id, const std::string& workflow_id,
                                                 int64_t expected_revision) override {
    return service_.StopWorkflow(ctx, user_id, project_id, workflow_id, expected_revision);
  }
  core::Result<store::WorkflowView> ConfirmWorkflowStop(const core::Context& ctx, const std::string& user_id,
                                                        const std::string& project_id, const std::string& workflow_id,
                                                        int64_t expected_revision, bool physical_state_confirmed,
                                                        const std::string& reason) override {
    // The confirmation flag is passed on as given, false included; this adapter does not refuse an
    // unconfirmed stop.
    return service_.ConfirmWorkflowStop(ctx, user_id, project_id, workflow_id, expected_revision,
                                        physical_state_confirmed, reason);
  }
  core::Result<store::WorkflowView> PauseWorkflow(const core::Context& ctx, const std::string& user_id,
                                                  const std::string& project_id, const std::string& workflow_id,
                                                  int64_t expected_revision) override {
    return service_.PauseWorkflow(ctx, user_id, project_id, workflow_id, expected_revision);
  }
  core::Result<store::WorkflowView> ResumeWorkflow(const core::Context& ctx, const std::string& user_id,
                                                   const std::string& project_id, const std::string& workflow_id,
                                                   int64_t expected_revision) override {
    return service_.ResumeWorkflow(ctx, user_id, project_id, workflow_id, expected_revision);
  }
  core::Result<store::WorkflowView> RetryRobotAgentDecision(const core::Context& ctx, const std::string& user_id,
                                                            const std::string& project_id,
                                                            const std::string& workflow_id,
                                                            int64_t expected_revision) override {
    return service_.RetryRobotAgentDecision(ctx, user_id, project_id, workflow_id, expected_revision);
  }

 private:
  workflow::Service& service_;
};

}  // namespace workflow_adapters

using workflow_adapters::AvailabilityForwarder;
using workflow_adapters::RobotCollaborator;
using workflow_adapters::ServiceApplication;

// Member order matters here. The service is given pointers to the publisher, robot adapter, task
// runs and runner, so they are declared before it and, destruction running in reverse, go after
// it. The application and the forwarder hold references to the service and therefore follow it.
struct WorkflowWiring::Parts {
  // Leaves service, application and availability null; New fills them afterwards, because the
  // service needs the addresses of members created here. The task runs get pointers into areas,
  // not copies of the stores.
  Parts(StoreAreas& areas, event::Bus& bus, robot::Service& robots, agent::runtime::Service& runtime,
        const log::Logger& logger)
      : robots(robots),
        publisher(bus),
        robot(robots),
        tasks(agent::tasks::TaskRunsDeps{.runtime = &runtime,
                                         .store = {.workflows = &areas.workflows,
                                                   .runs = &areas.runs,
                                                   .conversations = &areas.conversations,
                                                   .projects = &areas.projects,
                                                   .interactions = &areas.interactions,
                                                   .contexts = &areas.contexts,
                                                   .session_settings = &areas.session_settings,
                                                   .assignments = &areas.assignments,
                                                   .robot_pilots = &areas.robot_pilots,
                                                   .robot_skill_packages = &areas.robot_skill_packages,
                                                   .robot_executions = &areas.robot_executions},
                                         .logger = logger}) {}
  // Joined before anything goes: the jobs use the service and the task runs.
  ~Parts() { runner.Wait(); }

  // Kept for the wiring's destructor, which takes the observers back through it.
  robot::Service& robots;
  workflow::BusPublisher publisher;
  RobotCollaborator robot;
  // Before the service: destroyed after it, once it no longer plans or runs
  // a task.
  agent::tasks::TaskRuns tasks;
  // The destructor above has already waited for its jobs by the time any member is destroyed.
  workflow::PoolTaskRunner runner;
  std::unique_ptr<workflow::Service> service;
  std::unique_ptr<ServiceApplication> application;
  std::unique_ptr<AvailabilityForwarder> availability;
};

// Every step that can return an error comes before the observers are registered, so a failed build
// leaves nothing behind in the robot service.
core::Result<std::unique_ptr<WorkflowWiring>> WorkflowWiring::New(StoreAreas& areas, event::Bus& bus,
                                                                  robot::Service& robots,
                                                                  agent::runtime::Service& runtime,
                                                                  log::Logger logger) {
  auto parts = std::make_unique<Parts>(areas, bus, robots, runtime, logger);
  workflow::Deps deps;
  // Seven of these twelve areas, such as workflows and runs, were also given to the task runs.
  // Both sides point at the same objects, so replacing an area for one of them means replacing it
  // for the other.
  deps.store = {.workflows = &areas.workflows,
                .proposals = &areas.proposals,
                .projects = &areas.projects,
                .project_access = &areas.project_access,
                .conversations = &areas.conversations,
                .interactions = &areas.interactions,
                .runs = &areas.runs,
                .assignments = &areas.assignments,
                .continuations = &areas.continuations,
                .subtask_plans = &areas.subtask_plans,
                .robot_executions = &areas.robot_executions,
                .maps = &areas.maps};
  // These addresses lie inside the heap-allocated Parts, so they stay valid when the owning
  // pointer is moved into the wiring below.
  deps.publisher = &parts->publisher;
  deps.planner = &parts->tasks;
  deps.executor = &parts->tasks;
  deps.runner = &parts->runner;
  deps.robot_reply = &parts->robot;
  deps.robot_stop = &parts->robot;
  // Moved only now, since the task runs were given the same logger when Parts was built.
  deps.logger = std::move(logger);
  auto service = workflow::Service::New(std::move(deps), runtime.Clock());
  // Returning here destroys parts, whose destructor waits for the runner; the null service,
  // application and forwarder need no cleanup.
  if (!service) return core::Fail(core::Error::Wrap("装配 Workflow 服务失败", service.error()));
  parts->service = std::move(*service);
  parts->application = std::make_unique<ServiceApplication>(*parts->service);
  parts->availability = std::make_unique<AvailabilityForwarder>(*parts->service);
  // The robot service gets plain pointers, so both objects must exist before this step and the
  // observers must be taken back before they are destroyed. Notices may arrive from here on, even
  // before New returns.
  robots.SetAvailabilityObserver(parts->availability.get());
  // Executions are observed by the service directly; only availability goes through a forwarder.
  robots.SetExecutionObservers({parts->service.get()});
  // The constructor is private and std::make_unique could not call it, hence the plain new.
  return std::unique_ptr<WorkflowWiring>(new WorkflowWiring(std::move(parts)));
}

WorkflowWiring::WorkflowWiring(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

WorkflowWiring::~WorkflowWiring() {
  // The forwarder is created just before registration, so without it there is no observer to take
  // back.
  if (!parts_ || !parts_->availability) return;
  // A notice already on its way still reaches the forwarder: wait for it.
  parts_->robots.SetAvailabilityObserver(nullptr);
  // Both observers are removed before the wait. Waiting first would let a new notice start
  // afterwards and reach a service that is about to be destroyed. The parts themselves go only
  // after this body ends.
  parts_->robots.SetExecutionObservers({});
  parts_->robots.WaitBackgroundTasks();
}

// Dereferenced without a check: New hands out a wiring only once service and application are set.
workflow::Service& WorkflowWiring::Service() { return *parts_->service; }

agent::tasks::TaskRuns& WorkflowWiring::Tasks() { return parts_->tasks; }

server::projectapi::WorkflowApplication& WorkflowWiring::Application() { return *parts_->application; }

// Neither removes the observers nor waits for jobs; the destructor does both.
void WorkflowWiring::Shutdown() { parts_->service->Shutdown(); }

void WorkflowWiring::WaitTasks() { parts_->runner.Wait(); }

// Asks the task runs, not the runner, so a caller that wants both kinds of work finished needs
// WaitTasks as well.
void WorkflowWiring::WaitSummaries() { parts_->tasks.WaitSummaries(); }

}  // namespace talveron::bootstrap
