/*
 * Puts a skill store behind the framework's backend interface and builds the middleware that
 * offers its skills to a model. BuildSkillMiddleware hands the framework a backend that copies
 * entries out of the store, a function for the system prompt and a function for the tool
 * description. The backend and the description function share ownership of one store and ask it
 * again on each call.
 */
#include "internal/agent/runner/skill_link.h"

#include <utility>
#include <vector>

#include "internal/agent/runner/middleware_catalog.h"
#include "internal/skill/skill_store.h"
#include "pkg/core/text.h"
#include "pkg/log/log.h"

namespace talveron::agent::runner {
namespace {

class StoreSkillBackend final : public framework::SkillBackend {
 public:
  explicit StoreSkillBackend(std::shared_ptr<const skill::SkillStore> store) : store_(std::move(store)) {}

  core::Result<std::vector<framework::SkillFrontMatter>> List(const core::Context& ctx) override {
    (void)ctx;
    std::vector<framework::SkillFrontMatter> out;
    for (const auto& s : store_->List()) {
      framework::SkillFrontMatter front;
      front.name = s.name;
      front.description = s.description;
      out.push_back(std::move(front));
    }
    return out;
  }

  core::Result<framework::SkillDocument> Get(const core::Context& ctx, std::string_view name) override {
    (void)ctx;
    auto found = store_->Get(name);
    if (!found) return core::Fail("技能 " + core::Quote(name) + " 不存在");
    framework::SkillDocument doc;
    doc.front_matter.name = found->name;
    doc.front_matter.description = found->description;
    doc.content = found->body;
    doc.base_directory = found->dir;
    return doc;
  }

 private:
  // Shared ownership keeps the store alive as long as the backend. List and Get use it unchecked,
  // so it must not be null.
  const std::shared_ptr<const skill::SkillStore> store_;
};

}  // namespace

std::string SkillSystemPrompt(std::string_view tool_name) {
  const std::string quoted = "`" + std::string(tool_name) + "`";
  std::string out;
  out +=
      "# Skill 系统\n\n你可以使用一组技能（Skill）：每个技能是\"如何完成一类任务\"的指导文档，遵循渐进披露——\n"
      "当前可见的是技能的名称与描述（见 ";
  out += quoted;
  out += " 工具描述中的清单），只在需要时加载全文：\n\n";
  out += "1. 识别适用场景：用户任务与某个技能的描述匹配时，先调用 ";
  out += quoted;
  out += " 工具（参数为技能名）；\n";
  out += "2. 阅读完整指导：工具结果即该技能的完整 SKILL.md 指导（工作流程、规范与示例）；\n";
  out += "3. 遵循指导执行后续步骤；Skill middleware 不会自动执行 scripts，必须按正文明确调用现有工具。\n\n";
  out += "仅可使用清单中列出的技能；没有匹配的技能时按自身能力自由规划。";
  return out;
}

std::shared_ptr<framework::SkillBackend> NewSkillBackend(std::shared_ptr<const skill::SkillStore> store) {
  return std::make_shared<StoreSkillBackend>(std::move(store));
}

core::Result<std::shared_ptr<framework::Middleware>> BuildSkillMiddleware(
    const core::Context& ctx, std::shared_ptr<const skill::SkillStore> store, const log::Logger& logger) {
  (void)ctx;
  // Decided once, at build time: a store that is empty now gets no link, even if it lists skills
  // later.
  if (!store || store->List().empty()) return std::shared_ptr<framework::Middleware>();
  framework::SkillConfig config;
  // Passes a copy of the pointer, because the description callback below still needs store.
  config.backend = NewSkillBackend(store);
  config.tool_name = "skill";
  config.system_prompt = SkillSystemPrompt;
  // Captures by value, since the framework may call this after the function has returned and its
  // reference to logger is gone. The front matter passed in is ignored in favour of the store's
  // own summary.
  config.description = [store, logger](const core::Context&, const std::vector<framework::SkillFrontMatter>&) {
    const std::string summary = store->Summary();
    const std::size_t count = store->List().size();
    logger.Debug("技能清单已注入", {{"skills", count}, {"summary", summary}});
    return SkillToolDescription(summary);
  };
  auto link = framework::NewSkillMiddleware(std::move(config));
  if (!link) return core::Fail(core::Error::Wrap("构建 skill middleware 失败", link.error()));
  return link;
}

}  // namespace talveron::agent::runner
