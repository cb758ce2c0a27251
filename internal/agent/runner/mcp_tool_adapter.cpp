/*
 * Turns the tools of MCP servers into agent tools. AdaptMCPTools checks names and schemas one tool
 * after another and prepares what the model is shown; each adapter then only returns that and
 * passes calls on to the shared caller.
 */
#include "internal/agent/runner/mcp_tool_adapter.h"

#include <utility>

#include "internal/agent/runner/mcp_caller.h"
#include "internal/agent/runner/model_name_table.h"
#include "internal/agent/runner/tool_adapter.h"
#include "pkg/core/json.h"

namespace talveron::agent::runner {
namespace {

class MCPToolAdapter final : public framework::Tool, public ToolNamed {
 public:
  MCPToolAdapter(MCPTool tool, kernel::ToolInfo info, std::shared_ptr<MCPCaller> caller)
      : tool_(std::move(tool)), info_(std::move(info)), caller_(std::move(caller)) {}

  kernel::ToolInfo Info(const core::Context& ctx) const override {
    (void)ctx;
    return info_;
  }

  core::Result<std::string> InvokableRun(const core::Context& ctx, std::string_view arguments) override {
    return caller_->CallTool(ctx, tool_.server, tool_.tool, arguments);
  }

  std::string FullName() const override { return tool_.definition.name; }

 private:
  // All members are const and set at construction, so concurrent runs need no lock here.
  const MCPTool tool_;
  const kernel::ToolInfo info_;
  const std::shared_ptr<MCPCaller> caller_;
};

}  // namespace

core::Result<std::vector<std::shared_ptr<framework::Tool>>> AdaptMCPTools(const std::vector<MCPTool>& tools,
                                                                          std::shared_ptr<MCPCaller> caller) {
  ModelNameTable names;
  std::vector<std::shared_ptr<framework::Tool>> adapted;
  adapted.reserve(tools.size());
  for (const auto& tool : tools) {
    // One table serves the whole list, so each name is checked against those before it. Returning
    // at the first error drops the adapters made so far.
    if (auto claimed = names.Claim(tool.definition.name); !claimed) return core::Fail(claimed.error());
    auto schema = ParseToolSchema(tool.definition);
    if (!schema) return core::Fail(schema.error());
    adapted.push_back(std::make_shared<MCPToolAdapter>(tool, ToolInfoOf(*schema, tool.definition), caller));
  }
  return adapted;
}

}  // namespace talveron::agent::runner
