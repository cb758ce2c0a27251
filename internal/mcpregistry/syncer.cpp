/*
 * Runs one thread per configured server that syncs it into the registry, waits, and syncs again.
 * Reconcile compares the wanted definitions with the running items, ends those that changed or
 * vanished, cleans up after them and starts what is left. Notices from the registry's hook reach
 * an item through a table of signals by server name, which has its own lock and is shared with the
 * hook. Contexts carry cancellation to both a running sync and a waiting item.
 */
#include "internal/mcpregistry/syncer.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/mcpregistry/registry.h"
#include "internal/mcpregistry/sync_timers.h"
#include "pkg/core/mutex.h"
#include "pkg/log/log.h"

namespace talveron::mcpregistry {

namespace {

constexpr core::Duration kFastInterval = std::chrono::seconds(2);
constexpr int kFastRounds = 3;
constexpr core::Duration kSteadyInterval = std::chrono::seconds(30);

SyncerOptions WithDefaults(SyncerOptions options) {
  if (options.fast_interval <= core::Duration::zero()) options.fast_interval = kFastInterval;
  if (options.fast_rounds < 0) options.fast_rounds = kFastRounds;
  if (options.steady_interval <= core::Duration::zero()) options.steady_interval = kSteadyInterval;
  return options;
}

}  // namespace

struct Syncer::Item {
  ServerSpec server_def;
  core::CancelFunc cancel;
  std::shared_ptr<ItemSignal> signal;
  std::shared_ptr<void> on_done;  // cancels the signal when the item's context ends
  std::thread thread;
};

struct Syncer::Signals {
  core::Mutex mu;
  std::map<std::string, std::shared_ptr<ItemSignal>> by_server GUARDED_BY(mu);

  void Notify(const std::string& server) EXCLUDES(mu) {
    std::shared_ptr<ItemSignal> signal;
    {
      core::MutexLock lock(mu);
      auto it = by_server.find(server);
      if (it == by_server.end()) return;
      signal = it->second;
    }
    // Called after the table's lock is released; the copied pointer keeps the signal alive even if
    // EndItems erases the entry meanwhile.
    signal->Notify();
  }
};

Syncer::Syncer(Registry& registry, const log::Logger* logger, SyncerOptions options)
    : registry_(registry),
      logger_(std::make_unique<log::Logger>(logger ? *logger : log::Logger::New(log::Level::kInfo))),
      options_(WithDefaults(options)),
      timers_(options.timers ? *options.timers : SteadySyncTimers()),
      signals_(std::make_shared<Signals>()) {}

Syncer::~Syncer() { Stop(); }

void Syncer::Start(const core::Context& ctx, const std::vector<ServerSpec>& server_defs) {
  {
    core::MutexLock lock(mu_);
    ctx_ = ctx;
    started_ = true;
  }
  // The hook holds the shared table and not the syncer itself, so a notice after the syncer's end
  // finds an empty table instead of a dead object.
  registry_.SetToolsChangedHook([signals = signals_](const std::string& server) { signals->Notify(server); });
  Reconcile(server_defs);
}

void Syncer::Reconcile(const std::vector<ServerSpec>& server_defs) {
  core::MutexLock lock(mu_);
  if (!started_) {
    logger_->Warn("Syncer 未启动，忽略对账请求", {{"servers", server_defs.size()}});
    return;
  }
  std::map<std::string, ServerSpec> wanted;
  for (const ServerSpec& server_def : server_defs) wanted.insert_or_assign(server_def.config.name, server_def);

  std::vector<std::unique_ptr<Item>> changed;
  std::vector<std::unique_ptr<Item>> removed;
  for (auto it = items_.begin(); it != items_.end();) {
    const std::string& name = it->first;
    auto next = wanted.find(name);
    if (next != wanted.end() && SameServerDef(next->second, it->second->server_def)) {
      // An unchanged server leaves wanted here, so after the loop wanted holds just the
      // definitions that need a new item: new names and changed ones.
      wanted.erase(next);
      ++it;
      continue;
    }
    if (next != wanted.end()) {
      logger_->Info("MCP server 配置变更，重建同步项", {{"server", name}});
      changed.push_back(std::move(it->second));
    } else {
      removed.push_back(std::move(it->second));
    }
    // The erase comes last because name refers to the key inside this map entry.
    it = items_.erase(it);
  }

  // The old items end before anything replaces them, so that no sync of
  // theirs reaches the catalog or the pool afterwards.
  std::vector<ServerSpec> changed_defs;
  // The old definitions are copied before the items are moved away, since CloseClient below must
  // be given the definition the old client was made for, not its replacement.
  for (const auto& item : changed) changed_defs.push_back(item->server_def);
  std::vector<std::string> removed_names;
  for (const auto& item : removed) removed_names.push_back(item->server_def.config.name);
  changed.insert(changed.end(), std::make_move_iterator(removed.begin()), std::make_move_iterator(removed.end()));
  EndItems(std::move(changed));

  for (const ServerSpec& server_def : changed_defs) registry_.CloseClient(server_def);
  for (const std::string& name : removed_names) {
    registry_.RemoveServer(name);
    logger_->Info("MCP server 同步项已停止（配置删除）", {{"server", name}});
  }
  for (const auto& [name, server_def] : wanted) StartItemLocked(name, server_def);
}

void Syncer::Stop() {
  core::MutexLock lock(mu_);
  std::vector<std::unique_ptr<Item>> taken;
  for (auto& [name, item] : items_) taken.push_back(std::move(item));
  // With the map emptied, a second Stop, such as the destructor's after an explicit one, has
  // nothing to end.
  items_.clear();
  started_ = false;
  EndItems(std::move(taken));
}

void Syncer::EndItems(std::vector<std::unique_ptr<Item>> items) {
  // All items are cancelled before the first join, so they wind down side by side and the total
  // wait is not the sum of their endings.
  for (const auto& item : items) item->cancel();
  for (const auto& item : items) {
    if (item->thread.joinable()) item->thread.join();
  }
  core::MutexLock lock(signals_->mu);
  for (const auto& item : items) {
    auto it = signals_->by_server.find(item->server_def.config.name);
    // The entry goes only if it still holds this item's own signal, so a signal registered by
    // another item under the same name would stay.
    if (it != signals_->by_server.end() && it->second == item->signal) signals_->by_server.erase(it);
  }
}

void Syncer::StartItemLocked(const std::string& name, const ServerSpec& server_def) {
  auto item = std::make_unique<Item>();
  item->server_def = server_def;
  auto [ctx, cancel] = core::Context::WithCancel(ctx_);
  item->cancel = std::move(cancel);
  item->signal = std::make_shared<ItemSignal>();
  // Connects the context to the signal: item->cancel or the end of the start context also wakes a
  // thread that is blocked in a wait.
  item->on_done = ctx.OnDone([signal = item->signal] { signal->Cancel(); });
  {
    core::MutexLock lock(signals_->mu);
    // Registered before the thread starts, so a notice that arrives during the first sync is
    // queued and leads to another one.
    signals_->by_server[name] = item->signal;
  }
  try {
    // The thread gets its own copies of the context, definition and signal pointer. It still uses
    // the syncer itself, which is why Stop must join it before the syncer goes away.
    item->thread = std::thread([this, ctx, server_def, signal = item->signal] { RunItem(ctx, server_def, *signal); });
  } catch (const std::system_error& err) {
    logger_->Error("MCP server 同步项无法启动", {{"server", name}, {"error", err.what()}});
    core::MutexLock lock(signals_->mu);
    signals_->by_server.erase(name);
    // The item is not entered in items_, so the next Reconcile that lists this server tries to
    // start it again.
    return;
  }
  items_[name] = std::move(item);
  logger_->Info("MCP server 同步项已启动", {{"server", name}});
}

void Syncer::RunItem(const core::Context& ctx, const ServerSpec& server_def, ItemSignal& signal) {
  int waits = 0;
  while (!signal.Cancelled()) {
    SyncOnce(ctx, server_def);
    // With three fast rounds, waits of 0, 1 and 2 give the fast interval and 3 onwards the steady
    // one. Only elapsed waits are counted, so a resync after a notice does not use up a fast
    // round.
    const core::Duration wait = waits < options_.fast_rounds ? options_.fast_interval : options_.steady_interval;
    switch (timers_.Wait(wait, signal)) {
      case WakeReason::kElapsed:
        ++waits;
        break;
      case WakeReason::kNotified:
        break;
      case WakeReason::kCancelled:
        return;
    }
  }
}

void Syncer::SyncOnce(const core::Context& ctx, const ServerSpec& server_def) {
  auto report = registry_.SyncServer(ctx, server_def);
  // An error after the context has ended is put down to the stop and not logged as a failed sync.
  if (!report && !ctx.Done()) {
    logger_->Warn("MCP server 目录对账失败（旧条目保留，下轮重试）",
                  {{"server", server_def.config.name}, {"error", report.error()}});
  }
}

}  // namespace talveron::mcpregistry
