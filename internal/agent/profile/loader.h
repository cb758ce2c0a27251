// Reads role folders into profiles, caches them, and rewrites a role's model
// settings.
//
// A role folder <dir>/<name> holds role.yaml, the instruction document
// (instruction_file, default AGENT.md) and optionally SAFETY.md. Load fails,
// caching nothing, with:
//   a name that is not one folder name   "角色名 <name> 非法：必须是角色目录下的单层目录名"
//                                        (empty, ".", "..", holding "/" or NUL; no file is read)
//   role.yaml unreadable                 "读取角色配置 <path> 失败: <cause>"
//   role.yaml not YAML of the right shape "解析角色配置 <path> 失败: <cause>"
//   then, in this order:
//   no name        "角色 \"<folder>\" 的 role.yaml 缺少 name"
//   another name   "角色目录 \"<folder>\" 与 role.yaml 的 name \"<name>\" 不一致"
//   no mode        "角色 \"<r>\" 的 role.yaml 缺少 mode（必填：coordinator/worker/service）"
//   mode observer  "角色 \"<r>\" 使用 v0.2 已移除的 mode \"observer\"（配置：<path>）；请从 Team members
//                   删除该角色引用，不要把 mode 改成其他值"
//   another mode   "角色 \"<r>\" 的 mode \"<m>\" 非法：仅支持 coordinator/worker/service"
//   subagent.enabled outside service mode
//                  "角色 \"<r>\" 的 mode \"<m>\" 不允许启用 subagent（仅 service 模式可作为委派目标）"
//   subagent.tool_name empty or outside [a-zA-Z0-9_-]
//                  "角色 \"<r>\" 的 subagent.tool_name \"<t>\" 非法：必填且仅含 [a-zA-Z0-9_-]"
//   subagent.tool_description empty
//                  "角色 \"<r>\" 启用 subagent 时缺少 tool_description（leader 模型判断委派时机的依据）"
//   reasoning_effort     "角色 \"<r>\" 的 reasoning_effort \"<v>\" 非法：仅支持 auto/low/medium/high"
//   reasoning_visibility "角色 \"<r>\" 的 reasoning_visibility \"<v>\" 非法：仅支持 auto/show/hide"
//   instruction document "读取角色提示词 <path> 失败: <cause>" (a missing file included)
//   SAFETY.md            "读取安全总则 <path> 失败: <cause>" (a missing file is no error)
// Keys not known are ignored; max_turns and context_tokens of limits default
// to 10 and 120000 when zero or negative.
//
// Load and UpdateModels hold the loader's lock for their whole run, file
// reads and writes included.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "internal/agent/profile/profile.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::agent::profile {

class Loader {
 public:
  explicit Loader(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The cached profile of the role, or the role folder read afresh.
  core::Result<std::shared_ptr<const Profile>> Load(const std::string& name) EXCLUDES(mu_);

  // Rewrites the role's role.yaml in place: model set (removed when
  // empty), depth_models removed, reasoning_effort and reasoning_visibility
  // set as given; every other line and comment stays. The new text goes to a
  // temporary ".role-*.yaml" in the role folder (mode 0644) renamed over
  // role.yaml; the role leaves the cache. The file is not validated. Fails:
  //   "读取角色配置 <path> 失败: <cause>", "解析角色配置 <path> 失败: <cause>",
  //   "角色配置 <path> 根节点不是映射", "编码角色配置失败: <cause>",
  //   a failure writing the temporary file, "替换角色配置失败: <cause>".
  core::Status UpdateModels(const std::string& name, const std::string& model, const std::string& effort,
                            const std::string& visibility) EXCLUDES(mu_);

  const std::filesystem::path& Dir() const { return dir_; }

 private:
  const std::filesystem::path dir_;
  core::Mutex mu_;
  std::map<std::string, std::shared_ptr<const Profile>> cache_ GUARDED_BY(mu_);
};

// Nothing when name is one folder name inside the profiles directory; else
// the refusal of Load.
core::Status CheckRoleName(const std::string& name);

}  // namespace talveron::agent::profile
