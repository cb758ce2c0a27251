// The one writer of the configuration file while the server runs: the
// running configuration as a generic tree with its content hash, and a
// partial change to it (a patch) that is checked, written back to the file
// and applied to the running server through the configuration reloader.
//
// A patch, under the controller's lock from start to end:
//   1. refused 503 SETTINGS_UNAVAILABLE until write-back is enabled
//      (EnableWriteBack, by App::EnableConfigReload);
//   2-3. refused 409 SETTINGS_CONFLICT unless the base hash is the hash of
//      the running configuration's tree;
//   4. merged into that tree (config::MergeTree);
//   5. newly added "openai" endpoints without options get the driver
//      defaults (MaterializeProviderDefaults);
//   6. decoded onto an empty configuration (config::DecodeTree): schema
//      problems are refused 400 BAD_REQUEST with the problem list;
//   7. cross-checked (ValidateSemantics), refused 400 BAD_REQUEST;
//   8-9. written to the file whole, header line first, keys sorted
//      (NextYAML, WriteConfigFile);
//   10. applied through the reloader's hooks; a failure there leaves the
//      written file in place ("配置已写回 <path>，但热应用失败: <cause>");
//   11-12. answered with the new tree, its hash and the patch's leaf paths.
// Nothing is written before step 9. Refusals carry an app::PatchReject;
// other errors are failures of the server.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/app/settings.h"
#include "pkg/config/config.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::config {
class Reloader;
}
namespace talveron::llm {
class Registry;
}

namespace talveron::bootstrap {

// The first line of a configuration file written by the settings, before
// its line break (95 bytes with it).
inline constexpr std::string_view kSettingsFileHeader =
    "# 本文件由 settings API（PATCH /api/v1/settings）重写，原有手写注释不保留。";

class SettingsController final : public app::ConfigPatcher {
 public:
  // startup is the configuration the server started with: the running one
  // until write-back is enabled.
  explicit SettingsController(config::Config startup);
  SettingsController(const SettingsController&) = delete;
  SettingsController& operator=(const SettingsController&) = delete;

  // From now on patches are written to path and applied through reloader,
  // whose current configuration is the running one; reloader must outlive
  // this object.
  void EnableWriteBack(std::string path, config::Reloader& reloader) EXCLUDES(mu_);

  std::string ConfigPath() override EXCLUDES(mu_);
  core::Result<app::ConfigSnapshot> CurrentTree() override EXCLUDES(mu_);
  core::Result<app::PatchOutcome> Patch(const std::string& base_hash, const core::Json& patch) override EXCLUDES(mu_);

 private:
  std::shared_ptr<const config::Config> Running() REQUIRES(mu_);

  const std::shared_ptr<const config::Config> startup_;
  // Serialises every operation: a read never sees a patch half done, and of
  // two patches on one base hash the second is refused. Held across the
  // file write and the reloader's hooks on purpose; nothing they call comes
  // back here.
  core::Mutex mu_;
  std::string config_path_ GUARDED_BY(mu_);
  config::Reloader* reloader_ GUARDED_BY(mu_) = nullptr;
};

// The tree of cfg (config::Tree) and its hash (config::TreeHash); their
// errors unchanged.
core::Result<app::ConfigSnapshot> TreeAndHash(const config::Config& cfg);

// Every endpoint under "llm"."providers" of merged that is an object, is
// not an endpoint of current, has "component" "openai" and no "options" key
// at all gets "options" {"timeout_seconds": 300, "max_tokens": 16384}.
void MaterializeProviderDefaults(const core::Json& current, core::Json& merged);

// The cross-checks of a configuration about to replace current, in this
// order; the first failure is refused 400 BAD_REQUEST with its text: the
// model endpoint registry ("llm 配置校验失败: …"), the endpoints'
// components (CheckLLMComponents), each endpoint's options for its driver,
// the MCP server list ("mcp_servers 配置校验失败: …"), and, unless
// agents.profiles_dir and the whole llm section are unchanged, the models
// the role profiles name (ValidateAgentModelReferences).
core::Status ValidateSemantics(const config::Config& current, const config::Config& next);

// Every role folder of profiles_dir (in name order) that holds a role.yaml
// must load and name a model the registry knows (ValidateModelReference).
// Errors: "读取 Agent profile 目录失败: …", "检查 Agent "<dir>" 的 role.yaml 失败: …",
// "加载 Agent "<dir>" 的 profile 失败: …".
core::Status ValidateAgentModelReferences(const std::string& profiles_dir, const llm::Registry& models);

// A model name that is blank passes; any other must be an endpoint of the
// registry, else "Agent "<agent>" 的 <field> 引用了不存在的 LLM 端点 "<model>"，请先调整
// Agent 配置再删除端点: <registry's error>".
core::Status ValidateModelReference(const llm::Registry& models, std::string_view agent, std::string_view field,
                                    std::string_view model);

// The file's bytes: the header line and a line break, then the tree as
// YAML with every object's keys sorted. Error: "序列化合并后的配置失败: …".
core::Result<std::string> NextYAML(const core::Json& merged);

// Replaces the file at path with bytes through a temporary file in its
// folder that is flushed to disk before the rename; the file keeps the
// permission bits it had (0600 when it is new). On failure the old file is
// untouched and no temporary file is left.
core::Status WriteConfigFile(const std::string& path, std::string_view bytes);

}  // namespace talveron::bootstrap
