// The workflow service as the interaction service's answer router.
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/service.h"

namespace talveron::workflow {

// A resumer stored here takes precedence over deps_.conversation_resumer; storing null puts that
// fallback back in force.
void Service::SetConversationResumer(ConversationInteractionResumer* resumer) { resumer_.store(resumer); }

core::Status Service::RouteInteractionAnswer(const core::Context& ctx, const store::Interaction& interaction) {
  if (!interaction.workflow_id.empty()) {
    auto project = projects_.GetProject(interaction.project_id);
    if (!project) return core::Fail(project.error());
    // A workflow answer resumes a task, so one that names no task is refused before anything is
    // resumed.
    if (interaction.task_id.empty()) return core::Fail(store::ErrInvalidState);
    return resumeTaskFromInteraction(ctx, project->owner_id, interaction);
  }
  // Loaded once into a local, so the null check and the call use the same pointer even if
  // SetConversationResumer runs in between.
  ConversationInteractionResumer* resumer = resumer_.load();
  if (resumer == nullptr) resumer = deps_.conversation_resumer;
  if (resumer == nullptr) return core::Fail(ErrExecutorUnavailable);
  return resumer->ResumeConversationInteraction(ctx, interaction);
}

}  // namespace talveron::workflow
