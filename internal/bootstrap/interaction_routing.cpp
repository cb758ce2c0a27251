#include "internal/bootstrap/interaction_routing.h"

#include "internal/interaction/service.h"
#include "internal/store/errors.h"
#include "internal/workflow/service.h"

namespace talveron::bootstrap {

InteractionRouting::InteractionRouting(agent::runtime::Service& runtime, store::Store& store,
                                       interaction::Service& interactions, workflow::Service& workflow)
    : interactions_(interactions), workflow_(workflow), resumption_(runtime, store) {
  workflow_.SetConversationResumer(this);
  interactions_.SetAnswerRouter(&workflow_);
}

InteractionRouting::~InteractionRouting() {
  interactions_.SetAnswerRouter(nullptr);
  workflow_.SetConversationResumer(nullptr);
}

core::Status InteractionRouting::ResumeConversationInteraction(const core::Context& ctx,
                                                               const store::Interaction& interaction) {
  return resumption_.Resume(ctx, interaction);
}

core::Status InteractionRouting::ResumeWorkflowTerminal(const core::Context&, const store::WorkflowView&) {
  return core::Fail(core::Error::Wrap("Workflow 结束总结不经由交互路由", store::ErrInvalidState));
}

}  // namespace talveron::bootstrap
