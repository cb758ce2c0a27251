/*
 * Ties three services together through back pointers: interactions_ hands answers to workflow_,
 * which calls this object back to continue conversations and to report ended workflows. Both
 * callbacks only forward, to resumption_ and to tasks_.
 */
#include "internal/bootstrap/interaction_routing.h"

#include "internal/agent/tasks/task_runs.h"
#include "internal/interaction/service.h"
#include "internal/workflow/service.h"

namespace talveron::bootstrap {

InteractionRouting::InteractionRouting(agent::runtime::Service& runtime, store::Runs& runs, store::Projects& projects,
                                       interaction::Service& interactions, workflow::Service& workflow,
                                       agent::tasks::TaskRuns& tasks)
    : interactions_(interactions), workflow_(workflow), tasks_(tasks), resumption_(runtime, runs, projects) {
  // The resumer goes in first, so the workflow service already has it when answers begin to
  // arrive.
  workflow_.SetConversationResumer(this);
  interactions_.SetAnswerRouter(&workflow_);
}

InteractionRouting::~InteractionRouting() {
  // Undone in reverse order: answers stop reaching the workflow service before it loses its
  // resumer.
  interactions_.SetAnswerRouter(nullptr);
  workflow_.SetConversationResumer(nullptr);
}

core::Status InteractionRouting::ResumeConversationInteraction(const core::Context& ctx,
                                                               const store::Interaction& interaction) {
  return resumption_.Resume(ctx, interaction);
}

core::Status InteractionRouting::ResumeWorkflowTerminal(const core::Context& ctx, const store::WorkflowView& view) {
  return tasks_.ResumeWorkflowTerminal(ctx, view);
}

}  // namespace talveron::bootstrap
