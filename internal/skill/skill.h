// Skill packages: a folder holding SKILL.md (a YAML front matter that names
// and describes the skill, then Markdown guidance) and, optionally, resource
// files below "scripts", "references" and "assets" (resources.h).
//
// A SKILL.md looks like
//
//   ---
//   name: data-profiling
//   description: Profiles a table.
//   category: data
//   when_to_use: Before cleaning a data set.
//   tags: [data, csv]
//   ---
//   # Guidance for the agent ...
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::skill {

// One parsed skill. Plain data: copies are independent of the store they
// came from.
struct Skill {
  std::string name;         // front matter "name", as decoded (not trimmed)
  std::string description;  // front matter "description", white space runs made one blank
  std::string category;     // front matter "category"; "general" when absent or empty
  std::string when_to_use;  // front matter "when_to_use"; empty when absent
  std::string body;         // the text after the front matter, trimmed
  std::string dir;          // the folder the skill was read from
  // Every other top-level front matter key with its value (text, number,
  // boolean, null, list or mapping), as a JSON object; null when the front
  // matter has no other key. Shared and never changed after parsing.
  std::shared_ptr<const core::Json> extensions;
};

// The front matter keys with fields of their own.
inline constexpr std::string_view kStandardFrontmatterKeys[] = {"name", "description", "category", "when_to_use"};

// Parses the text of a SKILL.md; dir is recorded as the skill's folder.
// Errors: "技能文件不是合法的 UTF-8 文本" for text that is not UTF-8,
// "frontmatter 不是合法 YAML: <cause>", "缺少必填字段 name（无 frontmatter
// 的技能同样不满足）", "缺少必填字段 description".
core::Result<Skill> Parse(std::string_view data, std::string dir);

// Reads and parses one SKILL.md; the skill's folder is the one that holds
// the file. Errors: "读取技能文件 <path> 失败: <cause>",
// "解析技能文件 <path> 失败: <parse error>".
core::Result<Skill> LoadFile(const std::string& path);

}  // namespace talveron::skill
