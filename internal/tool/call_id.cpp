/*
 * Stores a tool call's identifier in a context as a std::string under one fixed key, and reads it
 * back by the same key and type.
 */
#include "internal/tool/call_id.h"

#include <utility>

namespace talveron::tool {
namespace {

constexpr const char* kToolCallIDKey = "talveron.tool.call_id";

}  // namespace

core::Context WithToolCallID(const core::Context& ctx, std::string call_id) {
  return ctx.WithValue(kToolCallIDKey, std::move(call_id));
}

std::string ToolCallIDFromContext(const core::Context& ctx) {
  const std::string* id = ctx.Value<std::string>(kToolCallIDKey);
  return id ? *id : std::string();
}

}  // namespace talveron::tool
