// The mark of a delegation tool: a tool that runs another agent (a
// sub-agent) for the calling agent. An agent with a delegation tool passes
// its sub-agents' events on, and its Runner reports the results of its own
// delegation calls as EventSubAgentResult (runner.h).
#pragma once

#include <string>

namespace talveron::agent::runner {

class AgentToolMarker {
 public:
  virtual ~AgentToolMarker() = default;
  // The tool's name as the model sees it.
  virtual std::string DelegationToolName() const = 0;
  // The name of the agent it runs.
  virtual std::string SubAgentName() const = 0;
};

}  // namespace talveron::agent::runner
