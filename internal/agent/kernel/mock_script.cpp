/*
 * Turns the JSON text of a mock script into the replies or routes a scripted model answers with.
 * It works in two stages: the Decode functions read the JSON into plain Script records, then
 * ConvertReplies checks those records and builds the MockReply values. ParseMockScript tries the
 * routed form first and turns to the queue form when that gives no routes, so a text that fits
 * neither form is reported with the queue decoder's error.
 */
#include "internal/agent/kernel/mock_script.h"

#include <fmt/format.h>
#include <optional>
#include <utility>

#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"

namespace talveron::agent::kernel {
namespace {

using core::Json;

// The script's own records, as written in the JSON text.
struct ScriptToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

struct ScriptReply {
  std::string content;
  std::vector<ScriptToolCall> tool_calls;
};

struct ScriptRoute {
  std::string match;
  std::vector<std::string> match_all;
  std::vector<ScriptReply> replies;
};

core::Status DecodeToolCall(const Json& value, ScriptToolCall& out) {
  return core::JsonFields(value, "mockScriptToolCall")
      .Text("id", out.id)
      .Text("name", out.name)
      .Text("arguments", out.arguments)
      .Done();
}

core::Status DecodeReply(const Json& value, ScriptReply& out) {
  return core::JsonFields(value, "mockScriptReply")
      .Text("content", out.content)
      .Records("tool_calls", out.tool_calls, DecodeToolCall)
      .Done();
}

core::Status DecodeRoute(const Json& value, ScriptRoute& out) {
  return core::JsonFields(value, "mockScriptRoute")
      .Text("match", out.match)
      .TextList("match_all", out.match_all)
      .Records("replies", out.replies, DecodeReply)
      .Done();
}

// The routed form; std::nullopt when the value is not an object of that
// shape.
std::optional<std::vector<ScriptRoute>> DecodeRouted(const Json& value) {
  std::vector<ScriptRoute> routes;
  // The cause is dropped because failing here is normal: a queue script is an array and must still
  // reach DecodeQueue.
  if (!core::JsonFields(value, "mockScript").Records("scripts", routes, DecodeRoute).ok()) return std::nullopt;
  return routes;
}

// The queue form.
core::Result<std::vector<ScriptReply>> DecodeQueue(const Json& value) {
  std::vector<ScriptReply> replies;
  // Null counts as an empty queue, so ParseMockScript reports an empty script and not invalid
  // JSON.
  if (value.is_null()) return replies;
  if (!value.is_array()) {
    return core::Fail(fmt::format("脚本应为回复数组或含 \"scripts\" 路由的对象，实际是 {}", value.type_name()));
  }
  replies.reserve(value.size());
  for (const auto& item : value) {
    ScriptReply reply;
    if (auto s = DecodeReply(item, reply); !s) return core::Fail(s.error());
    replies.push_back(std::move(reply));
  }
  return replies;
}

core::Result<std::vector<MockReply>> ConvertReplies(const std::vector<ScriptReply>& replies) {
  // Only a route can get here with no replies; ParseMockScript turns away an empty queue before it
  // calls this.
  if (replies.empty()) return core::Fail(fmt::format("{} 响应队列为空", kMockScriptEnv));
  std::vector<MockReply> out;
  out.reserve(replies.size());
  for (std::size_t i = 0; i < replies.size(); ++i) {
    MockReply reply;
    reply.content = replies[i].content;
    for (const auto& call : replies[i].tool_calls) {
      // The number is the position of the reply, not of the call within it: a nameless call in the
      // second reply reports 2.
      if (call.name.empty()) return core::Fail(fmt::format("{} 第 {} 条工具调用缺少 name", kMockScriptEnv, i + 1));
      reply.tool_calls.push_back(FunctionToolCall(call.id, call.name, call.arguments));
    }
    out.push_back(std::move(reply));
  }
  return out;
}

// Shared by text that does not parse and by JSON that parses but has the wrong shape; the cause
// tells them apart.
core::Error InvalidJson(const core::Error& cause) {
  return core::Error::Wrap(fmt::format("{} 不是合法 JSON", kMockScriptEnv), cause);
}

}  // namespace

MockReply DefaultMockReply() { return MockReply{std::string(kMockDefaultContent), {}}; }

core::Result<MockScript> ParseMockScript(std::string_view text) {
  auto parsed = core::Parse(text);
  if (!parsed) return core::Fail(InvalidJson(parsed.error()));

  MockScript script;
  // An empty route list also falls through, and DecodeQueue then refuses it because an object is
  // not an array.
  if (auto routes = DecodeRouted(*parsed); routes && !routes->empty()) {
    for (std::size_t i = 0; i < routes->size(); ++i) {
      auto& route = (*routes)[i];
      auto replies = ConvertReplies(route.replies);
      if (!replies) {
        return core::Fail(core::Error::Wrap(fmt::format("{} 第 {} 条路由", kMockScriptEnv, i + 1), replies.error()));
      }
      script.routes.push_back(MockRoute{std::move(route.match), std::move(route.match_all), std::move(*replies)});
    }
    return script;
  }

  auto queue = DecodeQueue(*parsed);
  if (!queue) return core::Fail(InvalidJson(queue.error()));
  if (queue->empty()) return core::Fail(fmt::format("{} 为空脚本", kMockScriptEnv));
  auto replies = ConvertReplies(*queue);
  if (!replies) return core::Fail(replies.error());
  script.replies = std::move(*replies);
  return script;
}

}  // namespace talveron::agent::kernel
