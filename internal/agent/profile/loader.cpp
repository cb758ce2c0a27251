/*
 * Turns a role's folder into a checked, read-only Profile and writes model settings back to its
 * role.yaml. Loading goes through name check, cache, parsing, validation with defaults and then
 * the documents; the first failure ends it and nothing is cached. Loading and updating share one
 * mutex and one cache. An update drops the role's cache entry so that the next load reads the
 * files again, while profiles already handed out stay as they were.
 */
#include "internal/agent/profile/loader.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "pkg/config/yaml.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/yamledit/yamledit.h"

namespace talveron::agent::profile {
namespace {

namespace fs = std::filesystem;
using core::Quote;

// role.yaml as written, before defaults.
struct RoleFile {
  std::string name, mode, description, instruction_file, model, reasoning_effort, reasoning_visibility;
  ToolSettings tools;
  // Zero stands for a limit that was not given; BuildProfile replaces it with the default.
  Limits limits{0, 0};
  InterruptSettings interrupt;
  MemorySettings memory;
  SkillSettings skills;
  SubAgentSettings sub_agent;
};

// A nested mapping of role.yaml read by read.
template <typename Read>
void Section(core::JsonFields& fields, std::string_view key, Read read) {
  // read returns nothing, so errors in the nested fields reach the outer decoder only through the
  // Done of section.
  fields.Custom(key, [&](const core::Json& value) -> core::Status {
    core::JsonFields section(value, key);
    read(section);
    return section.Done();
  });
}

core::Status DecodeRoleFile(const core::Json& value, RoleFile& role) {
  core::JsonFields fields(value, "role.yaml");
  fields.Text("name", role.name)
      .Text("mode", role.mode)
      .Text("description", role.description)
      .Text("instruction_file", role.instruction_file)
      .Text("model", role.model)
      .Text("reasoning_effort", role.reasoning_effort)
      .Text("reasoning_visibility", role.reasoning_visibility);
  Section(fields, "tools", [&](core::JsonFields& f) {
    f.TextList("namespaces", role.tools.namespaces)
        .TextList("pinned", role.tools.pinned)
        .Bool("tool_search", role.tools.tool_search);
  });
  Section(fields, "limits", [&](core::JsonFields& f) {
    f.Int("max_turns", role.limits.max_turns).Int("context_tokens", role.limits.context_tokens);
  });
  Section(fields, "interrupt",
          [&](core::JsonFields& f) { f.TextList("approval_required", role.interrupt.approval_required); });
  Section(fields, "memory", [&](core::JsonFields& f) { f.Bool("long_term", role.memory.long_term); });
  Section(fields, "skills", [&](core::JsonFields& f) { f.TextList("allowlist", role.skills.allowlist); });
  Section(fields, "subagent", [&](core::JsonFields& f) {
    f.Bool("enabled", role.sub_agent.enabled)
        .Text("tool_name", role.sub_agent.tool_name)
        .Text("tool_description", role.sub_agent.tool_description)
        .Int("max_turns", role.sub_agent.max_turns);
  });
  // Done is the one place where decoding reports a failure, so it has to come after the last
  // field.
  return fields.Done();
}

// Goes by way of JSON so that the JSON field decoder can read YAML. The errors carry no path here;
// Load adds it.
core::Result<RoleFile> ParseRoleFile(std::string_view text) {
  auto node = config::ParseYAMLNode(text);
  if (!node) return core::Fail(node.error());
  auto json = config::YAMLToJson(*node);
  if (!json) return core::Fail(json.error());
  RoleFile role;
  if (auto s = DecodeRoleFile(*json, role); !s) return core::Fail(s.error());
  return role;
}

bool ValidToolName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // The ranges are spelled out because isalnum depends on the locale. Bytes above 127 match none
    // of them, so letters outside ASCII are refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Keeps the order of first appearance: " a", "b", "a" and "" give "a" and "b".
std::vector<std::string> NormalizeAllowlist(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : names) {
    std::string name(core::TrimUnicodeSpace(raw));
    // insert tells whether the name was new, so test and record are one step. It stores a copy,
    // which leaves name free to be moved into out.
    if (name.empty() || !seen.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

core::Status ValidateSubAgent(const std::string& name, const RoleFile& role) {
  // While the subagent is off, its other fields are not looked at, so an incomplete section does
  // not stop the role from loading.
  if (!role.sub_agent.enabled) return core::Ok();
  if (role.mode != kModeService) {
    return core::Fail(fmt::format("角色 {} 的 mode {} 不允许启用 subagent（仅 service 模式可作为委派目标）",
                                  Quote(name), Quote(role.mode)));
  }
  if (!ValidToolName(role.sub_agent.tool_name)) {
    return core::Fail(fmt::format("角色 {} 的 subagent.tool_name {} 非法：必填且仅含 [a-zA-Z0-9_-]", Quote(name),
                                  Quote(role.sub_agent.tool_name)));
  }
  if (role.sub_agent.tool_description.empty()) {
    return core::Fail(
        fmt::format("角色 {} 启用 subagent 时缺少 tool_description（leader 模型判断委派时机的依据）", Quote(name)));
  }
  return core::Ok();
}

core::Result<Profile> BuildProfile(const std::string& name, const fs::path& dir, const fs::path& role_path,
                                   RoleFile role) {
  if (role.name.empty()) return core::Fail(fmt::format("角色 {} 的 role.yaml 缺少 name", Quote(name)));
  // The name is at once folder, cache key and field, so folder "a" with a file that says "b" is
  // refused.
  if (role.name != name) {
    return core::Fail(fmt::format("角色目录 {} 与 role.yaml 的 name {} 不一致", Quote(name), Quote(role.name)));
  }
  if (role.mode.empty()) {
    return core::Fail(fmt::format("角色 {} 的 role.yaml 缺少 mode（必填：coordinator/worker/service）", Quote(name)));
  }
  // Tested before the general check, which would refuse this mode too but without saying what to
  // do about it.
  if (role.mode == "observer") {
    return core::Fail(fmt::format(
        "角色 {} 使用 v0.2 已移除的 mode {}（配置：{}）；请从 Team members 删除该角色引用，不要把 mode 改成其他值",
        Quote(name), Quote(role.mode), role_path.string()));
  }
  if (role.mode != kModeCoordinator && role.mode != kModeWorker && role.mode != kModeService) {
    return core::Fail(
        fmt::format("角色 {} 的 mode {} 非法：仅支持 coordinator/worker/service", Quote(name), Quote(role.mode)));
  }
  // Has to run before the moves below, which empty the fields it reads and quotes.
  if (auto s = ValidateSubAgent(name, role); !s) return core::Fail(s.error());

  Profile p;
  p.name = std::move(role.name);
  p.mode = std::move(role.mode);
  p.description = std::move(role.description);
  p.instruction_file = role.instruction_file.empty() ? std::string(kDefaultInstructionFile) : role.instruction_file;
  p.model = std::move(role.model);
  p.reasoning_effort = role.reasoning_effort.empty() ? std::string(kReasoningAuto) : role.reasoning_effort;
  p.reasoning_visibility = role.reasoning_visibility.empty() ? std::string(kReasoningAuto) : role.reasoning_visibility;
  p.tools = std::move(role.tools);
  // Negative values count as not given too, so neither 0 nor -1 switches a limit off.
  p.limits.max_turns = role.limits.max_turns > 0 ? role.limits.max_turns : kDefaultRoleMaxTurns;
  p.limits.context_tokens = role.limits.context_tokens > 0 ? role.limits.context_tokens : kDefaultContextTokens;
  p.interrupt = std::move(role.interrupt);
  p.memory = role.memory;
  p.skills.allowlist = NormalizeAllowlist(role.skills.allowlist);
  p.sub_agent = std::move(role.sub_agent);
  static const std::set<std::string, std::less<>> kEfforts = {"auto", "low", "medium", "high"};
  static const std::set<std::string, std::less<>> kVisibilities = {"auto", "show", "hide"};
  // Checked after the default is filled in, so the sets need no entry for an empty value.
  if (!kEfforts.contains(p.reasoning_effort)) {
    return core::Fail(fmt::format("角色 {} 的 reasoning_effort {} 非法：仅支持 auto/low/medium/high", Quote(name),
                                  Quote(p.reasoning_effort)));
  }
  if (!kVisibilities.contains(p.reasoning_visibility)) {
    return core::Fail(fmt::format("角色 {} 的 reasoning_visibility {} 非法：仅支持 auto/show/hide", Quote(name),
                                  Quote(p.reasoning_visibility)));
  }
  // LoadDocs looks for the documents under dir, so it must be set before that runs.
  p.dir = dir;
  return p;
}

// The instruction is required and the safety document optional; p is filled in place and is of use
// only when this succeeds.
core::Status LoadDocs(Profile& p) {
  const fs::path instruction = p.InstructionPath();
  auto text = core::ReadFile(instruction);
  if (!text)
    return core::Fail(core::Error::Wrap(fmt::format("读取角色提示词 {} 失败", instruction.string()), text.error()));
  p.instruction = std::move(*text);
  const fs::path safety = p.dir / kSafetyFile;
  std::error_code ec;
  // Only a file that is not there is skipped. With any other status the read is tried and its
  // failure reported, so an unreadable document does not pass for a missing one.
  if (fs::status(safety, ec).type() == fs::file_type::not_found) return core::Ok();
  auto doc = core::ReadFile(safety);
  if (!doc) return core::Fail(core::Error::Wrap(fmt::format("读取安全总则 {} 失败", safety.string()), doc.error()));
  p.safety_doc = std::move(*doc);
  return core::Ok();
}

// Writes data to a new ".role-*.yaml" in target's folder (mode 0644) and
// renames it over target; the temporary file never stays behind.
core::Status ReplaceFile(const fs::path& target, std::string_view data) {
  auto written = core::WriteFileAtomic(
      target, data, core::AtomicWriteOptions{.mode = 0644, .temp_prefix = ".role-", .temp_suffix = ".yaml"});
  // Only a failure of the replacing step gets a message of its own; other errors go back as they
  // came.
  if (!written && written.error().Is(core::ErrAtomicReplace)) {
    return core::Fail(core::Error::Wrap("替换角色配置失败", written.error()));
  }
  return written;
}

}  // namespace

core::Status CheckRoleName(const std::string& name) {
  // The name is joined to the roles folder: "" and "." would mean that folder itself, ".." its
  // parent and "a/b" a deeper one, while a zero byte would end the path early in system calls.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return core::Fail(fmt::format("角色名 {} 非法：必须是角色目录下的单层目录名", Quote(name)));
  }
  return core::Ok();
}

core::Result<std::shared_ptr<const Profile>> Loader::Load(const std::string& name) {
  if (auto s = CheckRoleName(name); !s) return core::Fail(s.error());
  // Held during the file reads as well, so two threads asking for the same role build it once, and
  // loads of other roles wait meanwhile.
  core::MutexLock lock(mu_);
  // A hit does not look at the disk, so a file changed by other means goes unnoticed while the
  // entry is there.
  if (auto it = cache_.find(name); it != cache_.end()) return it->second;
  const fs::path dir = dir_ / name;
  const fs::path role_path = dir / kRoleFile;
  auto text = core::ReadFile(role_path);
  if (!text)
    return core::Fail(core::Error::Wrap(fmt::format("读取角色配置 {} 失败", role_path.string()), text.error()));
  auto role = ParseRoleFile(*text);
  if (!role)
    return core::Fail(core::Error::Wrap(fmt::format("解析角色配置 {} 失败", role_path.string()), role.error()));
  auto built = BuildProfile(name, dir, role_path, std::move(*role));
  if (!built) return core::Fail(built.error());
  if (auto s = LoadDocs(*built); !s) return core::Fail(s.error());
  auto profile = std::make_shared<const Profile>(std::move(*built));
  // Reached only when all steps have succeeded, so a failed load is tried afresh the next time.
  cache_[name] = profile;
  return profile;
}

// Edits the text of role.yaml instead of writing out a Profile, so the defaults filled in at load
// do not end up in the file.
core::Status Loader::UpdateModels(const std::string& name, const std::string& model, const std::string& effort,
                                  const std::string& visibility) {
  if (auto s = CheckRoleName(name); !s) return core::Fail(s.error());
  core::MutexLock lock(mu_);
  const fs::path dir = dir_ / name;
  const fs::path role_path = dir / kRoleFile;
  auto text = core::ReadFile(role_path);
  if (!text)
    return core::Fail(core::Error::Wrap(fmt::format("读取角色配置 {} 失败", role_path.string()), text.error()));
  auto doc = yamledit::RootMapping::Parse(std::move(*text));
  if (!doc) {
    if (core::Is(doc.error(), yamledit::ErrRootNotMapping)) {
      return core::Fail(fmt::format("角色配置 {} 根节点不是映射", role_path.string()));
    }
    return core::Fail(core::Error::Wrap(fmt::format("解析角色配置 {} 失败", role_path.string()), doc.error()));
  }
  // Grouping the edits lets the first failure stop the rest and be wrapped in one place. They
  // change doc in memory, and the file stays untouched until all have succeeded.
  auto edit = [&]() -> core::Status {
    // An empty model removes the key, while effort and visibility are written as given.
    if (auto s = model.empty() ? doc->Remove("model") : doc->Set("model", model); !s) return s;
    if (auto s = doc->Remove("depth_models"); !s) return s;
    if (auto s = doc->Set("reasoning_effort", effort); !s) return s;
    return doc->Set("reasoning_visibility", visibility);
  };
  if (auto s = edit(); !s) return core::Fail(core::Error::Wrap("编码角色配置失败", s.error()));
  if (auto s = ReplaceFile(role_path, doc->Text()); !s) return s;
  // Follows the write, so a failed one leaves the cached profile in place. The lock is still held,
  // so no load can store the old content in between.
  cache_.erase(name);
  return core::Ok();
}

}  // namespace talveron::agent::profile
