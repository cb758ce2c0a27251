/*
 * Turns registry definitions into agent tools that the model calls by a safe name and that run
 * under their dotted name. For each definition AdaptTools claims the model-side name, parses the
 * schema and builds the ToolInfo once; the adapter then keeps these values unchanged and passes
 * each call to the shared executor.
 */
#include "internal/agent/runner/tool_adapter.h"

#include <utility>

#include "internal/agent/runner/model_name_table.h"
#include "internal/agent/runner/safe_tool_name.h"
#include "internal/tool/executor.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::runner {
namespace {

class ToolAdapter final : public framework::Tool, public ToolNamed {
 public:
  ToolAdapter(tool::Definition def, kernel::ToolInfo info, std::shared_ptr<tool::Executor> executor)
      : def_(std::move(def)), info_(std::move(info)), executor_(std::move(executor)) {}

  kernel::ToolInfo Info(const core::Context& ctx) const override {
    (void)ctx;
    return info_;
  }

  core::Result<std::string> InvokableRun(const core::Context& ctx, std::string_view arguments) override {
    return executor_->ExecuteOne(ctx, def_.name, arguments);
  }

  std::string FullName() const override { return def_.name; }

 private:
  const tool::Definition def_;
  const kernel::ToolInfo info_;
  const std::shared_ptr<tool::Executor> executor_;
};

}  // namespace

std::string FullNameOf(const framework::Tool& tool) {
  // A cross cast between two unrelated bases: only the object's dynamic type tells whether the
  // tool also has a dotted name.
  const auto* named = dynamic_cast<const ToolNamed*>(&tool);
  return named ? named->FullName() : std::string();
}

core::Result<core::Json> ParseToolSchema(const tool::Definition& def) {
  auto schema = core::Parse(def.parameters_json);
  if (!schema)
    return core::Fail(core::Error::Wrap("工具 " + core::Quote(def.name) + " 的参数 schema 非法", schema.error()));
  // Valid JSON is not enough: "[1]" parses but stops here, under the same message prefix as a
  // parse failure.
  if (!schema->is_object()) {
    return core::Fail(core::Error::Wrap("工具 " + core::Quote(def.name) + " 的参数 schema 非法",
                                        core::Error::New("schema 必须是 JSON 对象")));
  }
  return schema;
}

kernel::ToolInfo ToolInfoOf(const core::Json& schema, const tool::Definition& def) {
  return kernel::ToolInfo{SafeToolName(def.name), "[" + def.name + "] " + def.description, core::Marshal(schema)};
}

core::Result<std::vector<std::shared_ptr<framework::Tool>>> AdaptTools(const std::vector<tool::Definition>& defs,
                                                                       std::shared_ptr<tool::Executor> executor) {
  ModelNameTable names;
  std::vector<std::shared_ptr<framework::Tool>> tools;
  tools.reserve(defs.size());
  for (const auto& def : defs) {
    // Claimed before the schema is read, so a definition with both a name clash and a bad schema
    // reports the clash.
    if (auto claimed = names.Claim(def.name); !claimed) return core::Fail(claimed.error());
    auto schema = ParseToolSchema(def);
    if (!schema) return core::Fail(schema.error());
    // Each adapter holds its own share of the executor, which therefore lives as long as the last
    // tool.
    tools.push_back(std::make_shared<ToolAdapter>(def, ToolInfoOf(*schema, def), executor));
  }
  return tools;
}

}  // namespace talveron::agent::runner
