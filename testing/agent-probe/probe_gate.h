// The registry tools of agent-probe and what stands around them: the tool
// adapters, tool search over dynamic tools, the approval gate and the
// execution scope of the run.
//
//   --offer NAME       a registry tool offered to the model (repeatable)
//   --dynamic NAME     a registry tool reached only through tool search
//                      (repeatable; with --tool-search)
//   --tool-search      offer the dynamic tools through "tool_search"
//   --gate             put every tool call to the approval gate (the test
//                      tools of probe_tools.h are not defined there)
//   --define NAME      a definition the gate knows (repeatable; default:
//                      the offered and dynamic tools)
//   --risk LEVEL       the risk annotation of every registry tool (low)
//   --schema JSON      the parameter schema of every registry tool
//                      ({"type":"object"})
//   --approval PATTERN an approval pattern of the gate (repeatable)
//   --scope KIND       run inside an execution scope: "conversation", or
//                      "task_execution" with workflow, task, subtask and
//                      robot
//   --execution-mode M the scope's execution mode
//
// A registry tool answers {"ok":true,"data":{"tool":<name>,"arguments":<text>}}
// and notes "agent-probe: tool <name> ran" on standard error. The gate logs
// its decisions on standard error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/runner/agent_config.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace CLI {
class App;
}

namespace talveron::agent_probe {

struct GateOptions {
  std::vector<std::string> offer;
  std::vector<std::string> dynamic;
  bool tool_search = false;
  bool gate = false;
  std::vector<std::string> define;
  std::string risk = "low";
  std::string schema = R"({"type":"object"})";
  std::vector<std::string> approval;
  std::string scope;
  std::string execution_mode;
};

void AddGateFlags(CLI::App& app, GateOptions& options);

// Adds the registry tools, tool search and the gate to config. Fails with
// the gate's or the adapters' error.
core::Status ApplyGateOptions(const GateOptions& options, agent::runner::AgentConfig& config);

// ctx with the execution scope of --scope, or ctx itself without one.
core::Context WithProbeScope(const core::Context& ctx, const GateOptions& options);

}  // namespace talveron::agent_probe
