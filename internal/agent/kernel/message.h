// The message record every chat model, agent and tool of the kernel speaks.
//
// A conversation is a list of messages: system instruction, user turns,
// assistant answers (text, reasoning, tool calls) and tool results. A
// streamed answer arrives as fragments of the same record, which
// ConcatMessages (message_concat.h) joins into one. The JSON form, stored by
// the store for chat and context messages, is written and read in
// message_json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talveron::agent::kernel {

inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleTool = "tool";

// The only tool-call type models use.
inline constexpr std::string_view kToolCallTypeFunction = "function";

// Finish reasons the kernel looks at.
inline constexpr std::string_view kFinishStop = "stop";
inline constexpr std::string_view kFinishToolCalls = "tool_calls";
inline constexpr std::string_view kFinishLength = "length";

// Types of a content part.
inline constexpr std::string_view kPartText = "text";
inline constexpr std::string_view kPartImageURL = "image_url";

// The function a tool call asks for.
//
//   key          member     omitted
//   "name"       name       never
//   "arguments"  arguments  never
struct FunctionCall {
  std::string name;
  std::string arguments;  // the arguments as JSON text, as the model wrote it

  bool operator==(const FunctionCall&) const = default;
};

// One tool call of an assistant message.
//
//   key         member    omitted
//   "index"     index     when absent
//   "id"        id        never
//   "type"      type      never
//   "function"  function  never
struct ToolCall {
  // Position of the call within a streamed answer: fragments of one call
  // carry the same index and are joined by ConcatMessages. Absent for calls
  // that arrive whole.
  std::optional<int> index;
  std::string id;
  std::string type;  // kToolCallTypeFunction
  FunctionCall function;

  bool operator==(const ToolCall&) const = default;
};

// Tokens counted by the model provider for one call.
//
//   key                  member             omitted
//   "prompt_tokens"      prompt_tokens      never
//   "completion_tokens"  completion_tokens  never
//   "total_tokens"       total_tokens       never
struct TokenUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;

  bool operator==(const TokenUsage&) const = default;
};

// What the provider reported about an answer besides its content.
//
//   key              member         omitted
//   "finish_reason"  finish_reason  when empty
//   "usage"          usage          when absent
struct ResponseMeta {
  std::string finish_reason;
  std::optional<TokenUsage> usage;

  bool operator==(const ResponseMeta&) const = default;
};

// An image carried by a content part: a URL, or the bytes in standard
// Base64 with their media type.
//
//   key            member       omitted
//   "url"          url          when empty
//   "base64_data"  base64_data  when empty
//   "mime_type"    mime_type    when empty
//   "detail"       detail       when empty
struct ImagePart {
  std::string url;
  std::string base64_data;
  std::string mime_type;
  std::string detail;  // "low", "high" or "auto" where the provider supports it

  bool operator==(const ImagePart&) const = default;
};

// One part of a multi-part content: kPartText with text, or kPartImageURL
// with an image.
//
//   key      member  omitted
//   "type"   type    never
//   "text"   text    when empty
//   "image"  image   when absent
struct ContentPart {
  std::string type;
  std::string text;
  std::optional<ImagePart> image;

  bool operator==(const ContentPart&) const = default;
};

// One message of a conversation, or one fragment of a streamed answer.
//
//   key                              member                         omitted
//   "role"                           role                           never
//   "content"                        content                        never
//   "user_input_multi_content"       user_input_multi_content       when empty
//   "assistant_output_multi_content" assistant_output_multi_content when empty
//   "name"                           name                           when empty
//   "tool_calls"                     tool_calls                     when empty
//   "tool_call_id"                   tool_call_id                   when empty
//   "tool_name"                      tool_name                      when empty
//   "response_meta"                  response_meta                  when absent
//   "reasoning_content"              reasoning_content              when empty
struct Message {
  std::string role;     // kRoleSystem, kRoleUser, kRoleAssistant or kRoleTool
  std::string content;  // the text content
  // A user turn given as parts (text and images) instead of content.
  std::vector<ContentPart> user_input_multi_content;
  // Parts an assistant generated besides its text.
  std::vector<ContentPart> assistant_output_multi_content;
  std::string name;                           // optional name of the speaker
  std::vector<ToolCall> tool_calls;           // assistant: the tools it calls
  std::string tool_call_id;                   // tool: the call this result answers
  std::string tool_name;                      // tool: the model-side name of the tool
  std::optional<ResponseMeta> response_meta;  // assistant: finish reason and usage
  std::string reasoning_content;              // assistant: the model's reasoning text

  bool operator==(const Message&) const = default;
};

// Plain messages of each role.
Message SystemMessage(std::string content);
Message UserMessage(std::string content);
Message AssistantMessage(std::string content, std::vector<ToolCall> tool_calls = {});
Message ToolMessage(std::string content, std::string tool_call_id, std::string tool_name = "");

// A call of the function name with the arguments text, type "function" and
// no index.
ToolCall FunctionToolCall(std::string id, std::string name, std::string arguments);

}  // namespace talveron::agent::kernel
