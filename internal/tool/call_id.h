// The model's identifier of one tool call, carried in the call's context.
// The agent puts it there for every tool call it makes; a tool reads it to
// tell two calls of the same run apart.
#pragma once

#include <string>

#include "pkg/core/context.h"

namespace talveron::tool {

// A context that carries call_id.
core::Context WithToolCallID(const core::Context& ctx, std::string call_id);

// The identifier ctx carries; empty when it carries none.
std::string ToolCallIDFromContext(const core::Context& ctx);

}  // namespace talveron::tool
