// What the configuration reloader calls to put a changed section into
// effect in the running server (config::Hooks): the model endpoints, the
// log level, the role profiles, the skills folder, the MCP servers and the
// host execution switch.
//
// A hook that fails leaves the services exactly as they were: every check
// and every load runs before anything is replaced. Each hook also accepts
// the value in force before it, which is how the reloader undoes the
// sections of a pass that a later section failed.
//
// The reloader runs the hooks one at a time (on its watch task, or on the
// task of a settings change); the services they change serve other tasks
// meanwhile and guard themselves.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/config/reloader.h"
#include "pkg/core/error.h"
#include "pkg/fswatch/watcher.h"
#include "pkg/log/log.h"

namespace talveron::agent::profile {
class Loader;
}
namespace talveron::agent::runtime {
class Service;
}
namespace talveron::llm {
class Registry;
}
namespace talveron::skill {
class Store;
}
namespace talveron::mcpregistry {
struct ServerSpec;
}

namespace talveron::bootstrap {

// What the hooks change in the agent runtime.
class RuntimeSettings {
 public:
  virtual ~RuntimeSettings() = default;
  // Cached model runtimes are rebuilt on their next use.
  virtual void InvalidateModelRuntimes() = 0;
  virtual void SetProfiles(std::shared_ptr<agent::profile::Loader> profiles) = 0;
  // The current skill store (none when the server runs without skills),
  // and its replacement; the runtime guards the slot.
  virtual std::shared_ptr<skill::Store> SkillStore() const = 0;
  virtual void SetSkillStore(std::shared_ptr<skill::Store> skills) = 0;
  virtual void SetHostExecutionAllowed(bool allowed) = 0;
};

// The runtime's settings of the agent runtime service, which must outlive
// the result.
std::unique_ptr<RuntimeSettings> RuntimeSettingsOf(agent::runtime::Service& runtime);

// The MCP servers the tool catalog keeps in step with.
class MCPServerSet {
 public:
  virtual ~MCPServerSet() = default;
  // Servers left out stop, changed ones restart, new ones start; returns
  // when the stopped ones are closed.
  virtual void Reconcile(const std::vector<mcpregistry::ServerSpec>& servers) = 0;
};

struct ReloadTargets {
  std::shared_ptr<llm::Registry> models;  // required
  RuntimeSettings* runtime = nullptr;     // required; outlives the hooks
  MCPServerSet* mcp = nullptr;            // required; outlives the hooks
  // The root logger: the log level hook sets the level every logger
  // derived from it follows.
  log::Logger logger;
  // Makes the folder watcher of a skill store created by the skills hook.
  fswatch::NewWatcherFunc new_watcher;
};

class ReloadHooks {
 public:
  explicit ReloadHooks(ReloadTargets targets);
  ReloadHooks(const ReloadHooks&) = delete;
  ReloadHooks& operator=(const ReloadHooks&) = delete;

  // The six hooks bound to this object, which must outlive every user of
  // them.
  config::Hooks Hooks();

  // "llm.*": checks the components (CheckLLMComponents), reloads the
  // registry (unchanged when that fails), drops cached model runtimes,
  // warns about endpoints without a key and logs "LLM 注册表已热更新"
  // (default, providers).
  core::Status ApplyLLMConfig(const config::LLMConfig& llm);
  // "log.level".
  void ApplyLogLevel(const std::string& level);
  // "agents.profiles_dir": a new profile loader over dir, used only once
  // its leader loads and its model is in the registry (LoadLeaderProfile's
  // errors); logs "角色 profile 加载器已重建" (profiles_dir, role, model,
  // default_inherited).
  core::Status ApplyProfilesDir(const std::string& dir);
  // "skills.dir": the store reloads from dir (keeping its snapshot when dir
  // cannot be used) and logs "技能快照已热更新" (skills_dir, skills); without a
  // store (the folder was unusable at start) a store is opened over dir,
  // handed to the runtime and logged "技能存储已补建" (skills_dir, skills).
  core::Status ApplySkillsDir(const std::string& dir);
  // "mcp_servers": validates the list (ValidateMCPServers), reconciles the
  // MCP servers with its enabled entries and logs "mcp_servers 已热应用"
  // (servers: the entries, enabled or not).
  core::Status ApplyMCPServers(const std::vector<config::MCPServerConfig>& servers);
  // "execution.*": the host execution switch.
  void ApplyExecution(const config::ExecutionConfig& execution);

 private:
  const ReloadTargets targets_;
};

}  // namespace talveron::bootstrap
