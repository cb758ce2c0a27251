/*
 * Turns kernel messages and options into a Messages API request and decodes the event stream that
 * comes back into message fragments. Stream builds the body, adds the headers and passes the
 * request on with a new decoder; Generate makes no request of its own but joins the fragments of
 * Stream. The decoder carries state from event to event: which content block is which tool call,
 * the latest token counts, and whether a stop reason or the final event was seen. It therefore
 * serves one stream only.
 */
#include "internal/agent/model/claude_model.h"

#include <fmt/format.h>

#include <deque>
#include <map>

#include "internal/agent/kernel/message_concat.h"
#include "internal/agent/model/model_stream.h"
#include "internal/agent/model/request_common.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::model {

namespace {

core::Json ImageBlock(const kernel::ImagePart& image) {
  // A URL wins when both forms are present; the inline data is used only without one.
  if (!image.url.empty()) return {{"type", "image"}, {"source", {{"type", "url"}, {"url", image.url}}}};
  return {{"type", "image"},
          {"source", {{"type", "base64"}, {"media_type", image.mime_type}, {"data", image.base64_data}}}};
}

// Trimming decides only whether the block is sent; the text itself goes out with its whitespace
// intact.
void AddText(core::Json& blocks, const std::string& text) {
  // The API refuses empty text blocks.
  if (!core::TrimSpace(text).empty()) blocks.push_back({{"type", "text"}, {"text", text}});
}

// The content blocks of one message and the role of the turn they belong to.
std::pair<std::string, core::Json> Blocks(const kernel::Message& m) {
  core::Json blocks = core::Json::array();
  if (m.role == kernel::kRoleTool) {
    blocks.push_back({{"type", "tool_result"}, {"tool_use_id", m.tool_call_id}, {"content", m.content}});
    // The API expects tool results inside a user turn, so the tool role does not survive here.
    return {"user", std::move(blocks)};
  }
  if (m.role == kernel::kRoleAssistant) {
    // Text comes before the tool calls, and both the plain content and the text parts are sent.
    // Reasoning text is left out.
    AddText(blocks, m.content);
    for (const auto& part : m.assistant_output_multi_content) {
      if (part.type == kernel::kPartText) AddText(blocks, part.text);
    }
    for (const auto& call : m.tool_calls) {
      // The API takes the input as a JSON object, while the kernel keeps arguments as JSON text.
      blocks.push_back({{"type", "tool_use"},
                        {"id", call.id},
                        {"name", call.function.name},
                        {"input", ToolArgumentsObject(call.function.arguments)}});
    }
    return {"assistant", std::move(blocks)};
  }
  // When parts are present they replace the plain content, which is then ignored.
  if (!m.user_input_multi_content.empty()) {
    for (const auto& part : m.user_input_multi_content) {
      if (part.type == kernel::kPartImageURL && part.image) {
        blocks.push_back(ImageBlock(*part.image));
      } else {
        // An image part that carries no image also lands here and adds nothing unless it has text.
        AddText(blocks, part.text);
      }
    }
  } else {
    AddText(blocks, m.content);
  }
  return {"user", std::move(blocks)};
}

std::string FinishReason(const std::string& stop_reason) {
  if (stop_reason == "end_turn" || stop_reason == "stop_sequence") return std::string(kernel::kFinishStop);
  if (stop_reason == "max_tokens") return std::string(kernel::kFinishLength);
  if (stop_reason == "tool_use") return std::string(kernel::kFinishToolCalls);
  // A reason with no kernel counterpart is passed on unchanged instead of being hidden behind a
  // general one.
  return stop_reason;
}

// The events of a Messages API stream: message_start, content_block_start,
// content_block_delta, content_block_stop, message_delta, message_stop,
// ping and error.
class ClaudeDecoder final : public StreamDecoder {
 public:
  core::Status Decode(const sse::Event& event, std::deque<kernel::Message>& out) override {
    auto parsed = core::Parse(core::TrimSpace(event.data));
    if (!parsed || !parsed->is_object()) {
      return core::Fail(fmt::format("数据帧不是 JSON 对象: {}", ProviderText(event.data, "", 200)));
    }
    const core::Json& data = *parsed;
    std::string type = TextAt(data, "type");
    // The type inside the data comes first; the event name of the frame is only the fallback.
    if (type.empty()) type = event.event;
    if (type == "error") {
      // Accepts the error nested under "error" as well as one whose fields sit at the top level.
      const core::Json& err = data.contains("error") ? data["error"] : data;
      std::string message = TextAt(err, "message");
      std::string kind = TextAt(err, "type");
      // Kind "overloaded_error" with message "Overloaded" gives "overloaded_error: Overloaded"; a
      // kind without a message stands alone.
      if (!kind.empty()) message = message.empty() ? kind : kind + ": " + message;
      return core::Fail(core::Error::New(message).WithData(ProviderReport{}));
    }
    if (type == "message_start") {
      if (auto message = data.find("message"); message != data.end() && message->is_object()) {
        if (auto usage = message->find("usage"); usage != message->end()) TakeUsage(*usage);
      }
      return core::Ok();
    }
    if (type == "content_block_start") return BlockStart(data, out);
    if (type == "content_block_delta") return BlockDelta(data, out);
    if (type == "content_block_stop") return BlockStop(data, out);
    if (type == "message_delta") {
      if (auto usage = data.find("usage"); usage != data.end()) TakeUsage(*usage);
      kernel::Message fragment = Fragment();
      // Created even when no stop reason is present, because the fragment always carries the
      // usage.
      fragment.response_meta.emplace();
      if (auto delta = data.find("delta"); delta != data.end() && delta->is_object()) {
        std::string stop = TextAt(*delta, "stop_reason");
        if (!stop.empty()) {
          stopped_ = true;
          fragment.response_meta->finish_reason = FinishReason(stop);
        }
      }
      // Joins the prompt count kept since message_start with the newest output count: 10 fresh and
      // 90 cached input tokens with 20 output tokens give 100, 20 and 120.
      fragment.response_meta->usage = kernel::TokenUsage{input_tokens_, output_tokens_, input_tokens_ + output_tokens_};
      out.push_back(std::move(fragment));
      return core::Ok();
    }
    if (type == "message_stop") ended_ = true;
    return core::Ok();  // ping and events of later API versions
  }

  bool Ended() const override { return ended_; }
  // A stop reason is enough for a complete answer, so a stream that breaks off between
  // message_delta and message_stop still counts as whole.
  bool Complete() const override { return ended_ || stopped_; }

 private:
  // What later events need to know about a tool block: its place among the tool calls, and whether
  // any argument text has been passed on.
  struct ToolBlock {
    int ordinal = 0;
    bool has_arguments = false;
  };

  static kernel::Message Fragment() {
    kernel::Message fragment;
    fragment.role = std::string(kernel::kRoleAssistant);
    return fragment;
  }

  // The prompt counts cached input too; later reports replace earlier ones.
  void TakeUsage(const core::Json& usage) {
    if (!usage.is_object()) return;
    // A report without this field leaves the earlier prompt count alone, so a message_delta with
    // output tokens only does not reset it.
    if (usage.contains("input_tokens")) {
      input_tokens_ = IntAt(usage, "input_tokens") + IntAt(usage, "cache_creation_input_tokens") +
                      IntAt(usage, "cache_read_input_tokens");
    }
    if (usage.contains("output_tokens")) output_tokens_ = IntAt(usage, "output_tokens");
  }

  core::Status BlockStart(const core::Json& data, std::deque<kernel::Message>& out) {
    auto block = data.find("content_block");
    if (block == data.end() || !block->is_object()) return core::Fail("content_block_start 缺少 content_block");
    const int64_t index = IntAt(data, "index");
    const std::string type = TextAt(*block, "type");
    kernel::Message fragment = Fragment();
    if (type == "text") {
      fragment.content = TextAt(*block, "text");
    } else if (type == "thinking") {
      fragment.reasoning_content = TextAt(*block, "thinking");
    } else if (type == "tool_use") {
      // Block indexes count text and thinking too, so tool calls get their own numbering: text at
      // block 0 and tools at blocks 1 and 2 become calls 0 and 1.
      ToolBlock tool{next_tool_++, false};
      kernel::ToolCall call;
      call.index = tool.ordinal;
      call.id = TextAt(*block, "id");
      call.type = std::string(kernel::kToolCallTypeFunction);
      call.function.name = TextAt(*block, "name");
      // An empty input object is not passed on. Argument pieces are joined later, and a leading
      // "{}" followed by the streamed pieces would not be valid JSON.
      if (auto input = block->find("input"); input != block->end() && input->is_object() && !input->empty()) {
        call.function.arguments = core::Marshal(*input);
        tool.has_arguments = true;
      }
      tools_[index] = tool;
      fragment.tool_calls.push_back(std::move(call));
      // Sent even without arguments, because the id and name come only with this event; later
      // pieces carry just the call's index.
      out.push_back(std::move(fragment));
      return core::Ok();
    }
    // Text and thinking blocks usually open empty, and other block types set neither field, so
    // such starts yield no fragment.
    if (!fragment.content.empty() || !fragment.reasoning_content.empty()) out.push_back(std::move(fragment));
    return core::Ok();
  }

  core::Status BlockDelta(const core::Json& data, std::deque<kernel::Message>& out) {
    auto delta = data.find("delta");
    if (delta == data.end() || !delta->is_object()) return core::Fail("content_block_delta 缺少 delta");
    const std::string type = TextAt(*delta, "type");
    kernel::Message fragment = Fragment();
    if (type == "text_delta") {
      fragment.content = TextAt(*delta, "text");
    } else if (type == "thinking_delta") {
      fragment.reasoning_content = TextAt(*delta, "thinking");
    } else if (type == "input_json_delta") {
      auto tool = tools_.find(IntAt(data, "index"));
      // Pieces are tied to a call by block index alone, so one for an unknown index has nowhere to
      // go and fails the stream.
      if (tool == tools_.end()) return core::Fail("input_json_delta 不属于任何 tool_use 块");
      kernel::ToolCall call;
      call.index = tool->second.ordinal;
      call.function.arguments = TextAt(*delta, "partial_json");
      // Returns before the flag is set, so a call that receives only empty pieces still gets its
      // "{}" at block stop.
      if (call.function.arguments.empty()) return core::Ok();
      tool->second.has_arguments = true;
      fragment.tool_calls.push_back(std::move(call));
      out.push_back(std::move(fragment));
      return core::Ok();
    }
    // signature and citation deltas carry nothing the kernel keeps.
    if (!fragment.content.empty() || !fragment.reasoning_content.empty()) out.push_back(std::move(fragment));
    return core::Ok();
  }

  core::Status BlockStop(const core::Json& data, std::deque<kernel::Message>& out) {
    auto tool = tools_.find(IntAt(data, "index"));
    // Blocks of other types are not in the map and end here, as do calls whose arguments have
    // already been passed on.
    if (tool == tools_.end() || tool->second.has_arguments) return core::Ok();
    // A tool called without arguments still gets an arguments object.
    kernel::Message fragment = Fragment();
    kernel::ToolCall call;
    call.index = tool->second.ordinal;
    call.function.arguments = "{}";
    fragment.tool_calls.push_back(std::move(call));
    out.push_back(std::move(fragment));
    // Keeps a repeated stop event for the same block from adding a second "{}".
    tool->second.has_arguments = true;
    return core::Ok();
  }

  std::map<int64_t, ToolBlock> tools_;  // content block index -> tool call
  int next_tool_ = 0;
  int64_t input_tokens_ = 0;
  int64_t output_tokens_ = 0;
  bool stopped_ = false;
  bool ended_ = false;
};

}  // namespace

core::Result<std::string> ClaudeRequestBody(const ClaudeConfig& config, const std::vector<kernel::Message>& messages,
                                            const kernel::CallOptions& options) {
  core::Json body = core::Json::object();
  // Values given with the call take precedence over the configured ones, here and for max_tokens
  // and temperature.
  body["model"] = options.model.empty() ? config.model : options.model;
  body["max_tokens"] = options.max_tokens ? static_cast<int64_t>(*options.max_tokens) : config.max_tokens;
  std::string system;
  core::Json turns = core::Json::array();
  for (const auto& m : messages) {
    // The API takes the system prompt as a field outside the turns, so system messages from
    // anywhere in the history are gathered, separated by a blank line.
    if (m.role == kernel::kRoleSystem) {
      if (!system.empty()) system += "\n\n";
      system += m.content;
      continue;
    }
    auto [role, blocks] = Blocks(m);
    // A message with only blank text yields no blocks and must not become a turn with empty
    // content.
    if (blocks.empty()) continue;
    // Neighbours of the same role share one turn: two tool results followed by a user message
    // become a single user turn with three blocks. A skipped message in between does not prevent
    // this.
    if (!turns.empty() && turns.back()["role"] == role) {
      for (auto& block : blocks) turns.back()["content"].push_back(std::move(block));
    } else {
      turns.push_back({{"role", role}, {"content", std::move(blocks)}});
    }
  }
  if (!system.empty()) body["system"] = system;
  body["messages"] = std::move(turns);
  // Set for every request, since Generate reads the event stream as well.
  body["stream"] = true;
  if (options.temperature) {
    body["temperature"] = *options.temperature;
  } else if (config.temperature) {
    body["temperature"] = *config.temperature;
  }
  if (options.top_p) body["top_p"] = *options.top_p;
  if (!options.stop.empty()) body["stop_sequences"] = options.stop;
  if (!options.tools.empty()) {
    core::Json tools = core::Json::array();
    for (const auto& tool : options.tools) {
      auto parameters = ToolParameters(tool);
      // One tool with unusable parameters fails the whole body, so nothing is sent with a tool
      // silently missing.
      if (!parameters) return core::Fail(parameters.error());
      core::Json t = {{"name", tool.name}};
      if (!tool.description.empty()) t["description"] = tool.description;
      t["input_schema"] = *parameters;
      tools.push_back(std::move(t));
    }
    body["tools"] = std::move(tools);
    // Written only along with tools; without any, the choice in the options has no effect.
    switch (options.tool_choice) {
      case kernel::ToolChoice::kAuto:
        body["tool_choice"] = {{"type", "auto"}};
        break;
      case kernel::ToolChoice::kNone:
        body["tool_choice"] = {{"type", "none"}};
        break;
      case kernel::ToolChoice::kRequired:
        // "any" is the API's word for having to call some tool, with the model free to pick which.
        body["tool_choice"] = {{"type", "any"}};
        break;
    }
  }
  return core::Marshal(body);
}

core::Result<std::shared_ptr<ClaudeChatModel>> ClaudeChatModel::New(ClaudeConfig config) {
  // An empty base URL is accepted here because Stream puts the default in its place.
  if (!config.base_url.empty()) {
    if (auto ok = CheckHttpURL(config.base_url); !ok) return core::Fail(ok.error());
  }
  return std::shared_ptr<ClaudeChatModel>(new ClaudeChatModel(std::move(config)));
}

core::Result<kernel::Message> ClaudeChatModel::Generate(const core::Context& ctx,
                                                        const std::vector<kernel::Message>& messages,
                                                        const kernel::CallOptions& options) {
  auto stream = Stream(ctx, messages, options);
  if (!stream) return core::Fail(stream.error());
  // Errors that arise in mid-stream surface here, after Stream itself has succeeded.
  return kernel::ConcatMessageStream(*stream);
}

core::Result<kernel::StreamReader<kernel::Message>> ClaudeChatModel::Stream(
    const core::Context& ctx, const std::vector<kernel::Message>& messages, const kernel::CallOptions& options) {
  auto body = ClaudeRequestBody(config_, messages, options);
  if (!body) return core::Fail(body.error());
  ModelHttpRequest request;
  request.endpoint_name = config_.endpoint_name;
  request.component = "claude";
  request.url = JoinURL(config_.base_url.empty() ? kClaudeDefaultBaseURL : config_.base_url, "/v1/messages");
  request.headers = {"x-api-key: " + config_.api_key, fmt::format("anthropic-version: {}", kAnthropicVersion)};
  request.body = std::move(*body);
  request.secret = config_.api_key;
  // A new decoder for each request starts the tool numbering and token counts at zero.
  return OpenModelStream(ctx, std::move(request), std::make_unique<ClaudeDecoder>());
}

}  // namespace talveron::agent::model
