/*
 * Turns a folder of YAML files into a map of teams by name. Each file is read, parsed, converted
 * to JSON, decoded and validated in that order, and the first failure ends the whole load.
 * Validation also fills in the leader's default identifier, so users of a loaded team need no
 * fallback of their own.
 */
#include "internal/agent/team/team.h"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "pkg/config/yaml.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::agent::team {
namespace {

namespace fs = std::filesystem;
using core::Quote;

// A missing id or role is not refused here: it stays empty, and Validate reports it together with
// the team's name.
core::Status DecodeMember(const core::Json& value, MemberDef& member) {
  core::JsonFields fields(value, "member");
  fields.Text("id", member.id).Text("role", member.role).Text("device", member.device);
  return fields.Done();
}

core::Status DecodeTeam(const core::Json& value, Def& def) {
  core::JsonFields fields(value, "team");
  // Without a leader section this stays unset and def.leader keeps its empty strings, which
  // Validate reports as a missing leader.role.
  std::optional<MemberDef> leader;
  fields.Text("name", def.name).Record("leader", leader, DecodeMember).Records("members", def.members, DecodeMember);
  if (leader) def.leader = std::move(*leader);
  return fields.Done();
}

// The name is checked first because the later messages quote it. The definition is changed here
// too: a leader without an id gets its role as id.
core::Status Validate(Def& def, const fs::path& path) {
  if (def.name.empty()) return core::Fail(fmt::format("Team 定义 {} 缺少 name", path.string()));
  if (def.leader.role.empty()) return core::Fail(fmt::format("Team {} 缺少 leader.role", Quote(def.name)));
  if (def.leader.id.empty()) def.leader.id = def.leader.role;
  // Seeded after the default is applied, so a leader given only as {role: leader} already claims
  // "leader" and a member with that id is a duplicate.
  std::set<std::string> ids = {def.leader.id};
  for (size_t i = 0; i < def.members.size(); ++i) {
    const MemberDef& member = def.members[i];
    if (member.id.empty()) return core::Fail(fmt::format("Team {} 第 {} 个成员缺少 id", Quote(def.name), i + 1));
    if (member.role.empty()) {
      return core::Fail(fmt::format("Team {} 成员 {} 缺少 role", Quote(def.name), Quote(member.id)));
    }
    if (!ids.insert(member.id).second) {
      return core::Fail(fmt::format("Team {} 成员 id {} 重复", Quote(def.name), Quote(member.id)));
    }
  }
  return core::Ok();
}

core::Result<Def> LoadTeamFile(const fs::path& path) {
  auto text = core::ReadFile(path);
  if (!text) return core::Fail(core::Error::Wrap(fmt::format("读取 Team 定义 {} 失败", path.string()), text.error()));
  // Shared by the parsing, conversion and decoding steps. Errors from Validate go out without this
  // prefix, as they name the file or the team themselves.
  auto parse_error = [&](const core::Error& cause) {
    return core::Fail(core::Error::Wrap(fmt::format("解析 Team 定义 {} 失败", path.string()), cause));
  };
  auto node = config::ParseYAMLNode(*text);
  if (!node) return parse_error(node.error());
  auto json = config::YAMLToJson(*node);
  if (!json) return parse_error(json.error());
  Def def;
  if (auto s = DecodeTeam(*json, def); !s) return parse_error(s.error());
  if (auto s = Validate(def, path); !s) return core::Fail(s.error());
  return def;
}

}  // namespace

std::vector<MemberDef> Def::All() const {
  std::vector<MemberDef> all;
  all.reserve(members.size() + 1);
  all.push_back(leader);
  all.insert(all.end(), members.begin(), members.end());
  return all;
}

core::Result<std::map<std::string, Def>> LoadTeams(const fs::path& dir) {
  std::map<std::string, Def> teams;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return teams;
  auto list_error = [&](const std::error_code& err) {
    return core::Fail(
        core::Error::Wrap(fmt::format("读取 Team 定义目录 {} 失败", dir.string()), core::Error::New(err.message())));
  };
  if (ec) return list_error(ec);
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return list_error(ec);
    // An error code of its own, so that a failed type query does not mix with the iteration's ec.
    // The entry then counts as no folder and is judged by its name.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    if (!it->path().filename().string().ends_with(".yaml")) continue;
    files.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop. Without
  // this check a partly listed folder would pass for a complete one.
  if (ec) return list_error(ec);
  // Directory iteration has no fixed order. Sorting decides which file's error is reported first
  // and which of two files with the same team name counts as the later one.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const fs::path& path : files) {
    auto def = LoadTeamFile(path);
    if (!def) return core::Fail(def.error());
    if (teams.contains(def->name)) {
      return core::Fail(fmt::format("Team 名 {} 重复定义（{}）", Quote(def->name), path.string()));
    }
    std::string name = def->name;
    teams.emplace(std::move(name), std::move(*def));
  }
  return teams;
}

std::vector<std::string> Names(const std::map<std::string, Def>& teams) {
  std::vector<std::string> names;
  for (const auto& [name, def] : teams) names.push_back(name);
  return names;
}

}  // namespace talveron::agent::team
