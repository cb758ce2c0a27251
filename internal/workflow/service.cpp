#include "internal/workflow/service.h"

#include <utility>

#include "internal/store/errors.h"
#include "internal/store/project_access.h"
#include "internal/store/runs.h"
#include "internal/store/store.h"

namespace talveron::workflow {

core::Result<std::unique_ptr<Service>> Service::New(Deps deps) {
  if (deps.store == nullptr) return core::Fail("Workflow Service 缺少 Store");
  return std::unique_ptr<Service>(new Service(std::move(deps)));
}

Service::Service(Deps deps)
    : deps_(std::move(deps)),
      store_(*deps_.store),
      clock_(deps_.clock != nullptr ? *deps_.clock : core::SystemClock()),
      map_scopes_(store_),
      events_(store_, deps_.publisher, clock_),
      own_runner_(deps_.runner == nullptr ? std::make_unique<ThreadTaskRunner>() : nullptr),
      runner_(deps_.runner != nullptr ? deps_.runner : own_runner_.get()) {}

Service::~Service() = default;

void Service::Shutdown() { claims_.Shutdown(); }

core::Result<WritableConversation> Service::RequireWritableConversation(const std::string& user_id,
                                                                        const std::string& project_id,
                                                                        const std::string& conversation_id) {
  if (auto writable = store::ProjectAccess(store_).ProjectWritableByUser(user_id, project_id); !writable) {
    return core::Fail(writable.error());
  }
  auto conversation = store::Conversations(store_).GetChatSession(conversation_id);
  if (!conversation || conversation->project_id != project_id || conversation->user_id != user_id ||
      conversation->archived_at.has_value()) {
    return core::Fail(store::ErrNotFound);
  }
  auto project = store::Projects(store_).GetProject(project_id);
  if (!project) return core::Fail(project.error());
  return WritableConversation{std::move(*project), std::move(*conversation)};
}

core::Result<OwnedWorkflow> Service::RequireWorkflow(const std::string& user_id, const std::string& project_id,
                                                     const std::string& workflow_id) {
  if (auto writable = store::ProjectAccess(store_).ProjectWritableByUser(user_id, project_id); !writable) {
    return core::Fail(writable.error());
  }
  auto view = store::Workflows(store_).GetWorkflowView(workflow_id);
  if (!view || view->workflow.project_id != project_id) return core::Fail(store::ErrNotFound);
  auto project = store::Projects(store_).GetProject(project_id);
  if (!project) return core::Fail(project.error());
  auto conversation = store::Conversations(store_).GetChatSession(view->workflow.conversation_id);
  if (!conversation || conversation->user_id != user_id || conversation->project_id != project_id) {
    return core::Fail(store::ErrNotFound);
  }
  return OwnedWorkflow{std::move(*view), std::move(*project), std::move(*conversation)};
}

void Service::CancelTaskAttempt(const std::string& task_id) {
  auto attempt = claims_.CurrentAttempt(task_id);
  if (!attempt.run_id.empty()) {
    // The run may have ended meanwhile; then there is nothing to move.
    (void)store::Runs(store_).TransitionRunStatus(attempt.run_id, {"queued", "running", "waiting_input"}, "cancelling",
                                                  clock_.Now());
  }
  if (attempt.cancel) attempt.cancel();
}

}  // namespace talveron::workflow
