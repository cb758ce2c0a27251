/*
 * Builds the names, descriptions and parameter schemas of the tools that middleware links offer:
 * skill loading, project files and tool search. Each function returns fresh entries made of fixed
 * texts; only the skill description varies, with the summary passed in.
 */
#include "internal/agent/runner/middleware_catalog.h"

#include "internal/agent/framework/tool_search.h"

namespace talveron::agent::runner {
namespace {

// Ends inside the open <available_skills> element; SkillToolDescription adds the list and closes
// it, so the two must be changed together.
constexpr std::string_view kSkillInstructions =
    "加载指定技能的完整指导文档并遵循执行。\n\n<skills_instructions>\n"
    "当用户任务与下方某个技能的描述匹配时，先调用本工具加载该技能（参数 skill 为技能名，无其他参数），"
    "再按返回的完整指导执行。仅可使用 <available_skills> 中列出的技能；不要重复调用已经加载过的技能。\n"
    "</skills_instructions>\n\n<available_skills>\n";
constexpr std::string_view kSkillSchema =
    R"({"type":"object","properties":{"skill":{"type":"string"}},"required":["skill"]})";
// Shared by glob and grep, which both require a pattern and may leave out the path.
constexpr std::string_view kPatternSchema =
    R"({"type":"object","properties":{"pattern":{"type":"string"},"path":{"type":"string"}},"required":["pattern"]})";

}  // namespace

// The summary goes in unchanged: "- x: does x" stands on a line of its own between the tags, and
// an empty summary leaves an empty line there.
std::string SkillToolDescription(std::string_view summary) {
  std::string description(kSkillInstructions);
  description += summary;
  description += "\n</available_skills>";
  return description;
}

std::vector<MiddlewareToolInfo> SkillToolCatalog(std::string_view summary) {
  return {MiddlewareToolInfo{"skill", SkillToolDescription(summary), std::string(kSkillSchema)}};
}

std::vector<MiddlewareToolInfo> FilesystemToolCatalog() {
  return {
      MiddlewareToolInfo{"ls", "列出当前 Project 目录；path 必须是 /workspace 下的绝对虚拟路径。",
                         R"({"type":"object","properties":{"path":{"type":"string"}}})"},
      MiddlewareToolInfo{"read_file", "分页读取当前 Project 的文本文件；file_path 必须是 /workspace 下的绝对虚拟路径。",
                         R"({"type":"object","properties":{"file_path":{"type":"string"},"offset":{"type":"integer"},)"
                         R"("limit":{"type":"integer"}},"required":["file_path"]})"},
      MiddlewareToolInfo{"glob", "在当前 Project 内按 glob 模式查找文件；path 必须位于 /workspace。",
                         std::string(kPatternSchema)},
      MiddlewareToolInfo{"grep", "在当前 Project 内使用正则搜索文本；path 必须位于 /workspace。",
                         std::string(kPatternSchema)},
  };
}

std::vector<MiddlewareToolInfo> ToolSearchCatalog() {
  return {MiddlewareToolInfo{std::string(framework::kToolSearchName), std::string(framework::kToolSearchDescription),
                             std::string(framework::kToolSearchParameters)}};
}

}  // namespace talveron::agent::runner
