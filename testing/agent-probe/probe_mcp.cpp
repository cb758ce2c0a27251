/*
 * Parses each server text into a ServerSpec, synchronises it into a registry and appends adapters
 * for the selected entries to the agent's tools. The pool, registry and logger behind those
 * adapters sit in Parts, which the returned ProbeMCP owns. The caller must keep that object until
 * the run is over, since its destructor closes the pool.
 */
#include "testing/agent-probe/probe_mcp.h"

#include <unistd.h>

#include <utility>

#include <CLI/CLI.hpp>

#include "internal/agent/runner/mcp_tool_adapter.h"
#include "internal/mcpregistry/registry.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"
#include "pkg/log/log.h"
#include "pkg/mcp/pool.h"

namespace talveron::agent_probe {
namespace {

class MCPLogLines final : public log::Writer {
 public:
  void Write(std::string_view line) override {
    (void)!::write(STDERR_FILENO, line.data(), line.size());  // best effort, like any log line
  }
};

// A missing key or a non-array gives an empty list. Elements that are not strings are kept as
// their JSON text: ["-p", 8080] gives "-p" and "8080".
std::vector<std::string> Texts(const core::Json& json, const char* key) {
  std::vector<std::string> out;
  if (json.contains(key) && json[key].is_array()) {
    for (const auto& v : json[key]) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  }
  return out;
}

// Absent keys become empty strings or lists; no field is required here, so {} passes this step.
core::Result<mcpregistry::ServerSpec> ParseServerDef(const std::string& text) {
  auto json = core::Parse(text);
  if (!json || !json->is_object()) return core::Fail("--mcp-server 需要一个 JSON 对象: " + text);
  mcpregistry::ServerSpec server_def;
  server_def.config.name = json->value("name", "");
  server_def.config.transport = json->value("transport", "");
  server_def.config.endpoint = json->value("endpoint", "");
  server_def.config.command = json->value("command", "");
  server_def.config.args = Texts(*json, "args");
  server_def.config.env = Texts(*json, "env");
  server_def.risk = json->value("risk", "");
  return server_def;
}

}  // namespace

// The member order matters: the pool takes the logger's address, and the registry takes the pool
// and the logger, so each must be built before its user. Being on the heap, Parts keeps these
// addresses when its ownership moves into ProbeMCP.
struct ProbeMCP::Parts {
  log::Logger logger = log::Logger::New(log::Level::kInfo, std::make_shared<MCPLogLines>());
  mcp::Pool pool{core::SystemClock(), &logger};
  std::shared_ptr<mcpregistry::Registry> registry =
      std::make_shared<mcpregistry::Registry>(pool, &logger, core::SystemClock());
};

void AddMCPFlags(CLI::App& app, MCPOptions& options) {
  app.add_option("--mcp-server", options.servers, "MCP server as a JSON object (repeatable)");
  app.add_option("--mcp", options.patterns, "namespace pattern of the offered MCP tools (repeatable)");
}

ProbeMCP::ProbeMCP(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

ProbeMCP::~ProbeMCP() {
  // The adapters share the registry; the pool's clients close first.
  if (parts_) parts_->pool.Close();
}

// config is changed only after every server has synced and the adapters are built, so a failure
// leaves it as it was.
core::Result<std::unique_ptr<ProbeMCP>> ProbeMCP::Apply(const core::Context& ctx, const MCPOptions& options,
                                                        agent::runner::AgentConfig& config) {
  auto parts = std::make_unique<Parts>();
  for (const std::string& text : options.servers) {
    auto server_def = ParseServerDef(text);
    if (!server_def) return core::Fail(server_def.error());
    auto report = parts->registry->SyncServer(ctx, *server_def);
    if (!report) return core::Fail(report.error());
  }
  std::vector<mcpregistry::Entry> entries;
  if (options.patterns.empty()) {
    for (auto& entry : parts->registry->List()) {
      if (entry.health == mcpregistry::kHealthy) entries.push_back(std::move(entry));
    }
  } else {
    entries = parts->registry->MatchNamespaces(options.patterns);
  }
  auto tools = agent::runner::AdaptMCPTools(mcpregistry::MCPToolsOf(entries), parts->registry);
  if (!tools) return core::Fail(tools.error());
  config.tools.insert(config.tools.end(), tools->begin(), tools->end());
  return std::unique_ptr<ProbeMCP>(new ProbeMCP(std::move(parts)));
}

}  // namespace talveron::agent_probe
