// The skill store: an in-memory snapshot of every skill below one skills
// root, kept current while the server runs.
//
// A reload loads the whole root (LoadDir) and swaps the complete snapshot,
// so readers never see a half-loaded one. Once started, a watcher follows
// every folder of the root (except folders whose name begins with ".");
// creating, writing, removing or renaming an entry arms a reload 500 ms
// after the last such change, so a burst of editor saves costs one reload.
// Attribute changes alone do not count.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/skill/skill.h"
#include "internal/skill/skill_store.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/timeutil.h"
#include "pkg/fswatch/tree.h"
#include "pkg/fswatch/watcher.h"
#include "pkg/log/log.h"

namespace talveron::skill {

// How long the store waits after the last change before it reloads.
inline constexpr core::Duration kReloadDebounce = std::chrono::milliseconds(500);

class Store final : public SkillStore {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Stops the watch task if it still runs.
  ~Store() override;

  // Loads dir, replaces the snapshot with its skills and makes dir the
  // store's root. Fails only when dir cannot be used ("技能目录 <dir> 不可读:
  // <cause>", "技能路径 <dir> 不是目录"); the old snapshot and root stay.
  // Skills that fail to load are logged and left out; of two skills with one
  // name, the one met later in the walk is kept (logged). When started, the
  // watched folders follow the new root (a failure there is logged only).
  // Reloads run one at a time.
  core::Status Reload(const std::string& dir) EXCLUDES(reload_mu_, mu_);

  std::optional<Skill> Get(std::string_view name) const override EXCLUDES(mu_);
  std::vector<Skill> List() const override EXCLUDES(mu_);
  std::string Summary() const override EXCLUDES(mu_);
  // The current root.
  std::string Dir() const EXCLUDES(mu_);

  // Creates the watcher, watches the root's folders and starts the watch
  // task. Errors: "技能目录监听已启动" when started before (also after Stop),
  // "创建技能目录监听器失败: <cause>", "监听技能目录 <folder> 失败: <cause>";
  // on an error nothing is left running.
  core::Status Start() EXCLUDES(run_mu_, mu_);
  // Closes the watcher and returns after the watch task has ended. Does
  // nothing for a store that was never started.
  void Stop() EXCLUDES(run_mu_, mu_);

 private:
  friend core::Result<std::shared_ptr<Store>> NewStore(const std::string& dir, log::Logger logger,
                                                       fswatch::NewWatcherFunc new_watcher);
  Store(log::Logger logger, fswatch::NewWatcherFunc new_watcher);

  core::Status ReloadLocked(const std::string& dir) REQUIRES(reload_mu_) EXCLUDES(mu_);
  // Reloads the current root for the watch task; a failure is logged.
  void ReloadCurrent() EXCLUDES(reload_mu_, mu_);
  // Brings the watched folders in line with the root's tree. Does nothing
  // without a watcher.
  core::Status SyncWatch() EXCLUDES(mu_);
  void SyncWatchLogged() EXCLUDES(mu_);
  // Forgets a watched folder that was removed or moved away.
  void DropWatched(const std::string& folder) EXCLUDES(mu_);
  // The watch task.
  void Watch(fswatch::Watcher* watcher) EXCLUDES(reload_mu_, mu_);

  const log::Logger logger_;
  const fswatch::NewWatcherFunc new_watcher_;

  // Held for the whole of Start and Stop, so that Stop either comes before
  // Start has stored a watcher or finds the task started and joins it.
  core::Mutex run_mu_ ACQUIRED_BEFORE(reload_mu_, mu_);
  std::thread thread_ GUARDED_BY(run_mu_);

  // Held for a whole reload (load, swap, watch sync, log), so that reloads
  // from the watch task and from callers never interleave.
  core::Mutex reload_mu_ ACQUIRED_BEFORE(mu_);

  // Guards the snapshot and the watcher state; readers take it shared, a
  // reload takes it only to swap.
  mutable core::SharedMutex mu_;
  std::string dir_ GUARDED_BY(mu_);
  std::map<std::string, Skill, std::less<>> skills_ GUARDED_BY(mu_);  // by name; replaced whole
  // Absent until Start; kept after Stop, so a later Start refuses. Lives
  // until the store is destroyed, after the task has ended.
  std::unique_ptr<fswatch::Watcher> watcher_ GUARDED_BY(mu_);
  fswatch::WatchedTree watched_ GUARDED_BY(mu_);
};

// A store loaded from dir (see Store::Reload), or Reload's error. The store
// makes its watcher with new_watcher when started (the program passes
// fswatch::NewInotifyWatcher).
core::Result<std::shared_ptr<Store>> NewStore(const std::string& dir, log::Logger logger,
                                              fswatch::NewWatcherFunc new_watcher);

}  // namespace talveron::skill
