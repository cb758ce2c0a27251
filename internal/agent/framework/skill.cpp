/*
 * Offers skills to the model through one tool whose description follows the backend. The
 * middleware and the tools it creates hold the same immutable settings, so the name and the
 * description function agree between them. Before a model call the middleware adds its fixed
 * prompt section and renews the tool's description; when the model calls the tool, the skill's
 * text is fetched from the backend. Bad arguments and failed loads come back as ordinary result
 * text, while an ended context is a real failure.
 */
#include "internal/agent/framework/skill.h"

#include <utility>

#include "internal/agent/framework/filesystem.h"
#include "pkg/core/json.h"

namespace talveron::agent::framework {
namespace {

struct Shared {
  std::shared_ptr<SkillBackend> backend;
  std::string tool_name;
  std::function<std::string(const core::Context&, const std::vector<SkillFrontMatter>&)> description;

  std::string Describe(const core::Context& ctx) const {
    // A failed listing is treated as an empty one: the description is still made and the error
    // goes no further.
    auto skills = backend->List(ctx);
    return description(ctx, skills ? *skills : std::vector<SkillFrontMatter>{});
  }
};

std::string Loaded(const SkillDocument& doc) {
  return "技能 " + doc.front_matter.name + " 已加载。\n技能目录: " + doc.base_directory + "\n\n" + doc.content;
}

class SkillTool final : public Tool {
 public:
  explicit SkillTool(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

  kernel::ToolInfo Info(const core::Context& ctx) const override {
    return {shared_->tool_name, shared_->Describe(ctx), std::string(kSkillParameters)};
  }

  core::Result<std::string> InvokableRun(const core::Context& ctx, std::string_view arguments) override {
    if (auto done = ctx.Err()) return core::Fail(*done);
    // Empty arguments are read as an empty object, which then gets the same answer as any object
    // without a skill field.
    auto args = core::Parse(arguments.empty() ? std::string_view("{}") : arguments);
    // The order matters: the field is looked up only once the value is known to be an object that
    // contains it.
    if (!args || !args->is_object() || !args->contains("skill") || !(*args)["skill"].is_string()) {
      return "错误: " + shared_->tool_name + " 的参数必须是含文本字段 skill 的 JSON 对象";
    }
    const std::string name = (*args)["skill"].get<std::string>();
    auto doc = shared_->backend->Get(ctx, name);
    if (!doc) {
      // Checked again because the load may have failed just because the context ended during it;
      // that must stop the call and not reach the model as a skill error.
      if (auto done = ctx.Err()) return core::Fail(*done);
      return "错误: " + core::Error::Wrap("加载技能 " + name + " 失败", doc.error()).Message();
    }
    return Loaded(*doc);
  }

 private:
  const std::shared_ptr<const Shared> shared_;
};

class SkillMiddleware final : public Middleware {
 public:
  SkillMiddleware(std::shared_ptr<const Shared> shared, std::string section)
      : shared_(std::move(shared)), section_(std::move(section)) {}

  std::vector<std::shared_ptr<Tool>> Tools() const override { return {std::make_shared<SkillTool>(shared_)}; }

  core::Status BeforeModel(core::Context& ctx, ModelState& state) override {
    AddSystemSection(state.messages, section_);
    for (auto& info : state.tools) {
      // Only the entry with this link's tool name is rewritten; other tools keep their
      // descriptions.
      if (info.name == shared_->tool_name) info.description = shared_->Describe(ctx);
    }
    return core::Ok();
  }

 private:
  const std::shared_ptr<const Shared> shared_;
  const std::string section_;
};

}  // namespace

core::Result<std::shared_ptr<Middleware>> NewSkillMiddleware(SkillConfig config) {
  if (!config.backend) return core::Fail("技能中间件缺少后端");
  if (!config.description) return core::Fail("技能中间件缺少工具描述函数");
  auto shared = std::make_shared<Shared>();
  shared->backend = std::move(config.backend);
  // The name is settled before the prompt function runs, so the section names the tool as it is
  // registered, default included.
  shared->tool_name = config.tool_name.empty() ? std::string(kDefaultSkillToolName) : std::move(config.tool_name);
  shared->description = std::move(config.description);
  // Made once here and reused before each model call, unlike the description. It reads shared, so
  // it has to precede the move below.
  std::string section = config.system_prompt ? config.system_prompt(shared->tool_name) : std::string();
  return std::shared_ptr<Middleware>(std::make_shared<SkillMiddleware>(std::move(shared), std::move(section)));
}

}  // namespace talveron::agent::framework
