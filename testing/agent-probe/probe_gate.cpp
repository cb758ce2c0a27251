/*
 * Turns the parsed gate flags into tools, an approval gate and an execution scope for one agent
 * run. ApplyGateOptions derives tool definitions from bare names, puts the gate into the config
 * and routes the offered and the dynamic tools through one executor over one registry.
 * WithProbeScope is separate: it works on the context, not the config. Both read a GateOptions
 * that the command line parse must have filled already.
 */
#include "testing/agent-probe/probe_gate.h"

#include <unistd.h>

#include <iostream>
#include <utility>

#include <CLI/CLI.hpp>

#include "internal/agent/runner/tool_adapter.h"
#include "internal/security/approval_info.h"
#include "internal/security/middleware.h"
#include "internal/tool/executor.h"
#include "internal/tool/registry.h"
#include "internal/tool/result.h"
#include "internal/tool/scope.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"
#include "pkg/log/log.h"

namespace talveron::agent_probe {
namespace {

class StderrLines final : public log::Writer {
 public:
  // The line and its newline go out in one write call instead of two; an empty line becomes a bare
  // newline.
  void Write(std::string_view line) override {
    std::string text(line);
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    (void)!::write(STDERR_FILENO, text.data(), text.size());  // best effort, like any log line
  }
};

// Does no work of its own: Run echoes the tool's name and the raw argument text, so a test can see
// what reached the tool. The arguments stay a JSON string and are not parsed.
class RegistryTool final : public tool::Tool {
 public:
  explicit RegistryTool(tool::Definition def) : def_(std::move(def)) {}
  tool::Definition Def() const override { return def_; }
  core::Result<std::string> Run(const core::Context& ctx, std::string_view args_json) override {
    (void)ctx;
    std::cerr << "agent-probe: tool " << def_.name << " ran" << std::endl;
    return tool::OKResult(core::Json{{"tool", def_.name}, {"arguments", std::string(args_json)}});
  }

 private:
  tool::Definition def_;
};

tool::Definition ProbeDefinition(const std::string& name, const GateOptions& options) {
  tool::Definition def;
  def.name = name;
  // The namespace is the part before the first dot: "files.read" gives "files". Without a dot find
  // returns npos and the whole name becomes the namespace.
  def.namespace_name = name.substr(0, name.find('.'));
  def.description = "probe tool " + name;
  def.parameters_json = options.schema;
  def.annotations.risk = options.risk;
  return def;
}

std::vector<tool::Definition> Definitions(const std::vector<std::string>& names, const GateOptions& options) {
  std::vector<tool::Definition> defs;
  for (const auto& name : names) defs.push_back(ProbeDefinition(name, options));
  return defs;
}

}  // namespace

void AddGateFlags(CLI::App& app, GateOptions& options) {
  app.add_option("--offer", options.offer, "registry tool offered to the model (repeatable)");
  app.add_option("--dynamic", options.dynamic, "registry tool reached through tool search (repeatable)");
  app.add_flag("--tool-search", options.tool_search, "offer the dynamic tools through tool_search");
  app.add_flag("--gate", options.gate, "put every tool call to the approval gate");
  app.add_option("--define", options.define, "tool the gate knows (repeatable; default: offered and dynamic)");
  app.add_option("--risk", options.risk, "risk of every registry tool");
  app.add_option("--schema", options.schema, "parameter schema of every registry tool");
  app.add_option("--approval", options.approval, "approval pattern of the gate (repeatable)");
  app.add_option("--scope", options.scope, "execution scope of the run")
      ->check(CLI::IsMember({"conversation", "task_execution"}));
  app.add_option("--execution-mode", options.execution_mode, "execution mode of the scope");
}

// config.name must be set beforehand, since the gate is built with it. The gate goes in before the
// check for registry tools, so --gate also takes effect when no tool is named.
core::Status ApplyGateOptions(const GateOptions& options, agent::runner::AgentConfig& config) {
  security::RegisterApprovalInfo();
  if (options.gate) {
    std::vector<std::string> defined = options.define;
    // --define replaces this default instead of adding to it: with --offer a.x --define b.y the
    // gate is given b.y alone.
    if (defined.empty()) {
      defined = options.offer;
      defined.insert(defined.end(), options.dynamic.begin(), options.dynamic.end());
    }
    const log::Logger logger = log::Logger::New(log::Level::kInfo, std::make_shared<StderrLines>());
    auto gate = security::NewMiddleware(Definitions(defined, options), options.approval, config.name, &logger);
    if (!gate) return core::Fail(gate.error());
    config.safety = std::move(*gate);
  }
  if (options.offer.empty() && options.dynamic.empty()) return core::Ok();

  auto registry = std::make_shared<tool::Registry>();
  std::vector<std::string> all = options.offer;
  all.insert(all.end(), options.dynamic.begin(), options.dynamic.end());
  for (const auto& def : Definitions(all, options)) {
    // A name given twice, or both offered and dynamic, is registered once; its definitions are
    // equal, as the name and the shared options determine them.
    if (registry->Get(def.name)) continue;
    if (auto s = registry->Register(std::make_shared<RegistryTool>(def)); !s) return core::Fail(s.error());
  }
  auto executor = std::make_shared<tool::Executor>(registry, core::SystemClock());
  auto offered = agent::runner::AdaptTools(Definitions(options.offer, options), executor);
  if (!offered) return core::Fail(offered.error());
  config.tools.insert(config.tools.end(), offered->begin(), offered->end());
  auto dynamic = agent::runner::AdaptTools(Definitions(options.dynamic, options), executor);
  if (!dynamic) return core::Fail(dynamic.error());
  // The offered tools are appended to those the config already has, while the dynamic list is
  // replaced.
  config.dynamic_tools = std::move(*dynamic);
  config.tool_search = options.tool_search;
  return core::Ok();
}

core::Context WithProbeScope(const core::Context& ctx, const GateOptions& options) {
  // Without --scope the execution mode is ignored.
  if (options.scope.empty()) return ctx;
  tool::ExecutionScope scope;
  scope.run_kind = options.scope;
  scope.run_id = "probe-run";
  scope.session_id = "probe-session";
  scope.project_id = "probe-project";
  scope.workspace_root = "/tmp/agent-probe-workspace";
  scope.execution_mode = options.execution_mode;
  // A conversation scope leaves these four identifiers at their defaults.
  if (options.scope == "task_execution") {
    scope.workflow_id = "probe-workflow";
    scope.task_id = "probe-task";
    scope.subtask_id = "probe-subtask";
    scope.robot_id = "probe-robot";
  }
  return tool::WithExecutionScope(ctx, std::move(scope));
}

}  // namespace talveron::agent_probe
