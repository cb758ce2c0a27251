// The plan entry: how the built-in agent tools that need services built
// after the tool registry reach them. It is created before the registry and
// handed to the built-in tools as their one agent tool creator; the
// workflow service is set on it later, once it exists.
//
// An agent question of a conversation run is forwarded to the interaction
// service once one is set ("Interaction 服务未装配" before); questions of task
// runs are refused until tasks can be paused for them.
//
// A plan suggestion is forwarded to the workflow service as a plan draft;
// until a workflow service is set it fails with
// workflow::ErrPlannerUnavailable ("Planning Runtime 尚未装配").
#pragma once

#include <shared_mutex>

#include "internal/agent/builtin/agent_tool_creator.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::interaction {
class Service;
}
namespace talveron::workflow {
class ProposalIntake;
}

namespace talveron::bootstrap {

class PlanEntry final : public agent::builtin::AgentToolCreator {
 public:
  // Sets the workflow service once during start-up; it must outlive the
  // entry.
  void SetWorkflow(workflow::ProposalIntake* workflows) EXCLUDES(mu_);

  // Sets the interaction service once during start-up; it must outlive the
  // entry.
  void SetInteractions(interaction::Service* interactions) EXCLUDES(mu_);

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
  std::shared_mutex mu_;
  workflow::ProposalIntake* workflows_ GUARDED_BY(mu_) = nullptr;
  interaction::Service* interactions_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace talveron::bootstrap
