// The script of the scripted chat model (mock_chat_model.h), read from the
// environment variable TALVERON_MOCK_SCRIPT.
//
// Two forms of JSON text, unknown keys ignored:
//   queue   [reply, ...] with at least one reply
//   routed  {"scripts": [route, ...]} with at least one route
// route: {"match": text, "match_all": [text, ...], "replies": [reply, ...]}
// reply: {"content": text, "tool_calls": [{"id", "name", "arguments"}, ...]}
// A tool call's "name" is required; "arguments" is JSON text passed on as it
// is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/kernel/message.h"
#include "pkg/core/error.h"

namespace talveron::agent::kernel {

inline constexpr std::string_view kMockScriptEnv = "TALVERON_MOCK_SCRIPT";
inline constexpr std::string_view kMockDefaultContent = "（mock 模型默认响应）";

// One scripted answer.
struct MockReply {
  std::string content;
  std::vector<ToolCall> tool_calls;  // type "function", no index

  bool operator==(const MockReply&) const = default;
};

// A route of a routed script: taken when its texts occur in the
// conversation; answers from its own queue, which is never empty.
struct MockRoute {
  std::string match;                   // one text (used when match_all is empty)
  std::vector<std::string> match_all;  // texts that must all occur in one message
  std::vector<MockReply> replies;

  bool operator==(const MockRoute&) const = default;
};

// A parsed script: routes for the routed form, replies for the queue form.
struct MockScript {
  std::vector<MockReply> replies;
  std::vector<MockRoute> routes;
};

// The answer without a script: content kMockDefaultContent, no tool calls.
MockReply DefaultMockReply();

// Parses script text in either form. Failures (TALVERON_MOCK_SCRIPT stands
// for the variable's name):
//   neither form                 "TALVERON_MOCK_SCRIPT 不是合法 JSON: <cause>"
//   no reply, or JSON null       "TALVERON_MOCK_SCRIPT 为空脚本"
//   a route without replies      "TALVERON_MOCK_SCRIPT 第 <n> 条路由: TALVERON_MOCK_SCRIPT 响应队列为空"
//   a tool call without name     "TALVERON_MOCK_SCRIPT 第 <reply n> 条工具调用缺少 name", inside the
//                                route message in the routed form
core::Result<MockScript> ParseMockScript(std::string_view text);

}  // namespace talveron::agent::kernel
