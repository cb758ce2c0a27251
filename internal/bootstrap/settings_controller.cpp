/*
 * Serves the running configuration as a tree with its hash, and applies patches to it. A patch
 * names the hash it was based on; it is merged into the current tree, decoded, checked against the
 * LLM registry, the MCP servers and the agent profiles, then written to the configuration file and
 * handed to the reloader. One mutex covers the whole sequence, so two patches based on the same
 * hash can't both pass the comparison. Until EnableWriteBack has supplied a path and a reloader,
 * only reading works, from the startup configuration.
 */
#include "internal/bootstrap/settings_controller.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/agent/model/options.h"
#include "internal/agent/profile/loader.h"
#include "internal/agent/profile/profile.h"
#include "internal/bootstrap/config_checks.h"
#include "pkg/config/reloader.h"
#include "pkg/core/escape.h"
#include "pkg/core/files.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/llm/llm.h"

namespace talveron::bootstrap {

namespace fs = std::filesystem;
using core::Error;
using core::Fail;

namespace {

constexpr std::string_view kBadRequest = "BAD_REQUEST";
// A new file gets only its owner's access: it may name hosts and services.
constexpr unsigned kNewConfigFileMode = 0600;

// Marks a failed check as the client's error, status 400, keeping the cause.
Error BadRequest(const Error& cause) { return app::RejectError(400, std::string(kBadRequest), cause); }

// Empty or white space only, Unicode white space included.
bool Blank(std::string_view s) {
  // Advances by whole code points, so an ideographic space (three bytes) counts as one blank.
  // Bytes that don't decode make the string not blank, and an empty string never enters the loop
  // and is blank.
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t cp = core::DecodeUtf8(s, i, len);
    if (cp < 0 || !core::IsUnicodeSpace(static_cast<char32_t>(cp))) return false;
    i += len;
  }
  return true;
}

}  // namespace

SettingsController::SettingsController(config::Config startup)
    : startup_(std::make_shared<const config::Config>(std::move(startup))) {}

// Keeps a pointer to the reloader, which must outlive the controller's use of it.
void SettingsController::EnableWriteBack(std::string path, config::Reloader& reloader) {
  core::MutexLock lock(mu_);
  config_path_ = std::move(path);
  reloader_ = &reloader;
}

// Reads reloader_ without locking; CurrentTree and Patch call it with mu_ held. Once set, the
// reloader is the source, so reloaded changes are seen too.
std::shared_ptr<const config::Config> SettingsController::Running() {
  return reloader_ != nullptr ? reloader_->Current() : startup_;
}

std::string SettingsController::ConfigPath() {
  core::MutexLock lock(mu_);
  return config_path_;
}

core::Result<app::ConfigSnapshot> SettingsController::CurrentTree() {
  core::MutexLock lock(mu_);
  return TreeAndHash(*Running());
}

// Nothing is written before every check has passed, so a rejected patch leaves both the file and
// the running configuration as they were.
core::Result<app::PatchOutcome> SettingsController::Patch(const std::string& base_hash, const core::Json& patch) {
  core::MutexLock lock(mu_);
  if (config_path_.empty() || reloader_ == nullptr) {
    return Fail(app::RejectError(503, "SETTINGS_UNAVAILABLE", "配置写回未启用（热重载未装配），仅支持 GET"));
  }
  // Held for the whole call, so the hash comparison and the semantic checks look at the same
  // snapshot.
  const std::shared_ptr<const config::Config> running = Running();
  auto current = TreeAndHash(*running);
  if (!current) return Fail(current.error());
  // The client's view is stale: merging now could silently override a change it hasn't seen.
  if (current->hash != base_hash) {
    return Fail(
        app::RejectError(409, "SETTINGS_CONFLICT", "配置快照已被并发修改，请重新 GET 获取最新 base_hash 后重试"));
  }

  core::Json merged = config::MergeTree(current->tree, patch);
  // Must come before decoding, so that the checks, the file and the running configuration all get
  // the filled-in options.
  MaterializeProviderDefaults(current->tree, merged);
  // Decoded onto an empty configuration: a key the patch deleted takes the
  // empty value of its type, not a built-in default.
  auto next = config::DecodeTree(merged);
  if (!next) {
    // Validation problems are the client's error and become a 400; other decoding errors pass on
    // wrapped, without a status.
    if (const auto* problems = next.error().As<config::ValidationError>()) {
      return Fail(app::RejectError(400, std::string(kBadRequest), problems->Error()));
    }
    return Fail(Error::Wrap("解码合并后的配置失败", next.error()));
  }
  if (auto valid = ValidateSemantics(*running, *next); !valid) return Fail(valid.error());

  auto bytes = NextYAML(merged);
  if (!bytes) return Fail(bytes.error());
  // The file goes first. If applying then fails, the new contents stay on disk, and the error
  // message says so.
  if (auto written = WriteConfigFile(config_path_, *bytes); !written) {
    return Fail(Error::Wrap("写回配置文件失败", written.error()));
  }
  if (auto applied = reloader_->ApplyExternal(*next); !applied) {
    return Fail(Error::Wrap("配置已写回 " + config_path_ + "，但热应用失败", applied.error()));
  }

  // Read back from the running configuration, not taken from merged: this hash is the base_hash
  // the client needs for its next patch. The changed paths come from the patch alone, without
  // comparing old and new values.
  auto after = TreeAndHash(*Running());
  if (!after) return Fail(after.error());
  return app::PatchOutcome{
      .tree = std::move(after->tree), .hash = std::move(after->hash), .changed = config::PatchPaths(patch)};
}

core::Result<app::ConfigSnapshot> TreeAndHash(const config::Config& cfg) {
  auto tree = config::Tree(cfg);
  if (!tree) return Fail(tree.error());
  auto hash = config::TreeHash(*tree);
  if (!hash) return Fail(hash.error());
  return app::ConfigSnapshot{.tree = std::move(*tree), .hash = std::move(*hash)};
}

// Fills in options only for an endpoint that is new in merged, has the component "openai" and
// brings no options. Adding {"component":"openai"} under a new name gets timeout_seconds 300 and
// max_tokens 16384.
void MaterializeProviderDefaults(const core::Json& current, core::Json& merged) {
  auto llm = merged.find("llm");
  if (llm == merged.end() || !llm->is_object()) return;
  auto providers = llm->find("providers");
  if (providers == llm->end() || !providers->is_object()) return;
  // Stays null when the current tree has no providers object; each endpoint then counts as new.
  const core::Json* existing = nullptr;
  if (auto cur_llm = current.find("llm"); cur_llm != current.end() && cur_llm->is_object()) {
    if (auto cur = cur_llm->find("providers"); cur != cur_llm->end() && cur->is_object()) existing = &*cur;
  }
  for (auto it = providers->begin(); it != providers->end(); ++it) {
    core::Json& endpoint = it.value();
    if (!endpoint.is_object()) continue;
    // A known endpoint is left alone, so a patch that removes its options isn't undone here.
    if (existing != nullptr && existing->contains(it.key())) continue;
    auto component = endpoint.find("component");
    if (component == endpoint.end() || !component->is_string() || *component != "openai") continue;
    // Options that are present, even partly filled, are kept as given and not completed.
    if (endpoint.contains("options")) continue;
    endpoint["options"] = core::Json::object({{"timeout_seconds", 300}, {"max_tokens", 16384}});
  }
}

// Runs from the configuration alone to the profiles on disk and stops at the first failure. Each
// failure is a 400.
core::Status ValidateSemantics(const config::Config& current, const config::Config& next) {
  auto models = llm::Registry::Load(next.LLM);
  if (!models) return Fail(BadRequest(Error::Wrap("llm 配置校验失败", models.error())));
  if (auto known = CheckLLMComponents(next.LLM); !known) return Fail(BadRequest(known.error()));
  for (const auto& [name, endpoint] : next.LLM.Providers) {
    if (auto valid = agent::model::ValidateOptions(endpoint.Component, name, endpoint.Options); !valid) {
      return Fail(BadRequest(valid.error()));
    }
  }
  if (auto valid = ValidateMCPServers(next.MCPServers); !valid) {
    return Fail(BadRequest(Error::Wrap("mcp_servers 配置校验失败", valid.error())));
  }
  // The role profiles can only lose their model when one of these changed.
  if (next.Agents.ProfilesDir == current.Agents.ProfilesDir && next.LLM == current.LLM) return core::Ok();
  if (auto valid = ValidateAgentModelReferences(next.Agents.ProfilesDir, **models); !valid) {
    return Fail(BadRequest(valid.error()));
  }
  return core::Ok();
}

// Loads each role below profiles_dir and checks that its model exists in the registry. A folder
// that can't be read is an error, not an empty list.
core::Status ValidateAgentModelReferences(const std::string& profiles_dir, const llm::Registry& models) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(profiles_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) {
    return Fail(
        Error::Wrap("读取 Agent profile 目录失败", Error::New(profiles_dir + ": " + core::ErrnoText(ec.value()))));
  }
  // Directory order is unspecified; sorting makes the first reported error the same on each run.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });

  agent::profile::Loader loader(profiles_dir);
  for (const auto& entry : entries) {
    std::error_code dir_ec;
    if (!entry.is_directory(dir_ec)) continue;
    const std::string name = entry.path().filename().string();
    struct stat st{};
    const std::string role_file = (entry.path() / "role.yaml").string();
    if (::stat(role_file.c_str(), &st) != 0) {
      const int err = errno;
      // A folder without role.yaml is no role and is skipped; other stat errors stop the check.
      if (err == ENOENT) continue;
      return Fail(Error::Wrap("检查 Agent " + core::Quote(name) + " 的 role.yaml 失败",
                              Error::New(role_file + ": " + core::ErrnoText(err))));
    }
    auto profile = loader.Load(name);
    if (!profile) return Fail(Error::Wrap("加载 Agent " + core::Quote(name) + " 的 profile 失败", profile.error()));
    if (auto valid = ValidateModelReference(models, (*profile)->name, "model", (*profile)->model); !valid) return valid;
  }
  return core::Ok();
}

core::Status ValidateModelReference(const llm::Registry& models, std::string_view agent, std::string_view field,
                                    std::string_view model) {
  // A blank model names no endpoint, so there is nothing to look up.
  if (Blank(model)) return core::Ok();
  auto endpoint = models.Get(model);
  if (endpoint) return core::Ok();
  return Fail(Error::Wrap("Agent " + core::Quote(agent) + " 的 " + std::string(field) + " 引用了不存在的 LLM 端点 " +
                              core::Quote(model) + "，请先调整 Agent 配置再删除端点",
                          endpoint.error()));
}

core::Result<std::string> NextYAML(const core::Json& merged) {
  auto yaml = config::TreeYAML(merged);
  if (!yaml) return Fail(Error::Wrap("序列化合并后的配置失败", yaml.error()));
  // The file is generated anew from the tree, so comments written into it by hand are lost.
  return std::string(kSettingsFileHeader) + "\n" + *yaml;
}

core::Status WriteConfigFile(const std::string& path, std::string_view bytes) {
  unsigned mode = kNewConfigFileMode;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    // Keeps the permissions of an existing file by masking off the file type: 0100640 becomes
    // 0640. Only a missing file gets the default mode.
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return Fail(Error::New("读取配置文件 " + path + " 的权限失败: " + core::ErrnoText(errno)));
  }
  return core::WriteFileAtomic(path, bytes, mode);
}

}  // namespace talveron::bootstrap
