// Tool search: tools the model reaches only on request.
//
// The link holds the agent's dynamic tools and the search tool
// "tool_search". The dynamic tools belong to the agent (they can be called
// by name), but before each model call the link leaves out of the offered
// list every dynamic tool that no earlier "tool_search" result of the
// run's history named. So the model first searches, reads the names and
// descriptions found, and from its next call on sees those tools with
// their parameters and can call them. Because the found names are read from
// the history, a resumed run keeps what it found before the interrupt.
//
// The search takes {"query": text}: the query is split at white space and
// commas into terms, compared without regard to ASCII case with each
// tool's model-side name and description. A tool matches when at least one
// term occurs; matches come best first (terms found in the name count
// twice), ties in the order the tools were given. An empty query lists
// every dynamic tool. The result is
//   {"tools": [{"name": <model-side name>, "description": <text>}, ...]}
// and arguments without a text "query" are answered with a message for the
// model (the run goes on).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/agent/framework/middleware.h"
#include "internal/agent/framework/tool.h"
#include "pkg/core/error.h"

namespace talveron::agent::framework {

inline constexpr std::string_view kToolSearchName = "tool_search";
inline constexpr std::string_view kToolSearchDescription = "按名称和描述检索当前 Agent 尚未直接注入的动态工具。";
inline constexpr std::string_view kToolSearchParameters =
    R"({"type":"object","properties":{"query":{"type":"string"}},"required":["query"]})";

// Fails without dynamic tools ("工具检索至少需要一个动态工具"), with a
// null tool ("动态工具不能为空"), with two dynamic tools of one model-side
// name ("动态工具名重复: <name>") or with a dynamic tool named
// "tool_search" ("动态工具不能使用保留名 tool_search").
core::Result<std::shared_ptr<Middleware>> NewToolSearchMiddleware(std::vector<std::shared_ptr<Tool>> dynamic_tools);

}  // namespace talveron::agent::framework
