/*
 * Builds the workflow service and holds the ownership checks and the cancelling of a task's
 * attempt. Construction goes through New, which refuses an incomplete set of stores before the
 * constructor turns the pointers into references. The two Require methods begin with the user's
 * write access to the project, then tie the conversation or workflow to that same project and
 * user, and hand back the loaded records. Cancelling works on the attempt that the claims
 * currently hold for a task.
 */
#include "internal/workflow/service.h"

#include <utility>

#include "internal/store/errors.h"
#include "internal/store/project_access.h"
#include "internal/store/runs.h"

namespace talveron::workflow {

bool StoreAreas::Complete() const {
  return workflows != nullptr && proposals != nullptr && projects != nullptr && project_access != nullptr &&
         conversations != nullptr && interactions != nullptr && runs != nullptr && assignments != nullptr &&
         continuations != nullptr && subtask_plans != nullptr && robot_executions != nullptr && maps != nullptr;
}

// Only the stores are checked here; the other dependencies may be null. The constructor is
// private, which is why std::make_unique cannot be used.
core::Result<std::unique_ptr<Service>> Service::New(Deps deps, const core::Clock& clock) {
  if (!deps.store.Complete()) return core::Fail("Workflow Service 缺少 Store");
  return std::unique_ptr<Service>(new Service(std::move(deps), clock));
}

// Members are initialised in the order the header declares them: deps_ comes first because the
// references are taken from it, and own_runner_ precedes runner_, which may point to it. The
// parameter is moved from at once, so everything after reads deps_.
Service::Service(Deps deps, const core::Clock& clock)
    : deps_(std::move(deps)),
      workflows_(*deps_.store.workflows),
      proposals_(*deps_.store.proposals),
      projects_(*deps_.store.projects),
      project_access_(*deps_.store.project_access),
      conversations_(*deps_.store.conversations),
      interactions_(*deps_.store.interactions),
      runs_(*deps_.store.runs),
      assignments_(*deps_.store.assignments),
      continuations_(*deps_.store.continuations),
      subtask_plans_(*deps_.store.subtask_plans),
      robot_executions_(*deps_.store.robot_executions),
      clock_(clock),
      map_scopes_(*deps_.store.maps),
      events_(workflows_, proposals_, conversations_, deps_.publisher, clock_),
      own_runner_(deps_.runner == nullptr ? std::make_unique<PoolTaskRunner>() : nullptr),
      runner_(deps_.runner != nullptr ? deps_.runner : own_runner_.get()) {}

Service::~Service() = default;

void Service::Shutdown() { claims_.Shutdown(); }

core::Result<WritableConversation> Service::RequireWritableConversation(const std::string& user_id,
                                                                        const std::string& project_id,
                                                                        const std::string& conversation_id) {
  if (auto writable = project_access_.ProjectWritableByUser(user_id, project_id); !writable) {
    return core::Fail(writable.error());
  }
  auto conversation = conversations_.GetChatSession(conversation_id);
  // A failed read, another user's conversation and an archived one all give the same error, so the
  // caller cannot tell them apart.
  if (!conversation || conversation->project_id != project_id || conversation->user_id != user_id ||
      conversation->archived_at.has_value()) {
    return core::Fail(store::ErrNotFound);
  }
  auto project = projects_.GetProject(project_id);
  if (!project) return core::Fail(project.error());
  return WritableConversation{std::move(*project), std::move(*conversation)};
}

core::Result<OwnedWorkflow> Service::RequireWorkflow(const std::string& user_id, const std::string& project_id,
                                                     const std::string& workflow_id) {
  if (auto writable = project_access_.ProjectWritableByUser(user_id, project_id); !writable) {
    return core::Fail(writable.error());
  }
  auto view = workflows_.GetWorkflowView(workflow_id);
  // Write access was checked for the project the caller named, not for the workflow's own. Without
  // this comparison, a user could reach another project's workflow by naming a project they may
  // write to.
  if (!view || view->workflow.project_id != project_id) return core::Fail(store::ErrNotFound);
  auto project = projects_.GetProject(project_id);
  if (!project) return core::Fail(project.error());
  auto conversation = conversations_.GetChatSession(view->workflow.conversation_id);
  if (!conversation || conversation->user_id != user_id || conversation->project_id != project_id) {
    return core::Fail(store::ErrNotFound);
  }
  return OwnedWorkflow{std::move(*view), std::move(*project), std::move(*conversation)};
}

// The run's record is moved before the work is cancelled, so work that reacts to the cancellation
// can already find it "cancelling". An attempt without a run id skips that step but is still
// cancelled.
void Service::CancelTaskAttempt(const std::string& task_id) {
  auto attempt = claims_.CurrentAttempt(task_id);
  if (!attempt.run_id.empty()) {
    // The run may have ended meanwhile; then there is nothing to move.
    (void)runs_.TransitionRunStatus(attempt.run_id, {"queued", "running", "waiting_input"}, "cancelling", clock_.Now());
  }
  // The attempt may carry no cancel function, so it is tested before the call.
  if (attempt.cancel) attempt.cancel();
}

}  // namespace talveron::workflow
