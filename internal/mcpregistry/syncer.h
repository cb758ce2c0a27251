// Keeps the MCP tool catalog in step with the configured servers.
//
// One item per server, each on a thread of its own: it syncs the server at
// once, then again after each wait (fast_interval for the first
// fast_rounds waits, steady_interval after them, measured from the end of
// a sync), and at once when the server announces that its tools changed.
// Announcements go into the item's queue of one place, so several arriving
// during a sync lead to one more sync. Reconcile applies a new server list
// while running: unchanged servers keep their item; a changed one gets a
// new item, after its old item has ended and its old pooled client (and
// stdio child) has been closed; a server left out ends its item and leaves
// the catalog with its client. Stop ends and joins every item.
//
// Log records: "MCP server 同步项已启动" (info: server), "MCP server 配置变更，
// 重建同步项" (info: server), "MCP server 同步项已停止（配置删除）" (info:
// server), "Syncer 未启动，忽略对账请求" (warn: servers), "MCP server 目录对账
// 失败（旧条目保留，下轮重试）" (warn: server, error).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/mcpregistry/entry.h"
#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/timeutil.h"

namespace talveron::log {
class Logger;
}

namespace talveron::mcpregistry {

class Registry;
class SyncTimers;
class ItemSignal;

struct SyncerOptions {
  // 2 s when zero or less.
  core::Duration fast_interval{0};
  // 3 when negative; zero means no fast rounds.
  int fast_rounds = 0;
  // 30 s when zero or less.
  core::Duration steady_interval{0};
  // What measures the waits; none means SteadySyncTimers(). Must outlive
  // the syncer.
  SyncTimers* timers = nullptr;
};

class Syncer {
 public:
  // registry must outlive the syncer; logger is copied, none means an
  // info-level logger on standard output.
  explicit Syncer(Registry& registry, const log::Logger* logger = nullptr, SyncerOptions options = {});
  // Stops the syncer.
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Keeps ctx (items end when it ends), installs the registry's
  // tools-changed hook and applies the server definitions as Reconcile does.
  void Start(const core::Context& ctx, const std::vector<ServerSpec>& server_defs) EXCLUDES(mu_);
  // Applies a new server list (a later definition of one name replaces an
  // earlier one). Returns when removed and changed servers' items have
  // ended and their clients are closed. Before Start or after Stop it only
  // logs a warning.
  void Reconcile(const std::vector<ServerSpec>& server_defs) EXCLUDES(mu_);
  // Ends every item and waits for their threads. The hook stays installed;
  // later announcements find no item.
  void Stop() EXCLUDES(mu_);

 private:
  struct Item;
  struct Signals;

  void StartItemLocked(const std::string& name, const ServerSpec& server_def) REQUIRES(mu_);
  void RunItem(const core::Context& ctx, const ServerSpec& server_def, ItemSignal& signal);
  void SyncOnce(const core::Context& ctx, const ServerSpec& server_def);
  // Cancels the items, waits for their threads and forgets their signals.
  void EndItems(std::vector<std::unique_ptr<Item>> items);

  Registry& registry_;
  std::unique_ptr<log::Logger> logger_;
  const SyncerOptions options_;
  SyncTimers& timers_;
  // The items' signals by server name, shared with the registry's hook,
  // which may outlive the syncer. Own lock, held only for a look-up.
  const std::shared_ptr<Signals> signals_;

  // Held throughout Start, Reconcile and Stop, also while they wait for
  // item threads: neither the items nor the hook ever take it.
  core::Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  core::Context ctx_ GUARDED_BY(mu_) = core::Context::Background();
  std::map<std::string, std::unique_ptr<Item>> items_ GUARDED_BY(mu_);
};

}  // namespace talveron::mcpregistry
