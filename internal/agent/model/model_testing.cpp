/*
 * Builds canned provider answers and reads back what a client sent. The event builders marshal
 * JSON and frame it with fakellm::SseEvent, and the whole-answer builders line those events up in
 * reply.chunks in the order a client is to receive them. Body parses a recorded request, and Roles
 * works on its result.
 */
#include "internal/agent/model/model_testing.h"

namespace talveron::agent::model::modeltest {

llm::Provider Endpoint(std::string name, std::string component, std::string base_url, core::Json options) {
  llm::Provider p;
  p.Name = std::move(name);
  p.Service = p.Name;
  p.Component = std::move(component);
  p.BaseURL = std::move(base_url);
  p.Model = "test-model";
  p.Options = std::move(options);
  return p;
}

std::string OpenAIChunk(const core::Json& delta, std::string_view finish_reason) {
  core::Json choice = {{"index", 0}, {"delta", delta}};
  // The key is present in each chunk: an empty argument becomes JSON null, not an empty string.
  choice["finish_reason"] = finish_reason.empty() ? core::Json(nullptr) : core::Json(std::string(finish_reason));
  core::Json chunk = {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"choices", {choice}}};
  return fakellm::SseEvent(core::Marshal(chunk));
}

std::string OpenAIUsage(int64_t prompt, int64_t completion) {
  core::Json chunk = {
      {"id", "chatcmpl-1"},
      {"choices", core::Json::array()},
      {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}}}};
  return fakellm::SseEvent(core::Marshal(chunk));
}

// The end mark is plain text rather than JSON, so it skips core::Marshal.
std::string OpenAIDone() { return fakellm::SseEvent("[DONE]"); }

fakellm::FakeReply OpenAIAnswer(std::string_view text, std::string_view finish_reason) {
  // Counts bytes and rounds down: "hello" gives 5 / 2 = 2, so the pieces are "he" and "llo". A
  // one-byte text leaves the first piece empty.
  const std::size_t half = text.size() / 2;
  fakellm::FakeReply reply;
  reply.chunks = {OpenAIChunk({{"role", "assistant"}, {"content", std::string(text.substr(0, half))}}),
                  OpenAIChunk({{"content", std::string(text.substr(half))}}),
                  OpenAIChunk(core::Json::object(), finish_reason), OpenAIUsage(10, 5), OpenAIDone()};
  return reply;
}

std::string ClaudeEvent(const core::Json& data) {
  // data must hold a string under "type", because the event name is read from it.
  return fakellm::SseEvent(core::Marshal(data), data["type"].get<std::string>());
}

fakellm::FakeReply ClaudeAnswer(std::string_view text, std::string_view stop_reason) {
  fakellm::FakeReply reply;
  // Usage is spread over two events: message_start reports 10 input tokens and a first output
  // count of 1, and message_delta later reports 5 output tokens.
  reply.chunks = {
      ClaudeEvent({{"type", "message_start"},
                   {"message", {{"id", "msg_1"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}}),
      ClaudeEvent({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
      ClaudeEvent({{"type", "content_block_delta"},
                   {"index", 0},
                   {"delta", {{"type", "text_delta"}, {"text", std::string(text)}}}}),
      ClaudeEvent({{"type", "content_block_stop"}, {"index", 0}}),
      ClaudeEvent({{"type", "message_delta"},
                   {"delta", {{"stop_reason", std::string(stop_reason)}}},
                   {"usage", {{"output_tokens", 5}}}}),
      ClaudeEvent({{"type", "message_stop"}})};
  return reply;
}

fakellm::FakeReply ErrorAnswer(int status, std::string_view message) {
  fakellm::FakeReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  // Sent as bare JSON without event framing. HttpEventStream reads ErrorAnswer(500, "busy") as the
  // provider message "server_error: busy"; with the JSON content type even a 200 counts as a
  // failed answer.
  reply.chunks = {core::Marshal({{"error", {{"message", std::string(message)}, {"type", "server_error"}}}})};
  return reply;
}

core::Json Body(const fakellm::RecordedRequest& request) {
  auto parsed = core::Parse(request.body);
  return parsed ? *parsed : core::Json(nullptr);
}

std::vector<std::string> Roles(const fakellm::RecordedRequest& request) {
  std::vector<std::string> roles;
  core::Json body = Body(request);
  if (!body.is_object() || !body.contains("messages")) return roles;
  // A message without a role adds an empty string, so positions still match those in the messages
  // array.
  for (const auto& m : body["messages"]) roles.push_back(m.value("role", ""));
  return roles;
}

}  // namespace talveron::agent::model::modeltest
