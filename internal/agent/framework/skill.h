// The skill link: skills loaded on request through one tool.
//
// The link adds one tool (by default "skill") that takes {"skill": name}
// and answers with the skill's name, folder and full guidance text:
//
//   技能 <name> 已加载。
//   技能目录: <base directory>
//
//   <content>
//
// The tool's description is made by the configured function when the agent
// is built and again before every model call, so that it follows the
// backend's current skills. Before each model call the link also puts its
// system-prompt section (made from the tool name) after the history's
// leading system messages, unless one of them already holds it. A skill the
// backend cannot give is answered as the tool's result
// "错误: 加载技能 <name> 失败: <cause>" and the run goes on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/framework/middleware.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::framework {

struct SkillFrontMatter {
  std::string name;
  std::string description;
  // Unused by the link; kept so that backends can describe them.
  std::string context;
  std::string agent;
  std::string model;
};

struct SkillDocument {
  SkillFrontMatter front_matter;
  std::string content;         // the guidance text
  std::string base_directory;  // the skill's folder
};

// Where the link's skills come from. Called from many runs at once.
class SkillBackend {
 public:
  virtual ~SkillBackend() = default;
  virtual core::Result<std::vector<SkillFrontMatter>> List(const core::Context& ctx) = 0;
  virtual core::Result<SkillDocument> Get(const core::Context& ctx, std::string_view name) = 0;
};

inline constexpr std::string_view kDefaultSkillToolName = "skill";
inline constexpr std::string_view kSkillParameters =
    R"({"type":"object","properties":{"skill":{"type":"string","description":"the skill's name"}},"required":["skill"]})";

struct SkillConfig {
  std::shared_ptr<SkillBackend> backend;  // required
  std::string tool_name;                  // empty: "skill"
  // The system-prompt section for the tool name; empty function or text:
  // no section.
  std::function<std::string(std::string_view tool_name)> system_prompt;
  // The tool's description from the backend's skills; required.
  std::function<std::string(const core::Context& ctx, const std::vector<SkillFrontMatter>& skills)> description;
};

// Fails without a backend ("技能中间件缺少后端") or description function
// ("技能中间件缺少工具描述函数").
core::Result<std::shared_ptr<Middleware>> NewSkillMiddleware(SkillConfig config);

}  // namespace talveron::agent::framework
