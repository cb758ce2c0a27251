/*
 * Wraps tool calls so that a guard decides how the rest of the chain runs. ToolNameMap turns the
 * configured tools into a lookup from model-side to dotted name; the middleware uses it for each
 * call to fill the meta data and then returns an endpoint that asks the guard.
 */
#include "internal/agent/runner/guard_links.h"

#include <utility>

#include "internal/agent/runner/safe_tool_name.h"
#include "internal/agent/runner/tool_adapter.h"

namespace talveron::agent::runner {
namespace {

class GuardMiddleware final : public framework::Middleware {
 public:
  GuardMiddleware(std::shared_ptr<ToolCallGuard> guard, std::map<std::string, std::string> name_map,
                  std::set<std::string> exempt)
      : guard_(std::move(guard)), name_map_(std::move(name_map)), exempt_(std::move(exempt)) {}

  framework::ToolEndpoint WrapToolCall(const framework::ToolCallInfo& call, framework::ToolEndpoint next) override {
    // An exempt call gets next itself back, so the guard never hears of it.
    if (exempt_.contains(call.name)) return next;
    ToolCallMeta meta;
    auto mapped = name_map_.find(call.name);
    meta.name = mapped == name_map_.end() ? call.name : mapped->second;
    meta.call_id = call.call_id;
    // The endpoint holds its own share of the guard and its own meta and next, so it does not
    // depend on the middleware or on call still being there when it runs.
    return [guard = guard_, meta = std::move(meta), next = std::move(next)](
               const core::Context& ctx, std::string_view arguments) -> core::Result<std::string> {
      return guard->WrapToolCall(ctx, meta, arguments, next);
    };
  }

 private:
  const std::shared_ptr<ToolCallGuard> guard_;
  const std::map<std::string, std::string> name_map_;
  const std::set<std::string> exempt_;
};

}  // namespace

std::map<std::string, std::string> ToolNameMap(const AgentConfig& config) {
  std::map<std::string, std::string> names;
  for (const auto* list : {&config.tools, &config.dynamic_tools}) {
    for (const auto& tool : *list) {
      // Null entries in the lists are skipped, as are tools without a dotted name.
      if (!tool) continue;
      const std::string dotted = FullNameOf(*tool);
      if (!dotted.empty()) names[SafeToolName(dotted)] = dotted;
    }
  }
  return names;
}

std::shared_ptr<framework::Middleware> NewGuardMiddleware(std::shared_ptr<ToolCallGuard> guard,
                                                          std::map<std::string, std::string> name_map,
                                                          std::set<std::string> exempt) {
  return std::make_shared<GuardMiddleware>(std::move(guard), std::move(name_map), std::move(exempt));
}

}  // namespace talveron::agent::runner
