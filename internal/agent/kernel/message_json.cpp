/*
 * Converts messages to JSON and back, as values and as text. The writers nest, each record calling
 * those of the records inside it, and the readers mirror them by handing JsonFields a function for
 * each nested record. A key is spelled once in a writer and once in a reader, so both must change
 * together. Readers report failure through a Status, and MessagesFromJson hands over its list only
 * when every element was read.
 */
#include "internal/agent/kernel/message_json.h"

#include <fmt/format.h>

#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"

namespace talveron::agent::kernel {
namespace {

using core::Json;

// Zero counts are written as well, so a usage of zeros stays distinct from an absent one.
Json UsageToJson(const TokenUsage& usage) {
  return Json{{"prompt_tokens", usage.prompt_tokens},
              {"completion_tokens", usage.completion_tokens},
              {"total_tokens", usage.total_tokens}};
}

Json ResponseMetaToJson(const ResponseMeta& meta) {
  // Starting from an object makes metadata without reason and usage come out as {}, which keeps
  // the fact that it was present.
  Json out = Json::object();
  core::SetOmitEmpty(out, "finish_reason", meta.finish_reason);
  if (meta.usage) out["usage"] = UsageToJson(*meta.usage);
  return out;
}

Json ImageToJson(const ImagePart& image) {
  Json out = Json::object();
  core::SetOmitEmpty(out, "url", image.url);
  core::SetOmitEmpty(out, "base64_data", image.base64_data);
  core::SetOmitEmpty(out, "mime_type", image.mime_type);
  core::SetOmitEmpty(out, "detail", image.detail);
  return out;
}

Json PartToJson(const ContentPart& part) {
  Json out = Json::object();
  out["type"] = part.type;
  core::SetOmitEmpty(out, "text", part.text);
  // Tests presence, not content: an image whose four fields are all empty is still written, as {}.
  if (part.image) out["image"] = ImageToJson(*part.image);
  return out;
}

void SetParts(Json& out, const char* key, const std::vector<ContentPart>& parts) {
  // An empty list leaves the key out altogether instead of writing [].
  if (parts.empty()) return;
  Json list = Json::array();
  for (const auto& part : parts) list.push_back(PartToJson(part));
  out[key] = std::move(list);
}

// The pattern of all readers here: each call in the chain names a key and the field it fills, and
// Done gives the status of the whole record.
core::Status UsageFromJson(const Json& value, TokenUsage& out) {
  return core::JsonFields(value, "TokenUsage")
      .Int("prompt_tokens", out.prompt_tokens)
      .Int("completion_tokens", out.completion_tokens)
      .Int("total_tokens", out.total_tokens)
      .Done();
}

core::Status ResponseMetaFromJson(const Json& value, ResponseMeta& out) {
  // The usage member is optional, so Record is given UsageFromJson to read the nested object into
  // it.
  return core::JsonFields(value, "ResponseMeta")
      .Text("finish_reason", out.finish_reason)
      .Record("usage", out.usage, UsageFromJson)
      .Done();
}

core::Status ImageFromJson(const Json& value, ImagePart& out) {
  return core::JsonFields(value, "ImagePart")
      .Text("url", out.url)
      .Text("base64_data", out.base64_data)
      .Text("mime_type", out.mime_type)
      .Text("detail", out.detail)
      .Done();
}

core::Status PartFromJson(const Json& value, ContentPart& out) {
  return core::JsonFields(value, "ContentPart")
      .Text("type", out.type)
      .Text("text", out.text)
      .Record("image", out.image, ImageFromJson)
      .Done();
}

core::Status FunctionFromJson(const Json& value, FunctionCall& out) {
  return core::JsonFields(value, "FunctionCall").Text("name", out.name).Text("arguments", out.arguments).Done();
}

}  // namespace

Json ToolCallToJson(const ToolCall& call) {
  Json out = Json::object();
  // Tests presence, not value, so index 0 is written.
  if (call.index) out["index"] = *call.index;
  out["id"] = call.id;
  out["type"] = call.type;
  out["function"] = Json{{"name", call.function.name}, {"arguments", call.function.arguments}};
  return out;
}

// Role and content are written even when empty, so an assistant message that only calls tools has
// "content": "". The optional keys depend on their field being non-empty or, for response_meta,
// present.
Json MessageToJson(const Message& message) {
  Json out = Json::object();
  out["role"] = message.role;
  out["content"] = message.content;
  SetParts(out, "user_input_multi_content", message.user_input_multi_content);
  SetParts(out, "assistant_output_multi_content", message.assistant_output_multi_content);
  core::SetOmitEmpty(out, "name", message.name);
  if (!message.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& call : message.tool_calls) calls.push_back(ToolCallToJson(call));
    out["tool_calls"] = std::move(calls);
  }
  core::SetOmitEmpty(out, "tool_call_id", message.tool_call_id);
  core::SetOmitEmpty(out, "tool_name", message.tool_name);
  if (message.response_meta) out["response_meta"] = ResponseMetaToJson(*message.response_meta);
  core::SetOmitEmpty(out, "reasoning_content", message.reasoning_content);
  return out;
}

Json MessagesToJson(const std::vector<Message>& messages) {
  Json out = Json::array();
  for (const auto& message : messages) out.push_back(MessageToJson(message));
  return out;
}

// JsonFields reads the index into a plain int, which cannot show absence, so presence is found
// separately: "index": 0 sets index to 0, while a missing or null index leaves out.index as it
// was.
core::Status ToolCallFromJson(const Json& value, ToolCall& out) {
  std::optional<FunctionCall> function;
  int index = 0;
  // The is_object test comes first so that the key is looked up only in an object.
  const bool has_index = value.is_object() && value.contains("index") && !value["index"].is_null();
  auto status = core::JsonFields(value, "ToolCall")
                    .Int("index", index)
                    .Text("id", out.id)
                    .Text("type", out.type)
                    .Record("function", function, FunctionFromJson)
                    .Done();
  if (!status) return status;
  // Index and function are assigned only after the whole record was read, so a failure leaves
  // these two members unchanged.
  if (has_index) out.index = index;
  if (function) out.function = std::move(*function);
  return core::Ok();
}

// Fields are read straight into out, so pass a fresh Message and drop it on failure, as
// MessagesFromJson does for each element.
core::Status MessageFromJson(const Json& value, Message& out) {
  return core::JsonFields(value, "Message")
      .Text("role", out.role)
      .Text("content", out.content)
      .Records("user_input_multi_content", out.user_input_multi_content, PartFromJson)
      .Records("assistant_output_multi_content", out.assistant_output_multi_content, PartFromJson)
      .Text("name", out.name)
      .Records("tool_calls", out.tool_calls, ToolCallFromJson)
      .Text("tool_call_id", out.tool_call_id)
      .Text("tool_name", out.tool_name)
      .Record("response_meta", out.response_meta, ResponseMetaFromJson)
      .Text("reasoning_content", out.reasoning_content)
      .Done();
}

core::Status MessagesFromJson(const Json& value, std::vector<Message>& out) {
  // A null counts as an empty list and clears out; any other value that is not an array fails with
  // its type named in the error.
  if (value.is_null()) {
    out.clear();
    return core::Ok();
  }
  if (!value.is_array()) return core::Fail(fmt::format("消息列表必须是 JSON 数组，实际是 {}", value.type_name()));
  // Elements are gathered in a local list and moved to out at the end: if the third of five fails,
  // out still holds what it held before.
  std::vector<Message> list;
  list.reserve(value.size());
  for (const auto& item : value) {
    Message message;
    if (auto status = MessageFromJson(item, message); !status) return status;
    list.push_back(std::move(message));
  }
  out = std::move(list);
  return core::Ok();
}

std::string MarshalMessage(const Message& message) { return core::Marshal(MessageToJson(message)); }

// Uses the same reader as the elements of a message list, so a message on its own and one in a
// list follow the same rules.
core::Result<Message> UnmarshalMessage(std::string_view text) {
  return core::DecodeJsonText<Message>(text, MessageFromJson);
}

}  // namespace talveron::agent::kernel
