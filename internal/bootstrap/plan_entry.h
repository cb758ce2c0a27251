// The plan entry: how the built-in agent tools that need services built
// after the tool registry reach them. It is created before the registry and
// handed to the built-in tools as their one agent tool creator; the
// workflow service is set on it later, once it exists.
//
// An agent question of a conversation run is forwarded to the interaction
// service once one is set ("Interaction 服务未装配" before). A question of a
// task run needs the workflow service too: the task is paused before the
// question is stored, and the pause is undone when it cannot be stored.
//
// A plan suggestion is forwarded to the workflow service as a plan draft;
// until a workflow service is set it fails with
// workflow::ErrPlannerUnavailable ("Planning Runtime 尚未装配").
#pragma once

#include "internal/agent/builtin/agent_tool_creator.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::interaction {
class Service;
}
namespace talveron::store {
class Workflows;
}
namespace talveron::workflow {
class ProposalIntake;
}

namespace talveron::bootstrap {

class PlanEntry final : public agent::builtin::AgentToolCreator {
 public:
  // workflows (which must outlive the entry) is where the task of a task
  // question is read.
  explicit PlanEntry(store::Workflows& workflows) : stored_workflows_(workflows) {}

  // Sets the workflow service once during start-up; it must outlive the
  // entry.
  void SetWorkflow(workflow::ProposalIntake* workflows) EXCLUDES(mu_);

  // Sets the interaction service once during start-up; it must outlive the
  // entry.
  void SetInteractions(interaction::Service* interactions) EXCLUDES(mu_);

  // A conversation question: the interaction service's answer. A task
  // question: ErrPlannerUnavailable without the workflow service, the
  // store's error for an unreadable task, the workflow service's refusal
  // to pause the task at the revision read (nothing is asked then); when
  // the question cannot be stored after the pause, the pause is undone and
  // the question's error returned, joined (one line each) with the undo's
  // error when that failed too.
  core::Result<store::Interaction> CreateAgentQuestion(const core::Context& ctx,
                                                       const interaction::AgentQuestionRequest& request) override
      EXCLUDES(mu_);

  // The workflow service's SubmitPlanProposal for the request's user,
  // project and conversation with the draft {goal, constraints,
  // completion_criteria, map_scope = map_binding, tasks, dependencies}, the
  // summary and the approved scope; its result unchanged. The run and the
  // agent are not passed on.
  core::Result<store::PlanProposal> SubmitPlanProposal(const core::Context& ctx,
                                                       const agent::builtin::PlanSuggestionRequest& request) override
      EXCLUDES(mu_);

 private:
  store::Workflows& stored_workflows_;
  core::SharedMutex mu_;
  workflow::ProposalIntake* workflows_ GUARDED_BY(mu_) = nullptr;
  interaction::Service* interactions_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace talveron::bootstrap
