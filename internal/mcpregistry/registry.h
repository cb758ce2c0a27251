// The catalog of the tools that the configured MCP servers offer, and the
// way agents call them.
//
// One Entry per tool, named "<server>.<tool>". SyncServer lists a server's
// tools through the connection pool and reconciles its entries; a server
// that cannot be reached or listed keeps its entries, only its health
// becomes "unavailable", which hides them from MatchNamespaces until a
// later sync or call succeeds. CallTool is the agent runner's MCPCaller: it
// answers with the tool result envelope, refusals included.
//
// Log records: "MCP server 目录对账有变化" (info: server, added, updated,
// removed), "MCP server 标记为不可用（条目保留）" (warn: server, reason),
// "MCP server 恢复健康" (info: server, reason), "MCP server 已从目录移除"
// (info: server, removed_tools), "MCP 工具调用失败" (warn: server, tool,
// duration_ms, error), "MCP 工具调用完成" (info: server, tool,
// duration_ms).
//
// Safe for concurrent use; the lock guards only the tables and is never
// held while connecting, listing, calling or logging.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/runner/mcp_caller.h"
#include "internal/mcpregistry/entry.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::mcp {
class Pool;
struct ToolInfo;
}  // namespace talveron::mcp
namespace talveron::log {
class Logger;
}

namespace talveron::mcpregistry {

// A server's health and why it was last set.
struct ServerHealth {
  std::string health{};
  std::string reason{};
};

class Registry final : public agent::runner::MCPCaller {
 public:
  // pool and clock must outlive the registry; logger is copied, none means
  // an info-level logger on standard output. clock stamps updated_at.
  Registry(mcp::Pool& pool, const log::Logger* logger, const core::Clock& clock);
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Replaces the function called with a server's name when that server
  // announces that its tools changed (none: nothing is called). It runs on
  // the client's receiving thread and must not block for long.
  void SetToolsChangedHook(std::function<void(const std::string& server)> hook) EXCLUDES(mu_);

  // Records the server definition (from then on CallTool knows the server), lists the
  // server's tools and reconciles its entries. Failures keep the entries
  // and mark the server "unavailable": "对账 MCP server \"<name>\" 失败（保留
  // 旧条目）: <cause>". When ctx ends first, its error, and nothing else
  // changes.
  core::Result<SyncReport> SyncServer(const core::Context& ctx, const ServerSpec& server_def) EXCLUDES(mu_);

  // Every entry, whatever its health, sorted by full name.
  std::vector<Entry> List() const EXCLUDES(mu_);
  std::optional<Entry> Get(std::string_view full_name) const EXCLUDES(mu_);
  // The healthy entries whose full name matches the patterns
  // (tool::NamespaceMatch), sorted by full name.
  std::vector<Entry> MatchNamespaces(const std::vector<std::string>& patterns) const EXCLUDES(mu_);
  // The server's health; none before its first sync or call.
  std::optional<ServerHealth> Health(const std::string& server) const EXCLUDES(mu_);

  // Set the server's health with the reason "外部标记" (only of a server
  // the catalog knows).
  void MarkUnavailable(const std::string& server) EXCLUDES(mu_);
  void MarkHealthy(const std::string& server) EXCLUDES(mu_);

  // Forgets the server's entries, definition and health, then closes its pooled
  // client (and so ends a stdio child started for it).
  void RemoveServer(const std::string& server) EXCLUDES(mu_);
  // Closes the pooled client of the definition's configuration; the next sync
  // or call connects afresh.
  void CloseClient(const ServerSpec& server_def);

  // Calls the tool by its own name on the server. Answers
  // {"ok":true,"data":"<text>"} or an error envelope: MCP_SERVER_UNKNOWN
  // for a server never synced, MCP_SERVER_UNAVAILABLE (retryable) when no
  // connection can be had or it broke during the call, which marks the
  // server unavailable, TOOL_ERROR for a failing tool, which does not.
  // Fails only with the context's error when ctx ends.
  core::Result<std::string> CallTool(const core::Context& ctx, std::string_view server, std::string_view tool,
                                     std::string_view args_json) override EXCLUDES(mu_);

 private:
  struct HookCell;
  struct HealthChange;

  SyncReport ReconcileLocked(const std::string& server, const std::string& risk,
                             const std::vector<mcp::ToolInfo>& tools) REQUIRES(mu_);
  std::optional<HealthChange> MarkHealthLocked(const std::string& server, std::string_view health, std::string reason)
      REQUIRES(mu_);
  void MarkHealth(const std::string& server, std::string_view health, std::string reason) EXCLUDES(mu_);
  void LogHealthChange(const std::optional<HealthChange>& change) const;
  // A call that ran while its server was removed or reconfigured may have
  // pooled a client for a configuration nobody uses any more: it is closed.
  void CloseIfRetired(const mcp::ServerConfig& config) EXCLUDES(mu_);
  core::Error SyncFailed(const std::string& server, const std::string& reason_prefix, const core::Error& err)
      EXCLUDES(mu_);

  mcp::Pool& pool_;
  std::unique_ptr<log::Logger> logger_;
  const core::Clock& clock_;
  const std::shared_ptr<HookCell> hook_;

  mutable core::SharedMutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
  std::map<std::string, ServerSpec> server_defs_ GUARDED_BY(mu_);
  std::map<std::string, ServerHealth> health_ GUARDED_BY(mu_);
};

}  // namespace talveron::mcpregistry
