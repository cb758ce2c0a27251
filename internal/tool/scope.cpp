/*
 * Stores the execution scope in a call's context under one fixed key and reads it back as a copy.
 */
#include "internal/tool/scope.h"

#include <utility>

namespace talveron::tool {
namespace {

constexpr const char* kExecutionScopeKey = "talveron.tool.execution_scope";

}  // namespace

core::Context WithExecutionScope(const core::Context& ctx, ExecutionScope scope) {
  return ctx.WithValue(kExecutionScopeKey, std::move(scope));
}

std::optional<ExecutionScope> ExecutionScopeFromContext(const core::Context& ctx) {
  const ExecutionScope* scope = ctx.Value<ExecutionScope>(kExecutionScopeKey);
  // A scope lacking any of these three texts is reported as absent, so callers need not check them
  // again.
  if (!scope || scope->session_id.empty() || scope->project_id.empty() || scope->workspace_root.empty()) {
    return std::nullopt;
  }
  return *scope;
}

}  // namespace talveron::tool
