/*
 * Assembles the tools of the server and runs the upkeep of their MCP catalog. New builds the
 * built-in registry and executor, then the pool, catalog and synchroniser, without starting any
 * synchronisation. Start hands the configured servers to the synchroniser, Reconcile replaces
 * them, and SyncNow goes through them once on the calling thread. The server list is the state
 * these share: it is touched only under servers_mu_, and the lock is released before any call into
 * the synchroniser or catalog.
 */
#include "internal/bootstrap/tool_wiring.h"

#include <utility>

#include "internal/agent/builtin/register.h"
#include "internal/bootstrap/config_checks.h"
#include "internal/bootstrap/plan_entry.h"
#include "internal/bootstrap/store_areas.h"
#include "internal/mcpregistry/registry.h"
#include "internal/mcpregistry/syncer.h"
#include "internal/tool/executor.h"
#include "internal/tool/registry.h"
#include "pkg/config/config.h"
#include "pkg/core/clock.h"
#include "pkg/core/mutex.h"
#include "pkg/mcp/pool.h"

namespace talveron::bootstrap {

// Enabled is not copied, so disabled servers have to be left out before or while a list of specs
// is built.
mcpregistry::ServerSpec MCPServerSpec(const config::MCPServerConfig& server) {
  mcpregistry::ServerSpec entry;
  entry.config.name = server.Name;
  entry.config.transport = server.Transport;
  entry.config.endpoint = server.Endpoint;
  entry.config.command = server.Command;
  entry.config.args = server.Args;
  entry.config.env = server.Env;
  entry.risk = server.Risk;
  return entry;
}

core::Result<std::unique_ptr<ToolWiring>> ToolWiring::New(const config::Config& cfg, StoreAreas& areas,
                                                          const log::Logger& logger) {
  std::unique_ptr<ToolWiring> wiring(new ToolWiring());
  // Comes before the registration, which passes the tools a bare pointer to this entry.
  wiring->plan_ = std::make_unique<PlanEntry>(areas.workflows);
  wiring->registry_ = std::make_shared<tool::Registry>();
  const agent::builtin::StoreAreas tool_areas{&areas.artifacts, &areas.maps, &areas.map_queries};
  if (auto registered =
          agent::builtin::RegisterAll(*wiring->registry_, tool_areas, core::SystemClock(), wiring->plan_.get());
      !registered) {
    return core::Fail(core::Error::Wrap("注册内置工具失败", registered.error()));
  }
  logger.Info("内置工具已注册", {{"tools", static_cast<int64_t>(wiring->registry_->List().size())}});
  tool::ExecutorOptions options;
  options.logger = &logger;
  wiring->executor_ = std::make_shared<tool::Executor>(wiring->registry_, core::SystemClock(), options);

  {
    // No other thread can reach the object yet; the lock satisfies GUARDED_BY, which is checked in
    // a static function as in any other.
    core::MutexLock lock(wiring->servers_mu_);
    wiring->servers_ = EnabledMCPServerSpecs(cfg.MCPServers);
  }
  // Each of these three takes a reference to the one before it, which fixes the order.
  wiring->pool_ = std::make_unique<mcp::Pool>(core::SystemClock(), &logger);
  wiring->mcp_ = std::make_shared<mcpregistry::Registry>(*wiring->pool_, &logger, core::SystemClock());
  wiring->syncer_ = std::make_unique<mcpregistry::Syncer>(*wiring->mcp_, &logger);
  return wiring;
}

ToolWiring::~ToolWiring() { Stop(); }

agent::runtime::ToolSources ToolWiring::Sources() const {
  agent::runtime::ToolSources sources;
  sources.registry = registry_;
  sources.executor = executor_;
  sources.mcp = mcp_;
  return sources;
}

void ToolWiring::Start(const core::Context& ctx) {
  // A stopped wiring cannot be started again.
  if (stopped_) return;
  std::vector<mcpregistry::ServerSpec> servers;
  {
    core::MutexLock lock(servers_mu_);
    servers = servers_;
  }
  syncer_->Start(ctx, servers);
}

void ToolWiring::Reconcile(const std::vector<mcpregistry::ServerSpec>& servers) {
  {
    core::MutexLock lock(servers_mu_);
    servers_ = servers;
  }
  syncer_->Reconcile(servers);
}

void ToolWiring::SyncNow(const core::Context& ctx) {
  std::vector<mcpregistry::ServerSpec> servers;
  {
    core::MutexLock lock(servers_mu_);
    servers = servers_;
  }
  // Works on a copy, so a Reconcile during a slow server does not wait for the lock and takes
  // effect from the next round.
  for (const auto& server : servers) {
    // A failure only marks the server unavailable, which hides its tools.
    (void)mcp_->SyncServer(ctx, server);
  }
}

void ToolWiring::Stop() {
  if (stopped_) return;
  // Set before the work, so the destructor's call after an explicit Stop returns at once.
  stopped_ = true;
  // The synchroniser goes first because it works through the pool's clients; closing the pool
  // earlier would take them away in the middle of a synchronisation.
  syncer_->Stop();
  pool_->Close();
}

}  // namespace talveron::bootstrap
