// The plain configuration record from which BuildAgent (build_agent.h)
// builds one agent.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/framework/tool.h"
#include "internal/agent/kernel/chat_model.h"
#include "internal/agent/runner/tool_call_guard.h"
#include "pkg/core/clock.h"
#include "pkg/llm/price.h"

namespace talveron::log {
class Logger;
}
namespace talveron::store {
class Artifacts;
class Contexts;
class MeteringLog;
class Runs;
class Spans;
}  // namespace talveron::store
namespace talveron::skill {
class SkillStore;
}

namespace talveron::agent::runner {

inline constexpr std::string_view kDefaultAgentName = "talveron-agent";
inline constexpr int kDefaultMaxTurns = 20;

// The store areas a built agent records to: run checkpoints (runs), run
// traces (spans, metering), offloaded tool results and the artifacts a
// sub-agent is handed (artifacts), history summaries (contexts), and the
// clock that times the run traces. Set all of them or none; none records
// nothing.
struct StoreAreas {
  store::Runs* runs = nullptr;
  store::Spans* spans = nullptr;
  store::MeteringLog* metering = nullptr;
  store::Artifacts* artifacts = nullptr;
  store::Contexts* contexts = nullptr;
  const core::Clock* clock = nullptr;

  // Whether every area and the clock are set.
  explicit operator bool() const {
    return runs != nullptr && spans != nullptr && metering != nullptr && artifacts != nullptr && contexts != nullptr &&
           clock != nullptr;
  }
};

// Passed by value; building keeps no reference to it.
struct AgentConfig {
  std::string name;  // the agent's and the Runner's name; empty: "talveron-agent"
  std::string role;  // recorded on the run trace
  std::string description;
  std::string instruction;                   // the system instruction, put before the history at every model call
  std::string safety_doc;                    // added after the instruction
  std::shared_ptr<kernel::ChatModel> model;  // required
  std::string model_name;                    // recorded on the run trace; metered when the model reports no name
  llm::Price price;                          // the endpoint's prices, for the cost estimates of the run trace
  // Offered to the model at every model call, by their model-side names.
  std::vector<std::shared_ptr<framework::Tool>> tools;
  // Offer dynamic_tools through tool search (tool_search_link.h).
  bool tool_search = false;
  // Tools the model reaches only through tool search.
  std::vector<std::shared_ptr<framework::Tool>> dynamic_tools;
  // The safety guard around tool calls (the approval gate); none: no
  // safety guard link.
  std::shared_ptr<ToolCallGuard> safety;
  // The tool policy guard around tool calls, outside the safety guard; none:
  // no tool policy link.
  std::shared_ptr<ToolCallGuard> tool_policy;
  // The skills the agent may load through the tool "skill"; none, or a
  // store that lists no skill: no skill link (skill_link.h).
  std::shared_ptr<const skill::SkillStore> skill_store;
  // The project's workspace folder, offered read-only under "/workspace"
  // through "ls", "read_file", "glob" and "grep" (project_filesystem.h);
  // empty: no file tools. A folder that cannot be resolved fails the build.
  std::string workspace_root;
  // Dotted tool names whose result ends the run; false entries are ignored.
  std::map<std::string, bool> return_directly;
  int max_turns = 0;  // most model calls of one run; 20 when zero or negative
  // The model's context budget in tokens; above zero the history is
  // summarised once it exceeds context_tokens * 6 / 10 tokens, and old tool
  // results are cleared above the same threshold (middleware_stack.h).
  int context_tokens = 0;
  // Enables checkpoints: runs with a checkpoint identifier (a run session's
  // identifier) are saved in that run session when they stop at an
  // interrupt; and run traces: every run records its spans and the
  // metering of its model calls (trace_handler.h); and the offloading of
  // large tool results and stored history summaries (middleware_stack.h).
  // Not owned; must outlive the built Runner. Requires logger.
  StoreAreas store;
  // Set only for the agent behind a delegation tool (a sub-agent): its
  // history summaries are never stored.
  bool agent_tool_input = false;
  // "chat", "subagent" or the kind of a purpose run; recorded on the run
  // trace. History summaries are stored only for "chat", "task_planning"
  // and "task_execution" (context_summary.h).
  std::string purpose;
  std::shared_ptr<log::Logger> logger;  // none: a logger that discards everything
};

// The configured name, or "talveron-agent" when empty.
std::string AgentName(const AgentConfig& config);
// The configured logger, or a new one at the error level that discards
// everything.
log::Logger AgentLogger(const AgentConfig& config);

}  // namespace talveron::agent::runner
