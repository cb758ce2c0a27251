// The tool-call patching link: a history in which an assistant message
// asked for tools that never answered (a run interrupted or cancelled
// during its tool calls and continued later as a new run) is repaired
// before each model call, because model providers refuse a tool call
// without its result.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/framework/middleware.h"

namespace talveron::agent::framework {

// The placeholder result of a call of the tool that has none:
// "工具 <name> 的调用没有结果：运行在该调用完成前已中断。如仍需要，请重新调用。"
std::string PlaceholderToolResult(std::string_view tool_name);

// Before each model call: every tool call of an assistant message that is
// not answered by one of the tool messages directly following it gets a
// tool message with PlaceholderToolResult, inserted after those, in the
// order of the calls. A history without such calls is left as it is.
std::shared_ptr<Middleware> NewPatchToolCallsMiddleware();

}  // namespace talveron::agent::framework
