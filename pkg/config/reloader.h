// Configuration hot reload, and the generic configuration tree that the
// settings service edits.
//
// The Reloader watches the configuration file and the working folder's .env
// file, waits until changes settle (500 ms after the last change), loads the
// configuration again and applies the sections that can change at run time
// through hooks, one section after another, undoing the applied ones when a
// later one fails. Keys that only take effect at a restart are reported in
// the log and stay out of the current snapshot.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/fswatch/watcher.h"
#include "pkg/log/log.h"

namespace talveron::config {

// Makes the watcher a reloader watches through (the program passes
// fswatch::NewInotifyWatcher).
using NewWatcherFunc = fswatch::NewWatcherFunc;

// The callbacks that install a changed section in the running services; each
// may be left empty. A hook's success means the value is in effect.
// Hook names as the configuration reload documents give them.
// NOLINTBEGIN(readability-identifier-naming)
struct Hooks {
  std::function<core::Status(const LLMConfig&)> OnLLMChanged;                            // llm.*
  std::function<void(const std::string&)> OnLogLevelChanged;                             // log.level
  std::function<core::Status(const std::string&)> OnProfilesDirChanged;                  // agents.profiles_dir
  std::function<core::Status(const std::string&)> OnSkillsDirChanged;                    // skills.dir
  std::function<core::Status(const std::vector<MCPServerConfig>&)> OnMCPServersChanged;  // mcp_servers
  std::function<void(const ExecutionConfig&)> OnExecutionChanged;                        // execution.*
};
// NOLINTEND(readability-identifier-naming)

class Reloader {
 public:
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;
  // Stops the watch task if it still runs.
  ~Reloader();

  // Starts the watch task (once; later calls, and calls after Stop, do
  // nothing).
  void Start() EXCLUDES(run_mu_);
  // Closes the watcher and waits until the watch task has ended. Current and
  // ApplyExternal keep working afterwards.
  void Stop() EXCLUDES(stop_mu_, run_mu_);

  // The current snapshot. Snapshots are never changed after publication.
  std::shared_ptr<const Config> Current() const EXCLUDES(mu_);

  // Applies a complete new configuration like a reload: the changed
  // sections in the order llm.*, log.level, agents.profiles_dir, skills.dir,
  // mcp_servers, execution.*, each through its hook; on a failure the
  // sections applied before it are restored in the order they were applied.
  // Errors: "配置段 <name> 热应用失败: <cause>", joined with any
  // "配置段 <name> 回滚失败: <cause>".
  core::Status ApplyExternal(const Config& next) EXCLUDES(apply_mu_, mu_);

 private:
  friend core::Result<std::unique_ptr<Reloader>> NewReloader(std::string_view, Config, const std::vector<std::string>&,
                                                             log::Logger, Hooks, const NewWatcherFunc&);
  Reloader(std::string path, std::set<std::string> dotenv_keys, log::Logger logger, Hooks hooks,
           std::unique_ptr<fswatch::Watcher> watcher, std::shared_ptr<const Config> initial);

  void Run();
  void Reload();
  void SyncDotEnv();
  bool IsTarget(const fswatch::WatchEvent& ev) const;
  // Calls the hooks with apply_mu_ held (it exists to keep applications,
  // hooks included, from overlapping) but never with mu_ held.
  core::Status Apply(const Config& next) EXCLUDES(apply_mu_, mu_);
  void Publish(std::shared_ptr<const Config> snapshot) EXCLUDES(mu_);

  const std::string path_;  // the configuration file, cleaned
  const Hooks hooks_;
  const log::Logger logger_;
  // Set at creation and kept until destruction; between Start and Stop the
  // watch task is its only user apart from Close.
  const std::unique_ptr<fswatch::Watcher> watcher_;
  // Names owned through ./.env; only the watch task uses them.
  std::set<std::string> dotenv_keys_;

  mutable core::Mutex mu_;                     // held only to read or replace the snapshot pointer
  core::Mutex apply_mu_ ACQUIRED_BEFORE(mu_);  // one application at a time
  std::shared_ptr<const Config> cfg_ GUARDED_BY(mu_);

  // Held by Stop while it waits for the watch task, so that every Stop
  // returns only after the task has ended; run_mu_ is not held then, so a
  // hook running on the task may still call Start.
  core::Mutex stop_mu_ ACQUIRED_BEFORE(run_mu_);
  core::Mutex run_mu_;
  bool started_ GUARDED_BY(run_mu_) = false;  // Start has run, or Stop made it pointless
  std::jthread thread_ GUARDED_BY(run_mu_);
};

// Creates the reloader and its watcher (made by new_watcher) over the folder
// of path and the working folder (the folder of ".env"), each watched once.
// dotenv_keys are the variables that LoadDotEnv set from "./.env"; initial
// is the first snapshot. Errors: "创建配置文件监听器失败: <cause>",
// "监听配置目录 <folder> 失败: <cause>".
core::Result<std::unique_ptr<Reloader>> NewReloader(std::string_view path, Config initial,
                                                    const std::vector<std::string>& dotenv_keys, log::Logger logger,
                                                    Hooks hooks, const NewWatcherFunc& new_watcher);

// The configuration tree: the configuration as a generic JSON-like value
// (objects, lists, texts, numbers, booleans, null); durations as their text.

// Every key of cfg, empty ones included. Errors: "序列化配置快照失败: <cause>",
// "构建配置树失败: <cause>".
core::Result<core::Json> Tree(const Config& cfg);

// SHA-256 of the tree's compact JSON with every object's keys sorted, as 64
// lower-case hexadecimal characters. Error: "规范化配置树失败: <cause>".
core::Result<std::string> TreeHash(const core::Json& tree);

// The tree as a YAML document: every object's keys in byte order, texts that
// would read back as another type quoted, empty objects and lists in flow
// form. Errors are the emitter's own texts, unwrapped.
core::Result<std::string> TreeYAML(const core::Json& tree);

// A new Config decoded from the tree onto an empty record (missing keys stay
// empty), after the schema check, whose error is returned unwrapped.
// Errors: "序列化合并结果失败: <cause>", "解码合并结果失败: <cause>".
core::Result<Config> DecodeTree(const core::Json& tree);

// A merge patch: null removes a key, two objects merge recursively, any
// other patch value replaces the base value whole. Non-object arguments
// count as empty objects; neither argument is changed.
core::Json MergeTree(const core::Json& base, const core::Json& patch);

// The dotted paths of the patch's leaves (every value that is not an
// object, null included; empty objects contribute nothing), sorted by bytes.
std::vector<std::string> PatchPaths(const core::Json& patch);

}  // namespace talveron::config
