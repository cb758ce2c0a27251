// What the built-in tools that reach services built after the tool
// registry need of them: the plan submitter of "plan.suggest" and the
// question creator of "interaction.ask". The server's plan entry implements
// the whole of AgentToolCreator.
#pragma once

#include <string>
#include <vector>

#include "internal/interaction/structured.h"
#include "internal/store/interactions.h"
#include "internal/store/proposals.h"
#include "internal/store/workflows.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"

namespace talveron::agent::builtin {

// A complete plan from a Plan Mode leader run. The raw fields hold the JSON
// as the model gave it; null when left out.
struct PlanSuggestionRequest {
  std::string user_id;  // the project's owner
  std::string project_id;
  std::string session_id;  // the conversation
  std::string run_id;
  std::string source_agent_id;
  std::string goal;     // trimmed
  std::string summary;  // trimmed
  // Raw values holding the bytes the tool call's arguments gave them
  // (core::RawVerbatim reads them back unchanged); null when left out.
  core::Json approved_scope;
  core::Json constraints;
  core::Json completion_criteria;
  core::Json map_binding;
  std::vector<store::TaskDraft> tasks;
  std::vector<store::TaskDependency> dependencies;
};

class PlanProposalSubmitter {
 public:
  virtual ~PlanProposalSubmitter() = default;
  // Creates or revises the project's reviewable plan proposal; the
  // refusal's text reaches the model.
  virtual core::Result<store::PlanProposal> SubmitPlanProposal(const core::Context& ctx,
                                                               const PlanSuggestionRequest& request) = 0;
};

class AgentQuestionCreator {
 public:
  virtual ~AgentQuestionCreator() = default;
  // Stores the agent's question as a pending structured interaction; the
  // refusal's text reaches the model.
  virtual core::Result<store::Interaction> CreateAgentQuestion(const core::Context& ctx,
                                                               const interaction::AgentQuestionRequest& request) = 0;
};

// The one object the built-in tools are given for all such services.
class AgentToolCreator : public PlanProposalSubmitter, public AgentQuestionCreator {};

}  // namespace talveron::agent::builtin
