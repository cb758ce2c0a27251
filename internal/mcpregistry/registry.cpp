/*
 * Keeps entries, server definitions and health in tables under one lock and fills them from what
 * pooled MCP clients list and answer. A sync stores the definition, talks to the server with no
 * lock held, then replaces the server's entries and sets its health in one locked step. A call
 * copies the definition out, runs on the pooled client and feeds its outcome back into the health.
 * Locked code returns health changes as values, so that they are logged after the lock is
 * released. Tool-change notices go through a shared hook cell with a lock of its own.
 */
#include "internal/mcpregistry/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/tool/names.h"
#include "internal/tool/result.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/log/log.h"
#include "pkg/mcp/client.h"
#include "pkg/mcp/errors.h"
#include "pkg/mcp/pool.h"

namespace talveron::mcpregistry {

namespace {

constexpr std::string_view kEmptySchema = R"({"type":"object"})";
constexpr std::string_view kCodeUnknown = "MCP_SERVER_UNKNOWN";
constexpr std::string_view kCodeUnavailable = "MCP_SERVER_UNAVAILABLE";
constexpr std::string_view kCodeToolError = "TOOL_ERROR";

// The error of a call or sync whose caller's context has ended.
core::Error EndedError(const core::Context& ctx) { return ctx.Err().value_or(core::ErrCanceled); }

// Uses the steady clock and not the registry's injected one, so a change of the wall clock cannot
// distort a duration. Fractions are cut off: 1.9 ms gives 1.
long long MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The hook lives apart from the registry: clients in the pool keep calling
// through it, and it may outlive the registry.
struct Registry::HookCell {
  core::SharedMutex mu;
  std::function<void(const std::string&)> hook GUARDED_BY(mu);

  void Call(const std::string& server) EXCLUDES(mu) {
    // The hook runs as a copy, outside the lock: it may take its time or call SetToolsChangedHook
    // itself without a deadlock. A notice that has already made its copy can still run the old
    // hook after a replacement.
    std::function<void(const std::string&)> copy;
    {
      core::ReaderLock lock(mu);
      copy = hook;
    }
    if (copy) copy(server);
  }
};

// A health change to log once the lock is given up.
struct Registry::HealthChange {
  std::string server;
  std::string reason;
  bool unavailable = false;  // else: recovered from "unavailable"
};

Registry::Registry(mcp::Pool& pool, const log::Logger* logger, const core::Clock& clock)
    : pool_(pool),
      logger_(std::make_unique<log::Logger>(logger ? *logger : log::Logger::New(log::Level::kInfo))),
      clock_(clock),
      hook_(std::make_shared<HookCell>()) {}

// Callbacks registered with pooled clients share the cell and can fire later; once it is emptied,
// such notices do nothing.
Registry::~Registry() { SetToolsChangedHook(nullptr); }

void Registry::SetToolsChangedHook(std::function<void(const std::string&)> hook) {
  core::MutexLock lock(hook_->mu);
  hook_->hook = std::move(hook);
}

core::Result<SyncReport> Registry::SyncServer(const core::Context& ctx, const ServerSpec& server_def) {
  const std::string& server = server_def.config.name;
  {
    core::MutexLock lock(mu_);
    // Stored before connecting, because MarkHealthLocked ignores servers without a definition: a
    // first sync that fails could otherwise leave no health. A new definition stays in force even
    // when the sync then fails.
    server_defs_[server] = server_def;
  }
  // A sync that finds no hook registers no callback, and CallTool registers none either, so the
  // hook has to be set before the sync that should subscribe. Once subscribed, a client follows
  // later replacements, as its callback reads the cell.
  bool has_hook = false;
  {
    core::ReaderLock lock(hook_->mu);
    has_hook = static_cast<bool>(hook_->hook);
  }

  auto client = pool_.Get(ctx, server_def.config);
  if (!client) {
    // An ended context says nothing about the server, so this path leaves before SyncFailed would
    // mark it unavailable.
    if (ctx.Done()) return core::Fail(EndedError(ctx));
    return core::Fail(SyncFailed(server, "连接失败: ", client.error()));
  }
  // The callback outlives this call, so it captures the cell by shared ownership and the name by
  // value; server itself is only a reference into the caller's definition.
  if (has_hook) {
    (*client)->OnToolsChanged([cell = hook_, server] { cell->Call(server); });
  }
  auto tools = (*client)->ListTools(ctx);
  if (!tools) {
    if (ctx.Done()) return core::Fail(EndedError(ctx));
    return core::Fail(SyncFailed(server, "ListTools 失败: ", tools.error()));
  }

  SyncReport report;
  std::optional<HealthChange> change;
  {
    // Both steps share one lock, so that no reader sees the new entries before the health that
    // goes with them.
    core::MutexLock lock(mu_);
    report = ReconcileLocked(server, server_def.risk, *tools);
    change = MarkHealthLocked(server, kHealthy, "对账成功");
  }
  LogHealthChange(change);
  if (!report.Empty()) {
    logger_->Info(
        "MCP server 目录对账有变化",
        {{"server", server}, {"added", report.added}, {"updated", report.updated}, {"removed", report.removed}});
  }
  return report;
}

// Used for failures to connect and to list. The prefix goes into the health reason only; the
// returned error names the server and wraps the cause.
core::Error Registry::SyncFailed(const std::string& server, const std::string& reason_prefix, const core::Error& err) {
  MarkHealth(server, kUnavailable, reason_prefix + err.Message());
  return core::Error::Wrap(fmt::format("对账 MCP server {} 失败（保留旧条目）", core::Quote(server)), err);
}

// Takes the server's entries out of the table, matches them with the listing, and treats what is
// left over as removed. With files.a and files.b stored and a listing of a and c, files.a is
// compared, files.c is added and files.b remains to be reported as removed.
SyncReport Registry::ReconcileLocked(const std::string& server, const std::string& risk,
                                     const std::vector<mcp::ToolInfo>& tools) {
  // Read once, so that all entries changed by one sync carry the same stamp.
  const core::Time now = clock_.Now();
  std::map<std::string, Entry> old;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Ownership is read from the field, not from the prefix of the full name, so a dot inside a
    // server name cannot mix up two servers.
    if (it->second.server == server) {
      // Extracting a node invalidates iterators to that node alone; it++ has already stepped past
      // it. The entry moves over without being copied.
      old.insert(entries_.extract(it++));
    } else {
      ++it;
    }
  }

  SyncReport report;
  std::map<std::string, Entry> fresh_set;
  for (const mcp::ToolInfo& info : tools) {
    Entry fresh;
    fresh.full_name = server + "." + info.name;
    fresh.server = server;
    fresh.tool = info.name;
    fresh.description = info.description.empty() ? fresh.full_name : info.description;
    fresh.schema_json = info.input_schema_json.empty() ? std::string(kEmptySchema) : info.input_schema_json;
    fresh.risk = risk.empty() ? std::string(kDefaultRisk) : risk;
    fresh.source_kind = std::string(kSourceMCP);
    // Has to be set here: for a server that is already healthy, MarkHealthLocked returns early and
    // would leave a newly added entry with an empty health.
    fresh.health = std::string(kHealthy);
    fresh.updated_at = now;
    // A tool listed twice keeps its last listing and is reported once.
    if (auto seen = fresh_set.find(fresh.full_name); seen != fresh_set.end()) {
      seen->second = std::move(fresh);
      continue;
    }
    if (auto was = old.find(fresh.full_name); was != old.end()) {
      const Entry& before = was->second;
      // Only these three decide whether an entry was updated. They are compared as text, so a
      // schema whose text has its keys in another order counts as a change, while a mere change of
      // health does not.
      if (before.description == fresh.description && before.schema_json == fresh.schema_json &&
          before.risk == fresh.risk) {
        fresh.updated_at = before.updated_at;
      } else {
        report.updated.push_back(fresh.full_name);
      }
      // Matched entries leave old, so that after the loop it holds just the tools the server no
      // longer lists.
      old.erase(was);
    } else {
      report.added.push_back(fresh.full_name);
    }
    // The key is copied before fresh is moved, so it cannot be read from a moved-from entry.
    std::string name = fresh.full_name;
    fresh_set.emplace(std::move(name), std::move(fresh));
  }
  for (const auto& [name, entry] : old) report.removed.push_back(name);
  for (auto& [name, entry] : fresh_set) entries_.insert_or_assign(name, std::move(entry));

  // The loop filled added and updated in the server's listing order, which may differ from one
  // sync to the next.
  std::sort(report.added.begin(), report.added.end());
  std::sort(report.updated.begin(), report.updated.end());
  std::sort(report.removed.begin(), report.removed.end());
  return report;
}

// Stores the health, copies it to the server's entries and returns a change only if it is worth a
// record: becoming unavailable, or turning healthy after that. The first healthy marking is stored
// but returns nothing, since previous is still empty.
std::optional<Registry::HealthChange> Registry::MarkHealthLocked(const std::string& server, std::string_view health,
                                                                 std::string reason) {
  // A server removed while a call to it ran gets no health back.
  if (!server_defs_.contains(server)) return std::nullopt;
  auto it = health_.find(server);
  const std::string previous = it == health_.end() ? std::string() : it->second.health;
  // Repeating the same health keeps the first reason: after a call broke the connection, later
  // refused connections neither overwrite it nor cause another record.
  if (previous == health) return std::nullopt;
  health_[server] = ServerHealth{std::string(health), reason};
  // Entries carry their own copy of the health, which lets MatchNamespaces filter without looking
  // at health_.
  for (auto& [name, entry] : entries_) {
    if (entry.server == server) entry.health = std::string(health);
  }
  if (health == kUnavailable) return HealthChange{server, std::move(reason), true};
  if (previous == kUnavailable) return HealthChange{server, std::move(reason), false};
  return std::nullopt;
}

void Registry::MarkHealth(const std::string& server, std::string_view health, std::string reason) {
  std::optional<HealthChange> change;
  {
    core::MutexLock lock(mu_);
    change = MarkHealthLocked(server, health, std::move(reason));
  }
  LogHealthChange(change);
}

void Registry::LogHealthChange(const std::optional<HealthChange>& change) const {
  if (!change) return;
  if (change->unavailable) {
    logger_->Warn("MCP server 标记为不可用（条目保留）", {{"server", change->server}, {"reason", change->reason}});
  } else {
    logger_->Info("MCP server 恢复健康", {{"server", change->server}, {"reason", change->reason}});
  }
}

// Returns copies, so the caller holds a snapshot that later syncs do not touch. The map's key
// order gives the sorting.
std::vector<Entry> Registry::List() const {
  core::ReaderLock lock(mu_);
  std::vector<Entry> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(entry);
  return out;
}

std::optional<Entry> Registry::Get(std::string_view full_name) const {
  core::ReaderLock lock(mu_);
  // The map compares std::string keys only, so the view has to be turned into a string for the
  // lookup.
  auto it = entries_.find(std::string(full_name));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<Entry> Registry::MatchNamespaces(const std::vector<std::string>& patterns) const {
  core::ReaderLock lock(mu_);
  std::vector<Entry> out;
  for (const auto& [name, entry] : entries_) {
    if (entry.health == kHealthy && tool::NamespaceMatch(name, patterns)) out.push_back(entry);
  }
  return out;
}

std::optional<ServerHealth> Registry::Health(const std::string& server) const {
  core::ReaderLock lock(mu_);
  auto it = health_.find(server);
  if (it == health_.end()) return std::nullopt;
  return it->second;
}

void Registry::MarkUnavailable(const std::string& server) { MarkHealth(server, kUnavailable, "外部标记"); }

void Registry::MarkHealthy(const std::string& server) { MarkHealth(server, kHealthy, "外部标记"); }

void Registry::RemoveServer(const std::string& server) {
  // Moved out under the lock and used after it, so that closing the client does not block readers.
  // Without a stored definition there is no configuration to release.
  std::optional<ServerSpec> server_def;
  int removed = 0;
  {
    core::MutexLock lock(mu_);
    std::erase_if(entries_, [&](const auto& item) {
      if (item.second.server != server) return false;
      ++removed;
      return true;
    });
    if (auto it = server_defs_.find(server); it != server_defs_.end()) {
      server_def = std::move(it->second);
      server_defs_.erase(it);
    }
    health_.erase(server);
  }
  // Written even if the catalog knew nothing of the server; removed_tools is then 0.
  logger_->Info("MCP server 已从目录移除", {{"server", server}, {"removed_tools", removed}});
  if (server_def) CloseClient(*server_def);
}

void Registry::CloseClient(const ServerSpec& server_def) { pool_.Release(server_def.config); }

void Registry::CloseIfRetired(const mcp::ServerConfig& config) {
  bool current = false;
  {
    core::ReaderLock lock(mu_);
    auto it = server_defs_.find(config.name);
    // Compares the connection and not the risk: a call that overlaps a sync changing only the risk
    // keeps its client, while a changed connection or a removed server has it released.
    current = it != server_defs_.end() && mcp::ConfigKey(it->second.config) == mcp::ConfigKey(config);
  }
  if (!current) pool_.Release(config);
}

core::Result<std::string> Registry::CallTool(const core::Context& ctx, std::string_view server_name,
                                             std::string_view tool_name, std::string_view args_json) {
  const std::string server(server_name);
  // A copy, because a sync or RemoveServer may change the table while the call runs without the
  // lock.
  std::optional<ServerSpec> server_def;
  {
    core::ReaderLock lock(mu_);
    if (auto it = server_defs_.find(server); it != server_defs_.end()) server_def = it->second;
  }
  if (!server_def) {
    return tool::ErrorResult(kCodeUnknown, fmt::format("MCP server {} 未登记在工具目录", core::Quote(server)), false);
  }

  auto client = pool_.Get(ctx, server_def->config);
  if (!client) {
    if (ctx.Done()) return core::Fail(EndedError(ctx));
    MarkHealth(server, kUnavailable, "调用前取连失败: " + client.error().Message());
    return tool::ErrorResult(kCodeUnavailable,
                             fmt::format("MCP server {} 暂不可用: {}", core::Quote(server), client.error().Message()),
                             true);
  }

  // Started after the connection is there, so duration_ms covers the tool call and not the
  // connecting.
  const auto start = std::chrono::steady_clock::now();
  auto result = (*client)->CallTool(ctx, tool_name, args_json);
  // Done before the result is examined, so that all the returns below, the one for an ended
  // context included, come after the check.
  CloseIfRetired(server_def->config);
  if (!result) {
    if (ctx.Done()) return core::Fail(EndedError(ctx));
    const core::Error& err = result.error();
    // Either sign means the connection and not the tool failed. This path writes no call-failure
    // record; MarkHealth logs the change, and only if the server was not already unavailable.
    if ((*client)->Broken() || err.Is(mcp::ErrServerUnavailable)) {
      MarkHealth(server, kUnavailable, "调用连接失败: " + err.Message());
      return tool::ErrorResult(kCodeUnavailable,
                               fmt::format("MCP server {} 连接中断: {}", core::Quote(server), err.Message()), true);
    }
    logger_->Warn("MCP 工具调用失败",
                  {{"server", server}, {"tool", tool_name}, {"duration_ms", MillisSince(start)}, {"error", err}});
    return tool::ErrorResult(kCodeToolError, err.Message(), false);
  }

  // A successful call is enough to bring back a server marked unavailable: its kept entries match
  // namespaces again without a new sync.
  MarkHealth(server, kHealthy, "调用成功");
  logger_->Info("MCP 工具调用完成", {{"server", server}, {"tool", tool_name}, {"duration_ms", MillisSince(start)}});
  // The text is wrapped as a JSON string, so an answer that is itself JSON, such as {"pid":7},
  // reaches the caller as quoted text and has to be parsed again.
  return tool::OKResult(core::Json(*result));
}

}  // namespace talveron::mcpregistry
