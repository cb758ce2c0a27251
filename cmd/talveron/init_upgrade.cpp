// The upgrades talveron init makes to files a user already has: the default
// team and leader files of older template versions, the refusal of teams
// that still name an observer role, and the simulation paths of an existing
// configuration.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "cmd/talveron/init.h"
#include "cmd/talveron/init_steps.h"
#include "cmd/talveron/output.h"
#include "pkg/config/file_tree.h"
#include "pkg/config/yaml.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"
#include "pkg/yamledit/yamledit.h"

namespace talveron::cli {

namespace fs = std::filesystem;

namespace init {
namespace {

// The default team of the first template version.
constexpr std::string_view kOldDefaultTeam = R"(name: default
leader:
  role: leader
members:
  - id: monitor-1
    role: monitor
  - id: query-1
    role: query
blackboard:
  retention_days: 7
)";

// Stored files are compared with this text by value through YAMLEquivalent, so a user's comments,
// quoting or key order do not hide an old default. Changing a value here would stop installed
// copies from being recognised.
constexpr std::string_view kV02DefaultTeam = R"(name: default
leader:
  role: leader
members:
  - id: query-1
    role: query
)";

// The v0.2 team plus developer-1. Comparison is exact, so a team with yet another member matches
// none of the three old texts and is kept as the user's own.
constexpr std::string_view kV03DefaultTeam = R"(name: default
leader:
  role: leader
members:
  - id: query-1
    role: query
  - id: developer-1
    role: developer
)";

// The monitor of the first template version, an observer.
constexpr std::string_view kOldMonitorProfile = R"(name: monitor
mode: observer
)";

// Each value counts, with its type: a file saying max_turns: 10.0 does not match the integer 10
// here and is left alone. The order inside the bracketed lists counts too.
constexpr std::string_view kV02LeaderProfile = R"(name: leader
mode: coordinator
description: 团队指挥官：接收用户目标、预规划、分派执行并如实汇报结果
instruction_file: AGENT.md
tools:
  namespaces: [system.*, artifact.*, execute, execute_host]
  pinned: [system.time]
  tool_search: true
limits:
  max_turns: 10
  context_tokens: 120000
interrupt:
  approval_required: [artifact.put]
memory:
  long_term: false
skills:
  allowlist: [artifact-usage, echo-guide, data-profile, talveron-diagnostics]
)";

// A file's text; nothing (and no error) when it does not exist.
core::Result<std::optional<std::string>> ReadIfExists(const fs::path& path) {
  // The read comes first and stat only explains a failure. ENOENT turns into an empty optional;
  // whatever else went wrong, such as a denied permission, is passed on as the original read
  // error, so that an unreadable file is not mistaken for a missing one.
  auto data = core::ReadFile(path);
  if (data) return std::optional<std::string>(std::move(*data));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
  return core::Fail(data.error());
}

// Replaces path with the template file template_path.
core::Status ReplaceWithTemplate(const fs::path& path, const std::string& template_path, std::string_view read_failed,
                                 std::string_view write_failed) {
  // The template is fetched before path is touched, so a failed fetch leaves the user's file as it
  // was. The two message arguments let each caller name the upgrade that failed.
  auto data = config::Templates().Read(template_path);
  if (!data) return core::Fail(core::Error::Wrap(std::string(read_failed), data.error()));
  if (auto written = init::WriteInitFile(path.string(), *data); !written) {
    return core::Fail(core::Error::Wrap(std::string(write_failed), written.error()));
  }
  return core::Ok();
}

// Compares two parsed values recursively and strictly by type. It decides whether a user's file
// may be replaced, so a looser comparison would overwrite files that were edited.
bool SameTypedValue(const core::Json& a, const core::Json& b) {
  auto integer = [](const core::Json& j) { return j.is_number_integer(); };  // signed or unsigned
  // Integers are settled before the type test, which could tell signed from unsigned ones. 12
  // against 0xC is true; 12 against 12.0 is false, because only one side is an integer.
  if (integer(a) || integer(b)) return integer(a) && integer(b) && a == b;
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Equal sizes, together with every key of a being found in b, mean equal key sets. Without
    // this test {b: 1} would match {b: 1, c: 2}.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !SameTypedValue(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    // Items are compared position by position, so [x, y] and [y, x] differ.
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameTypedValue(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Comments and layout are dropped on the way to JSON, which leaves keys and typed values to
// compare. An error from either step makes YAMLEquivalent answer false.
core::Result<core::Json> PlainValues(std::string_view text) {
  auto node = config::ParseYAMLNode(text);
  if (!node) return core::Fail(node.error());
  return config::YAMLToJson(*node);
}

// A scalar's text ("" for null); nothing for a value that is no scalar.
std::optional<std::string> ScalarText(const YAML::Node& node) {
  // A missing key and an explicit null both read as "", so callers treat a role or mode that is
  // not given as blank rather than malformed.
  if (!node || node.IsNull()) return std::string();
  if (!node.IsScalar()) return std::nullopt;
  return node.Scalar();
}

// The role names a team file names, leader first, blank ones left out;
// nothing when the file does not read as a team (not YAML, or the leader or
// a member of another shape).
std::optional<std::vector<std::string>> TeamRoles(const std::string& text) {
  auto root = config::ParseYAMLNode(text);
  if (!root) return std::nullopt;
  // An empty file parses as null and counts as a team without roles, not as an unreadable one.
  if (root->IsNull()) return std::vector<std::string>();
  if (!root->IsMap()) return std::nullopt;
  std::vector<std::string> roles;
  // Adds the role of one leader or member entry. False means the entry has the wrong shape and
  // makes the whole file unreadable as a team; an absent entry or a blank role adds nothing and is
  // accepted.
  auto add = [&](const YAML::Node& holder) {
    if (!holder || holder.IsNull()) return true;
    if (!holder.IsMap()) return false;
    auto role = ScalarText(holder["role"]);
    if (!role) return false;
    // The trimmed name is stored because the caller uses it as a folder name: " watcher " has to
    // lead to agents/watcher.
    if (!core::TrimUnicodeSpace(*role).empty()) roles.emplace_back(core::TrimUnicodeSpace(*role));
    return true;
  };
  if (!add((*root)["leader"])) return std::nullopt;
  const YAML::Node members = (*root)["members"];
  if (members && !members.IsNull()) {
    if (!members.IsSequence()) return std::nullopt;
    for (const YAML::Node& member : members) {
      if (!add(member)) return std::nullopt;
    }
  }
  return roles;
}

// A role file's mode; nothing when it does not read as a role.
std::optional<std::string> RoleMode(const std::string& text) {
  auto root = config::ParseYAMLNode(text);
  if (!root) return std::nullopt;
  if (root->IsNull()) return std::string();
  if (!root->IsMap()) return std::nullopt;
  return ScalarText((*root)["mode"]);
}

// Follows each team file to the role.yaml of the roles it names and fails on the first one whose
// mode is observer. It changes nothing on disk.
core::Status ValidateNoObserverTeamMembers(const fs::path& config_dir) {
  const fs::path teams = config_dir / "agents" / "teams";
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(teams, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return core::Ok();
    return core::Fail(core::Error::Wrap("读取 Team 配置目录失败",
                                        core::Error::New(fmt::format("open {}: {}", teams.string(), ec.message()))));
  }
  // When increment fails the iterator becomes the end iterator, so the loop simply stops; ec has
  // to be tested afterwards to tell a broken listing from a complete one.
  for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) {
    return core::Fail(core::Error::Wrap("读取 Team 配置目录失败",
                                        core::Error::New(fmt::format("read {}: {}", teams.string(), ec.message()))));
  }
  // Directory order is unspecified. Sorting by file name makes the reported team the same on each
  // run when several would be refused.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  for (const fs::directory_entry& entry : entries) {
    std::error_code dir_ec;
    if (entry.is_directory(dir_ec) || entry.path().extension() != ".yaml") continue;
    const std::string team_path = entry.path().string();
    auto text = core::ReadFile(entry.path());
    if (!text) return core::Fail(core::Error::Wrap(fmt::format("读取 Team 配置 {} 失败", team_path), text.error()));
    auto roles = TeamRoles(*text);
    // A file that does not read as a team is passed over, so one malformed team file does not
    // block the installation.
    if (!roles) continue;
    for (const std::string& role : *roles) {
      const fs::path role_path = config_dir / "agents" / role / "role.yaml";
      auto role_text = ReadIfExists(role_path);
      if (!role_text) {
        return core::Fail(
            core::Error::Wrap(fmt::format("读取角色配置 {} 失败", role_path.string()), role_text.error()));
      }
      // A role without a role.yaml has no mode to object to, and neither does a role file that
      // cannot be parsed, so both pass.
      if (!*role_text) continue;
      auto mode = RoleMode(**role_text);
      if (mode && core::TrimUnicodeSpace(*mode) == "observer") {
        return core::Fail(fmt::format(
            "Team 配置 {} 仍引用已移除的 observer 角色（{}）；请从 members 中删除该角色引用，不要把 mode 改成其他值",
            team_path, role_path.string()));
      }
    }
  }
  return core::Ok();
}

}  // namespace

core::Status WriteInitFile(const std::string& path, std::string_view data) {
  // ErrAtomicReplace singles out a failure of the final rename; other errors come from preparing
  // the temporary file and get the other message.
  if (auto written = core::WriteFileAtomic(path, data, 0600); !written) {
    if (core::Is(written.error(), core::ErrAtomicReplace)) {
      return core::Fail(core::Error::Wrap("安装配置文件失败", written.error()));
    }
    return core::Fail(core::Error::Wrap("写入临时配置失败", written.error()));
  }
  return core::Ok();
}

// Compares the default team with the three old texts, then the leader with its one old text, and
// replaces a match with the current template directly, without passing through the versions
// between.
core::Status MigrateLegacyAgentResources(const std::string& config_dir_text) {
  const fs::path config_dir = config_dir_text;
  const fs::path team_path = config_dir / "agents" / "teams" / "default.yaml";
  auto team = ReadIfExists(team_path);
  if (!team) return core::Fail(core::Error::Wrap("读取默认 Team 配置失败", team.error()));
  if (!*team) return core::Ok();

  const std::string team_template = "agents/teams/default.yaml";
  // The three texts differ in their members, so at most one branch can match. A file equal to none
  // of them is either current or edited by the user, and stays.
  if (YAMLEquivalent(**team, kOldDefaultTeam)) {
    if (auto s =
            ReplaceWithTemplate(team_path, team_template, "读取 v0.3 默认 Team 模板失败", "升级旧默认 Team 配置失败");
        !s) {
      return s;
    }
    // The old monitor profile has mode observer. Left in place, it would make the check at the end
    // refuse a team that names monitor.
    const fs::path monitor_path = config_dir / "agents" / "monitor" / "role.yaml";
    // A monitor file that cannot be read is left as it is.
    if (auto monitor = core::ReadFile(monitor_path); monitor && YAMLEquivalent(*monitor, kOldMonitorProfile)) {
      if (auto s = ReplaceWithTemplate(monitor_path, "agents/monitor/role.yaml", "读取 Monitor Worker 模板失败",
                                       "升级旧 Monitor profile 失败");
          !s) {
        return s;
      }
    }
    Out("已将旧默认 Team 更新为 v0.3 配置：" + team_path.string() + "\n");
  } else if (YAMLEquivalent(**team, kV02DefaultTeam)) {
    if (auto s = ReplaceWithTemplate(team_path, team_template, "读取 v0.3 默认 Team 模板失败",
                                     "升级 v0.2 默认 Team 配置失败");
        !s) {
      return s;
    }
    Out("已为 v0.2 默认 Team 增加持久 Task Worker：" + team_path.string() + "\n");
  } else if (YAMLEquivalent(**team, kV03DefaultTeam)) {
    if (auto s =
            ReplaceWithTemplate(team_path, team_template, "读取当前默认 Team 模板失败", "升级 v0.3 默认 Team 配置失败");
        !s) {
      return s;
    }
    Out("已为 v0.3 默认 Team 增加 Map 与 Monitor Worker：" + team_path.string() + "\n");
  }

  // The leader is judged apart from the team, so an edited team does not keep an old default
  // leader from being upgraded, nor the reverse.
  const fs::path leader_path = config_dir / "agents" / "leader" / "role.yaml";
  auto leader = ReadIfExists(leader_path);
  if (!leader) return core::Fail(core::Error::Wrap("读取 Leader 配置失败", leader.error()));
  if (*leader && YAMLEquivalent(**leader, kV02LeaderProfile)) {
    if (auto s = ReplaceWithTemplate(leader_path, "agents/leader/role.yaml", "读取 v0.3 Leader 模板失败",
                                     "升级 v0.2 Leader 配置失败");
        !s) {
      return s;
    }
    Out("已为 v0.2 默认 Leader 增加 Plan 建议工具：" + leader_path.string() + "\n");
  }

  // The check comes last so that it sees the files as the upgrades above left them; run earlier,
  // it would refuse an old default team that is about to be replaced.
  return ValidateNoObserverTeamMembers(config_dir);
}

core::Result<bool> MigrateInstalledSimulationPaths(const std::string& config_path, const std::string& runtimes_dir,
                                                   const std::string& catalog_dir) {
  auto text = core::ReadFile(config_path);
  if (!text) return core::Fail(core::Error::Wrap("读取已有配置失败", text.error()));
  if (!core::IsValidUTF8(*text)) {
    return core::Fail(core::Error::Wrap("解析已有配置失败", core::Error::New("文件不是合法的 UTF-8 文本")));
  }
  auto doc = yamledit::RootMapping::Parse(std::move(*text));
  if (!doc) {
    // An empty file ends here as well, since it has no top-level mapping to add the section to.
    if (core::Is(doc.error(), yamledit::ErrRootNotMapping)) return core::Fail("已有配置顶层必须是 YAML 对象");
    return core::Fail(core::Error::Wrap("解析已有配置失败", doc.error()));
  }
  bool changed = false;
  // Both paths are filled into the same document in memory, so a failure on the second leaves the
  // file on disk untouched.
  for (const auto& [key, value] : {std::pair{"runtimes_dir", &runtimes_dir}, std::pair{"catalog_dir", &catalog_dir}}) {
    auto filled = doc->FillNested("simulation", key, *value);
    if (!filled) {
      if (core::Is(filled.error(), yamledit::ErrValueNotMapping))
        return core::Fail("已有配置 simulation 必须是 YAML 对象");
      return core::Fail(core::Error::Wrap("编码迁移后配置失败", filled.error()));
    }
    changed = changed || *filled;
  }
  // With nothing filled in the file is not written at all. Callers use the false to report the
  // configuration as unchanged.
  if (!changed) return false;
  if (auto written = WriteInitFile(config_path, doc->Text()); !written) return core::Fail(written.error());
  return true;
}

}  // namespace init

// A text that cannot be parsed equals nothing, not even itself, so a broken user file is not taken
// for an old default and replaced.
bool YAMLEquivalent(std::string_view a, std::string_view b) {
  auto left = init::PlainValues(a);
  auto right = init::PlainValues(b);
  return left && right && init::SameTypedValue(*left, *right);
}

}  // namespace talveron::cli
