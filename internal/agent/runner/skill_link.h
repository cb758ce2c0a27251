// The skill link of the middleware chain (middleware_stack.h): the skills an
// agent may see (skill::SkillStore) offered through the framework's skill
// tool "skill" (framework/skill.h).
//
// The tool's description is SkillToolDescription (middleware_catalog.h) of
// the store's current summary, read anew each time the framework asks (so
// a hot reload of the skill store shows in the next model call) and logged
// at debug level "技能清单已注入" with "skills" and "summary". Loading a
// skill gives its name, folder and body; one the store does not (or no
// longer) show fails "技能 \"<name>\" 不存在", which the model reads as the
// tool's error while the run goes on.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/framework/middleware.h"
#include "internal/agent/framework/skill.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::log {
class Logger;
}
namespace talveron::skill {
class SkillStore;
}

namespace talveron::agent::runner {

// The system-prompt section of the skill link, tool_name between backquotes
// in its two places.
std::string SkillSystemPrompt(std::string_view tool_name);

// The framework's view of store: List gives each skill's name and
// description, Get its body as content and its folder as base directory.
std::shared_ptr<framework::SkillBackend> NewSkillBackend(std::shared_ptr<const skill::SkillStore> store);

// None (and no error) without a store or when the store lists no skill;
// otherwise the framework's skill link. A refusal of the framework is
// "构建 skill middleware 失败: <cause>".
core::Result<std::shared_ptr<framework::Middleware>> BuildSkillMiddleware(
    const core::Context& ctx, std::shared_ptr<const skill::SkillStore> store, const log::Logger& logger);

}  // namespace talveron::agent::runner
