/*
 * Applies changed configuration sections to the running services. Hooks wraps the Apply methods in
 * callbacks for the reloader; each works on the services named in the targets and reaches the
 * agent runtime only through RuntimeSettings, which ServiceSettings forwards to the real service.
 * The methods that can fail return before the runtime or the MCP servers are touched, so their
 * order of steps matters. Profiles are checked against the model registry in force, so new
 * endpoints have to be applied before a profile that names one of them.
 */
#include "internal/bootstrap/reload_hooks.h"

#include <cstdint>
#include <utility>

#include "internal/agent/profile/loader.h"
#include "internal/agent/runtime/service.h"
#include "internal/bootstrap/config_checks.h"
#include "internal/bootstrap/leader_profile.h"
#include "internal/bootstrap/skill_store_wiring.h"
#include "internal/mcpregistry/entry.h"
#include "internal/skill/store.h"
#include "pkg/llm/llm.h"

namespace talveron::bootstrap {

namespace {

class ServiceSettings final : public RuntimeSettings {
 public:
  explicit ServiceSettings(agent::runtime::Service& runtime) : runtime_(runtime) {}

  void InvalidateModelRuntimes() override { runtime_.InvalidateModelRuntimes(); }
  void SetProfiles(std::shared_ptr<agent::profile::Loader> profiles) override {
    runtime_.SetProfiles(std::move(profiles));
  }
  std::shared_ptr<skill::Store> SkillStore() const override { return runtime_.SkillStore(); }
  void SetSkillStore(std::shared_ptr<skill::Store> skills) override { runtime_.SetSkillStore(std::move(skills)); }
  void SetHostExecutionAllowed(bool allowed) override { runtime_.SetHostExecutionAllowed(allowed); }

 private:
  agent::runtime::Service& runtime_;
};

int64_t SkillCount(const skill::Store& store) { return static_cast<int64_t>(store.List().size()); }

}  // namespace

std::unique_ptr<RuntimeSettings> RuntimeSettingsOf(agent::runtime::Service& runtime) {
  return std::make_unique<ServiceSettings>(runtime);
}

ReloadHooks::ReloadHooks(ReloadTargets targets) : targets_(std::move(targets)) {}

config::Hooks ReloadHooks::Hooks() {
  config::Hooks hooks;
  // The callbacks capture this and copy no state. Four of them pass a status back; the log level
  // and execution ones have no failure to report.
  hooks.OnLLMChanged = [this](const config::LLMConfig& llm) { return ApplyLLMConfig(llm); };
  hooks.OnLogLevelChanged = [this](const std::string& level) { ApplyLogLevel(level); };
  hooks.OnProfilesDirChanged = [this](const std::string& dir) { return ApplyProfilesDir(dir); };
  hooks.OnSkillsDirChanged = [this](const std::string& dir) { return ApplySkillsDir(dir); };
  hooks.OnMCPServersChanged = [this](const std::vector<config::MCPServerConfig>& servers) {
    return ApplyMCPServers(servers);
  };
  hooks.OnExecutionChanged = [this](const config::ExecutionConfig& execution) { ApplyExecution(execution); };
  return hooks;
}

core::Status ReloadHooks::ApplyLLMConfig(const config::LLMConfig& llm) {
  if (auto checked = CheckLLMComponents(llm); !checked) return checked;
  // The registry is replaced only after the component check. Cached runtimes are dropped after
  // that, since one rebuilt any earlier could still pick up the old endpoints.
  if (auto reloaded = targets_.models->Reload(llm); !reloaded) return reloaded;
  // Cached runtimes were built from the old endpoints.
  targets_.runtime->InvalidateModelRuntimes();
  WarnEndpointsWithoutKey(*targets_.models, targets_.logger);
  targets_.logger.Info("LLM 注册表已热更新",
                       {{"default", targets_.models->Default().Name}, {"providers", targets_.models->Names()}});
  return core::Ok();
}

void ReloadHooks::ApplyLogLevel(const std::string& level) { targets_.logger.SetLevel(log::ParseLevel(level)); }

core::Status ReloadHooks::ApplyProfilesDir(const std::string& dir) {
  auto profiles = std::make_shared<agent::profile::Loader>(dir);
  // The new loader stays local until its leader has loaded. On failure it is simply discarded and
  // the runtime keeps the loader it had.
  auto leader = LoadLeaderProfile(*profiles, *targets_.models);
  if (!leader) return core::Fail(leader.error());
  targets_.runtime->SetProfiles(profiles);
  targets_.logger.Info("角色 profile 加载器已重建", {{"profiles_dir", dir},
                                                     {"role", leader->profile->name},
                                                     {"model", leader->model},
                                                     {"default_inherited", leader->default_inherited}});
  return core::Ok();
}

core::Status ReloadHooks::ApplySkillsDir(const std::string& dir) {
  // Holding a shared pointer keeps the store alive through the reload even if the runtime's slot
  // changes meanwhile. The store is reloaded in place, so its other holders see the new skills
  // too.
  if (std::shared_ptr<skill::Store> skills = targets_.runtime->SkillStore()) {
    // The store keeps its snapshot and root when dir cannot be used.
    if (auto reloaded = skills->Reload(dir); !reloaded) return reloaded;
    targets_.logger.Info("技能快照已热更新", {{"skills_dir", dir}, {"skills", SkillCount(*skills)}});
    return core::Ok();
  }
  auto opened = OpenSkillStore(dir, targets_.logger, targets_.new_watcher);
  if (!opened) return core::Fail(opened.error());
  // Counted before the runtime receives the store, so the logged number describes it as it was
  // opened.
  const int64_t count = SkillCount(**opened);
  targets_.runtime->SetSkillStore(*opened);
  targets_.logger.Info("技能存储已补建", {{"skills_dir", dir}, {"skills", count}});
  return core::Ok();
}

core::Status ReloadHooks::ApplyMCPServers(const std::vector<config::MCPServerConfig>& servers) {
  if (auto valid = ValidateMCPServers(servers); !valid) return valid;
  // Reconcile reports no failure, so the validation above is the last point at which the list can
  // be turned down. Only enabled entries are passed on, while the log counts the whole list: three
  // entries with one disabled give two specs and a logged 3.
  targets_.mcp->Reconcile(EnabledMCPServerSpecs(servers));
  targets_.logger.Info("mcp_servers 已热应用", {{"servers", static_cast<int64_t>(servers.size())}});
  return core::Ok();
}

void ReloadHooks::ApplyExecution(const config::ExecutionConfig& execution) {
  targets_.runtime->SetHostExecutionAllowed(execution.AllowHost);
}

}  // namespace talveron::bootstrap
