// Agent teams: which roles work together. A team file (YAML, "*.yaml" in the
// teams directory) holds one team:
//   name: default
//   leader: {id: leader, role: leader}     # id defaults to the role
//   members:
//     - {id: query-1, role: query, device: ""}
// Keys not listed are ignored; device is carried, never read.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pkg/core/error.h"

namespace talveron::agent::team {

struct MemberDef {
  std::string id;
  std::string role;
  std::string device;
};

struct Def {
  std::string name;
  MemberDef leader;
  std::vector<MemberDef> members;

  // The leader, then the members in file order.
  std::vector<MemberDef> All() const;
};

// Every team file of dir by team name. A missing folder gives an empty map;
// folders and names not ending in ".yaml" are skipped; files are read in
// name order. Fails, returning nothing:
//   the folder unreadable "读取 Team 定义目录 <dir> 失败: <cause>"
//   a file unreadable     "读取 Team 定义 <path> 失败: <cause>"
//   a file not a team     "解析 Team 定义 <path> 失败: <cause>"
//   no name               "Team 定义 <path> 缺少 name"
//   no leader role        "Team \"<t>\" 缺少 leader.role"
//   member n without id   "Team \"<t>\" 第 <n> 个成员缺少 id" (n from 1)
//   a member without role "Team \"<t>\" 成员 \"<id>\" 缺少 role"
//   an id used twice      "Team \"<t>\" 成员 id \"<id>\" 重复" (the leader's included)
//   a name used twice     "Team 名 \"<t>\" 重复定义（<path of the later file>）"
// Roles are not looked up here (registry.h does).
core::Result<std::map<std::string, Def>> LoadTeams(const std::filesystem::path& dir);

// The team names in ascending byte order.
std::vector<std::string> Names(const std::map<std::string, Def>& teams);

}  // namespace talveron::agent::team
