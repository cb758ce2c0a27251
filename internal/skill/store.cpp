/*
 * Loads the skills below a root directory into a map by name, swaps that map in whole, and reloads
 * it from a background thread when the watcher reports changes. A caller's reload and the thread's
 * reload both run through ReloadLocked, which checks the root, loads without mu_, swaps under it
 * and then brings the watched folders in line. Locks nest in the order run_mu_, reload_mu_, mu_. A
 * root that fails the check leaves snapshot and root untouched.
 */
#include "internal/skill/store.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "internal/ports/platform/platform.h"
#include "internal/skill/loader.h"
#include "pkg/core/mutex.h"

namespace talveron::skill {

using core::Error;
using core::Fail;
using core::Ok;

namespace {

// The changes that arm a reload; attribute changes alone do not.
constexpr uint32_t kChangeOps =
    fswatch::kWatchCreate | fswatch::kWatchWrite | fswatch::kWatchRemove | fswatch::kWatchRename;

// Whether dir can serve as the skills root.
core::Status CheckRoot(const std::string& dir) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory passes as a root.
  if (::stat(dir.c_str(), &st) != 0) {
    return Fail(Error::Wrap(fmt::format("技能目录 {} 不可读", dir), ports::platform::SysError("", errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Error::New(fmt::format("技能路径 {} 不是目录", dir)));
  return Ok();
}

}  // namespace

core::Result<std::shared_ptr<Store>> NewStore(const std::string& dir, log::Logger logger,
                                              fswatch::NewWatcherFunc new_watcher) {
  // The constructor is private and open to this friend, so std::make_shared could not call it.
  std::shared_ptr<Store> store(new Store(std::move(logger), std::move(new_watcher)));
  if (auto st = store->Reload(dir); !st) return Fail(st.error());
  return store;
}

Store::Store(log::Logger logger, fswatch::NewWatcherFunc new_watcher)
    : logger_(std::move(logger)), new_watcher_(std::move(new_watcher)) {}

Store::~Store() { Stop(); }

core::Status Store::Reload(const std::string& dir) {
  core::MutexLock reload_lock(reload_mu_);
  return ReloadLocked(dir);
}

core::Status Store::ReloadLocked(const std::string& dir) {
  if (auto st = CheckRoot(dir); !st) return st;

  LoadResult loaded = LoadDir(dir);
  for (const auto& err : loaded.errors) logger_.Warn("技能加载失败，已跳过", {{"error", err}});
  std::map<std::string, Skill, std::less<>> next;
  for (auto& s : loaded.skills) {
    // s goes in as a copy and stays whole, so on a duplicate it can still be logged and moved over
    // the earlier entry.
    auto [it, inserted] = next.try_emplace(s.name, s);
    if (!inserted) {
      logger_.Warn("技能重名，后加载的覆盖先加载的",
                   {{"name", s.name}, {"kept_dir", s.dir}, {"dropped_dir", it->second.dir}});
      it->second = std::move(s);
    }
  }
  // Counted before the swap, after which next holds the old skills.
  const size_t count = next.size();
  {
    core::MutexLock lock(mu_);
    dir_ = dir;
    skills_.swap(next);
  }
  next.clear();  // the old snapshot, freed outside the lock

  // Must follow the swap, since SyncWatch walks dir_.
  if (auto st = SyncWatch(); !st) {
    logger_.Warn("技能目录监听同步失败，热更不生效", {{"error", st.error()}, {"dir", dir}});
  }
  logger_.Info("技能快照已替换", {{"dir", dir}, {"skills", count}, {"load_errors", loaded.errors.size()}});
  return Ok();
}

void Store::ReloadCurrent() {
  core::MutexLock reload_lock(reload_mu_);
  // Read under reload_mu_: read earlier, a Reload to another root could finish in between and then
  // be undone by this one.
  const std::string dir = Dir();
  if (auto st = ReloadLocked(dir); !st) {
    logger_.Error("技能热重载失败，保留旧快照", {{"error", st.error()}, {"dir", dir}});
  }
}

std::optional<Skill> Store::Get(std::string_view name) const {
  core::ReaderLock lock(mu_);
  auto it = skills_.find(name);
  if (it == skills_.end()) return std::nullopt;
  return it->second;
}

std::vector<Skill> Store::List() const {
  core::ReaderLock lock(mu_);
  std::vector<Skill> out;
  out.reserve(skills_.size());
  for (const auto& [name, s] : skills_) out.push_back(s);  // the map keeps names in byte order
  return out;
}

std::string Store::Summary() const { return RenderSummary(List()); }

std::string Store::Dir() const {
  core::ReaderLock lock(mu_);
  return dir_;
}

core::Status Store::SyncWatch() {
  // The write lock is held through the walk and the watcher calls, so that
  // two syncs never interleave their view of the watched set.
  core::MutexLock lock(mu_);
  if (!watcher_) return Ok();
  if (auto failed = watched_.Sync(*watcher_, dir_)) {
    return Fail(Error::Wrap(fmt::format("监听技能目录 {} 失败", failed->folder), failed->cause));
  }
  return Ok();
}

void Store::SyncWatchLogged() {
  if (auto st = SyncWatch(); !st) {
    logger_.Warn("技能目录监听同步失败，热更不生效", {{"error", st.error()}, {"dir", Dir()}});
  }
}

void Store::DropWatched(const std::string& folder) {
  core::MutexLock lock(mu_);
  if (watcher_) watched_.Drop(*watcher_, folder);
}

core::Status Store::Start() {
  core::MutexLock run_lock(run_mu_);
  {
    core::ReaderLock lock(mu_);
    // This check and the store below lock mu_ separately; run_mu_ keeps a second Start from
    // slipping between them.
    if (watcher_) return Fail("技能目录监听已启动");
  }
  // This error stands when new_watcher_ is empty.
  core::Result<std::unique_ptr<fswatch::Watcher>> made = Fail("未提供目录监听器");
  if (new_watcher_) made = new_watcher_();
  if (!made) return Fail(Error::Wrap("创建技能目录监听器失败", made.error()));
  fswatch::Watcher* watcher = made->get();
  {
    core::MutexLock lock(mu_);
    watcher_ = std::move(*made);
    watched_.Clear();
  }
  if (auto st = SyncWatch(); !st) {
    watcher->Close();
    // Declared outside the locked block, so the watcher is destroyed after mu_ is released.
    // Emptying watcher_ lets a later Start try again.
    std::unique_ptr<fswatch::Watcher> dropped;
    {
      core::MutexLock lock(mu_);
      dropped = std::move(watcher_);
      watched_.Clear();
    }
    return st;
  }
  // The task must not take run_mu_: Stop holds it while joining.
  thread_ = std::thread([this, watcher] { Watch(watcher); });
  logger_.Info("技能目录热更监听已启动", {{"dir", Dir()}, {"debounce", core::FormatDuration(kReloadDebounce)}});
  return Ok();
}

void Store::Stop() {
  core::MutexLock run_lock(run_mu_);
  fswatch::Watcher* watcher = nullptr;
  {
    core::ReaderLock lock(mu_);
    watcher = watcher_.get();
  }
  if (watcher == nullptr) return;
  // Close and join run without mu_, which the task may still need to finish a reload.
  watcher->Close();
  if (thread_.joinable()) thread_.join();
}

void Store::Watch(fswatch::Watcher* watcher) {
  std::optional<fswatch::Watcher::TimePoint> due;  // a reload is due then
  while (true) {
    fswatch::WatchBatch batch = watcher->Next(due);
    for (const auto& err : batch.errors) logger_.Warn("技能目录监听异常", {{"error", err}});
    if (batch.closed) return;
    bool grown = false;
    for (const auto& ev : batch.events) {
      // Each change moves the time on: changes at 0, 150 and 300 ms give one reload at 800 ms.
      if (ev.ops & kChangeOps) due = watcher->Now() + kReloadDebounce;
      if (fswatch::LosesFolder(ev)) DropWatched(ev.folder);
      if (fswatch::AddsFolder(ev)) grown = true;
    }
    // A new folder is watched at once, so that changes inside it made
    // before the reload are not missed; the reload syncs again anyway.
    if (grown) SyncWatchLogged();
    if (due && watcher->Now() >= *due) {
      // Cleared first, so that one burst does not reload again on the next pass.
      due.reset();
      ReloadCurrent();
    }
  }
}

}  // namespace talveron::skill
