// The MCP tools of agent-probe: servers synchronised once into an MCP tool
// catalog, whose healthy entries are offered to the model through the MCP
// tool adapters.
//
//   --mcp-server JSON  a server: {"name", "transport", "endpoint",
//                      "command", "args", "env", "risk"} (repeatable)
//   --mcp PATTERN      a namespace pattern of the offered entries
//                      (repeatable; default: every healthy entry)
//
// The catalog logs on standard error at level info.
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

struct MCPOptions {
  std::vector<std::string> servers;
  std::vector<std::string> patterns;
};

void AddMCPFlags(CLI::App& app, MCPOptions& options);

// The pool and catalog behind the adapted tools; they live as long as the
// run.
class ProbeMCP {
 public:
  // Synchronises every server once and appends the adapted entries to
  // config.tools. Fails on a server text that is not a JSON object, a
  // failed sync or an adapter's error.
  static core::Result<std::unique_ptr<ProbeMCP>> Apply(const core::Context& ctx, const MCPOptions& options,
                                                       agent::runner::AgentConfig& config);
  ~ProbeMCP();

  struct Parts;

 private:
  explicit ProbeMCP(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace talveron::agent_probe
