// The tools agents call: the tool registry with the built-in tools, its
// executor, and the catalog of the configured MCP servers (connection
// pool, registry and synchroniser).
#pragma once

#include <memory>
#include <vector>

#include "internal/agent/runtime/session_toolchain.h"
#include "internal/bootstrap/reload_hooks.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/log/log.h"

namespace talveron::config {
struct Config;
struct MCPServerConfig;
}  // namespace talveron::config
namespace talveron::tool {
class Registry;
class Executor;
}  // namespace talveron::tool
namespace talveron::mcp {
class Pool;
}
namespace talveron::mcpregistry {
class Registry;
class Syncer;
struct ServerSpec;
}  // namespace talveron::mcpregistry

namespace talveron::bootstrap {

class PlanEntry;
struct StoreAreas;

// The catalog's definition of a configured server: its connection and its
// risk.
mcpregistry::ServerSpec MCPServerSpec(const config::MCPServerConfig& server);

class ToolWiring final : public MCPServerSet {
 public:
  // The registry with every built-in tool in catalogue order (the plan
  // entry serving the tools that need later services), its executor
  // and the MCP catalog of the enabled servers (not synchronised yet).
  // Fails "注册内置工具失败: <cause>". areas must outlive the wiring.
  static core::Result<std::unique_ptr<ToolWiring>> New(const config::Config& cfg, StoreAreas& areas,
                                                       const log::Logger& logger);
  // Stops the synchroniser and closes the pool.
  ~ToolWiring() override;
  ToolWiring(const ToolWiring&) = delete;
  ToolWiring& operator=(const ToolWiring&) = delete;

  // What the agent runtime builds its toolchains from.
  agent::runtime::ToolSources Sources() const;
  tool::Registry& Registry() { return *registry_; }
  // The built-in tools' way to the workflow service (SetWorkflow).
  PlanEntry& Plan() { return *plan_; }
  mcpregistry::Registry& MCP() { return *mcp_; }

  // Starts keeping the catalog in step with the enabled servers until
  // Stop or the end of ctx. Comes before any Reconcile of a running server
  // (Run starts the tools before the configuration reloader).
  void Start(const core::Context& ctx) EXCLUDES(servers_mu_);
  // Replaces the servers the catalog follows: before Start the list Start
  // will use, afterwards the synchroniser's (Syncer::Reconcile).
  void Reconcile(const std::vector<mcpregistry::ServerSpec>& servers) override EXCLUDES(servers_mu_);
  // Synchronises every enabled server once and returns when all are done
  // (a server that cannot be reached is marked unavailable).
  void SyncNow(const core::Context& ctx) EXCLUDES(servers_mu_);
  // Ends the synchroniser, then closes every pooled client (and the stdio
  // servers' processes). Idempotent.
  void Stop();

 private:
  ToolWiring() = default;

  std::unique_ptr<PlanEntry> plan_;
  // The enabled servers as configured last.
  core::Mutex servers_mu_;
  std::vector<mcpregistry::ServerSpec> servers_ GUARDED_BY(servers_mu_);
  std::shared_ptr<tool::Registry> registry_;
  std::shared_ptr<tool::Executor> executor_;
  std::unique_ptr<mcp::Pool> pool_;
  std::shared_ptr<mcpregistry::Registry> mcp_;
  std::unique_ptr<mcpregistry::Syncer> syncer_;
  bool stopped_ = false;
};

}  // namespace talveron::bootstrap
