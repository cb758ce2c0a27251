// How answered and cancelled questions continue in the server: the workflow
// service routes them, and hands questions of conversation runs to the
// agent runtime's conversation resumption. The same resumer starts the
// leader's summary of an ended workflow through the task runs. Built once
// the workflow service exists; installs itself on construction and
// uninstalls on destruction, which also waits for the continuation runs it
// started.
#pragma once

#include "internal/agent/runtime/conversation_resumption.h"
#include "internal/workflow/collaborators.h"

namespace talveron::interaction {
class Service;
}
namespace talveron::workflow {
class Service;
}
namespace talveron::agent::tasks {
class TaskRuns;
}

namespace talveron::bootstrap {

class InteractionRouting final : public workflow::ConversationInteractionResumer {
 public:
  // Every argument must outlive this object; runs and projects are read by
  // the continuation of a conversation.
  InteractionRouting(agent::runtime::Service& runtime, store::Runs& runs, store::Projects& projects,
                     interaction::Service& interactions, workflow::Service& workflow, agent::tasks::TaskRuns& tasks);
  ~InteractionRouting() override;
  InteractionRouting(const InteractionRouting&) = delete;
  InteractionRouting& operator=(const InteractionRouting&) = delete;

  core::Status ResumeConversationInteraction(const core::Context& ctx, const store::Interaction& interaction) override;
  // Starts the leader's summary of an ended workflow (TaskRuns).
  core::Status ResumeWorkflowTerminal(const core::Context& ctx, const store::WorkflowView& view) override;

  // Joins the continuation message handlings started so far.
  void Wait() { resumption_.Wait(); }

 private:
  interaction::Service& interactions_;
  workflow::Service& workflow_;
  agent::tasks::TaskRuns& tasks_;
  agent::runtime::ConversationResumption resumption_;
};

}  // namespace talveron::bootstrap
