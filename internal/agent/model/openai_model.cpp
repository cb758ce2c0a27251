/*
 * Turns kernel messages and call options into a streamed chat completions request, and the
 * server's events back into message fragments. Stream builds the body with OpenAIRequestBody,
 * fills a ModelHttpRequest and hands it to OpenModelStream with a fresh OpenAIDecoder; Generate
 * takes the same path and joins the fragments. The decoder keeps two flags between events, which
 * tell the explicit end marker from an answer that only has its finish reason. A body that cannot
 * be built fails before any stream is opened.
 */
#include "internal/agent/model/openai_model.h"

#include <fmt/format.h>

#include <deque>

#include "internal/agent/kernel/message_concat.h"
#include "internal/agent/model/model_stream.h"
#include "internal/agent/model/request_common.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::model {

namespace {

// A plain URL wins over inline data. Without one the data goes into the URL itself: type image/png
// and data QUJD give "data:image/png;base64,QUJD".
core::Json ImageURL(const kernel::ImagePart& image) {
  core::Json url = core::Json::object();
  url["url"] = !image.url.empty() ? image.url : fmt::format("data:{};base64,{}", image.mime_type, image.base64_data);
  if (!image.detail.empty()) url["detail"] = image.detail;
  return url;
}

core::Json MessageJson(const kernel::Message& m) {
  core::Json out = core::Json::object();
  out["role"] = m.role;
  if (m.role == kernel::kRoleUser && !m.user_input_multi_content.empty()) {
    core::Json parts = core::Json::array();
    for (const auto& part : m.user_input_multi_content) {
      if (part.type == kernel::kPartImageURL && part.image) {
        parts.push_back({{"type", "image_url"}, {"image_url", ImageURL(*part.image)}});
      } else {
        // A part marked as an image but holding none also lands here and is sent as its text.
        parts.push_back({{"type", "text"}, {"text", part.text}});
      }
    }
    out["content"] = std::move(parts);
  } else if (m.role == kernel::kRoleAssistant && m.content.empty() && !m.tool_calls.empty()) {
    out["content"] = nullptr;
  } else {
    out["content"] = m.content;
  }
  // A tool message is tied to its call by tool_call_id below, so its name is not sent.
  if (!m.name.empty() && m.role != kernel::kRoleTool) out["name"] = m.name;
  if (m.role == kernel::kRoleAssistant && !m.tool_calls.empty()) {
    core::Json calls = core::Json::array();
    for (const auto& call : m.tool_calls) {
      // The arguments go out as they are held, without being parsed here. A call without a type
      // gets the function type.
      calls.push_back({{"id", call.id},
                       {"type", call.type.empty() ? std::string(kernel::kToolCallTypeFunction) : call.type},
                       {"function", {{"name", call.function.name}, {"arguments", call.function.arguments}}}});
    }
    out["tool_calls"] = std::move(calls);
  }
  if (m.role == kernel::kRoleTool) out["tool_call_id"] = m.tool_call_id;
  return out;
}

// The chunks of a chat completions stream ("data: {…}" lines ending with
// "data: [DONE]").
class OpenAIDecoder final : public StreamDecoder {
 public:
  // Turns one event into at most one fragment. A frame that is not a JSON object, or that reports
  // an error, fails; a frame with nothing to carry succeeds and leaves out as it was.
  core::Status Decode(const sse::Event& event, std::deque<kernel::Message>& out) override {
    std::string_view data = core::TrimSpace(event.data);
    if (data == "[DONE]") {
      done_ = true;
      return core::Ok();
    }
    auto parsed = core::Parse(data);
    if (!parsed || !parsed->is_object()) {
      return core::Fail(fmt::format("数据帧不是 JSON 对象: {}", ProviderText(data, "", 200)));
    }
    const core::Json& chunk = *parsed;
    // Looked at before the choices, so a frame holding both an error and an answer fails. A null
    // error counts as none. The message is the error's own text, else its "message", else the
    // whole value as JSON, so {"code":5} is reported in that form.
    if (auto err = chunk.find("error"); err != chunk.end() && !err->is_null()) {
      std::string message = err->is_string() ? err->get<std::string>() : TextAt(*err, "message");
      if (message.empty()) message = core::Marshal(*err);
      return core::Fail(core::Error::New(message).WithData(ProviderReport{}));
    }
    kernel::Message fragment;
    fragment.role = std::string(kernel::kRoleAssistant);
    bool carries = false;
    if (auto choices = chunk.find("choices"); choices != chunk.end() && choices->is_array()) {
      for (const auto& choice : *choices) {
        if (!choice.is_object()) return core::Fail("choices 的元素不是 JSON 对象");
        if (IntAt(choice, "index") != 0) continue;  // only the first choice is asked for
        if (auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
          if (auto s = DecodeDelta(*delta, fragment); !s) return s;
        }
        std::string finish = TextAt(choice, "finish_reason");
        if (!finish.empty()) {
          finished_ = true;
          // Created on demand here and for the usage below, so a frame with both a finish reason
          // and a usage fills one response_meta and neither wipes out the other.
          if (!fragment.response_meta) fragment.response_meta.emplace();
          fragment.response_meta->finish_reason = finish;
        }
      }
    }
    // Read outside the loop over the choices because the usage chunk comes with an empty choices
    // list. A total of 0 is replaced by the sum, so 12 prompt and 5 completion tokens give 17.
    if (auto usage = chunk.find("usage"); usage != chunk.end() && usage->is_object()) {
      if (!fragment.response_meta) fragment.response_meta.emplace();
      kernel::TokenUsage u;
      u.prompt_tokens = IntAt(*usage, "prompt_tokens");
      u.completion_tokens = IntAt(*usage, "completion_tokens");
      u.total_tokens = IntAt(*usage, "total_tokens");
      if (u.total_tokens == 0) u.total_tokens = u.prompt_tokens + u.completion_tokens;
      fragment.response_meta->usage = u;
    }
    // A chunk that only announces the role leaves all of these empty and is dropped. A lone finish
    // reason or usage still goes out, because it has set response_meta.
    carries = !fragment.content.empty() || !fragment.reasoning_content.empty() || !fragment.tool_calls.empty() ||
              fragment.response_meta.has_value();
    if (carries) out.push_back(std::move(fragment));
    return core::Ok();
  }

  // Stays false after a finish reason, since the usage chunk asked for by include_usage comes
  // after it.
  bool Ended() const override { return done_; }
  // Some servers end the body without "[DONE]" once the answer finished.
  bool Complete() const override { return done_ || finished_; }

 private:
  static core::Status DecodeDelta(const core::Json& delta, kernel::Message& fragment) {
    fragment.content = TextAt(delta, "content");
    fragment.reasoning_content = TextAt(delta, "reasoning_content");
    // Read only when "reasoning_content" gave nothing, so a server that sends both names does not
    // have its reasoning doubled.
    if (fragment.reasoning_content.empty()) fragment.reasoning_content = TextAt(delta, "reasoning");
    auto calls = delta.find("tool_calls");
    if (calls == delta.end() || calls->is_null()) return core::Ok();
    if (!calls->is_array()) return core::Fail("delta.tool_calls 不是列表");
    int position = 0;
    for (const auto& call : *calls) {
      if (!call.is_object()) return core::Fail("delta.tool_calls 的元素不是 JSON 对象");
      kernel::ToolCall tc;
      auto index = call.find("index");
      // The pieces of one call are spread over several chunks and belong together by their index.
      // Where a server sends no integer index, the place in this list stands in: the second
      // element gets 1.
      tc.index = index != call.end() && index->is_number_integer() ? index->get<int>() : position;
      tc.id = TextAt(call, "id");
      tc.type = TextAt(call, "type");
      if (auto fn = call.find("function"); fn != call.end() && fn->is_object()) {
        tc.function.name = TextAt(*fn, "name");
        tc.function.arguments = TextAt(*fn, "arguments");
      }
      fragment.tool_calls.push_back(std::move(tc));
      ++position;
    }
    return core::Ok();
  }

  // Both flags are only set and never cleared, so a decoder serves a single stream.
  bool done_ = false;
  bool finished_ = false;
};

}  // namespace

// The call's model, max_tokens and temperature win over the configured ones: 100 from the call and
// 4096 from the config send 100. top_p and stop come only from the call, reasoning_effort only
// from the config. Settings given nowhere are left out of the body, which leaves them to the
// server.
core::Result<std::string> OpenAIRequestBody(const OpenAIConfig& config, const std::vector<kernel::Message>& messages,
                                            const kernel::CallOptions& options) {
  core::Json body = core::Json::object();
  body["model"] = options.model.empty() ? config.model : options.model;
  core::Json list = core::Json::array();
  for (const auto& m : messages) list.push_back(MessageJson(m));
  body["messages"] = std::move(list);
  body["stream"] = true;
  // Without this a streamed answer carries no token usage, and the decoder would have none to pass
  // on.
  body["stream_options"] = {{"include_usage", true}};
  if (options.max_tokens) {
    body["max_tokens"] = *options.max_tokens;
  } else if (config.max_tokens) {
    body["max_tokens"] = *config.max_tokens;
  }
  if (options.temperature) {
    body["temperature"] = *options.temperature;
  } else if (config.temperature) {
    body["temperature"] = *config.temperature;
  }
  if (options.top_p) body["top_p"] = *options.top_p;
  if (!options.stop.empty()) body["stop"] = options.stop;
  if (config.reasoning_effort) body["reasoning_effort"] = *config.reasoning_effort;
  // tool_choice is written only together with tools, so a call without tools sends neither key,
  // whatever its tool_choice says.
  if (!options.tools.empty()) {
    core::Json tools = core::Json::array();
    for (const auto& tool : options.tools) {
      auto parameters = ToolParameters(tool);
      // One tool with unusable parameters fails the whole request; it is not silently dropped from
      // the list.
      if (!parameters) return core::Fail(parameters.error());
      tools.push_back(
          {{"type", "function"},
           {"function", {{"name", tool.name}, {"description", tool.description}, {"parameters", *parameters}}}});
    }
    body["tools"] = std::move(tools);
    switch (options.tool_choice) {
      case kernel::ToolChoice::kAuto:
        body["tool_choice"] = "auto";
        break;
      case kernel::ToolChoice::kNone:
        body["tool_choice"] = "none";
        break;
      case kernel::ToolChoice::kRequired:
        body["tool_choice"] = "required";
        break;
    }
  }
  return core::Marshal(body);
}

core::Result<std::shared_ptr<OpenAIChatModel>> OpenAIChatModel::New(OpenAIConfig config) {
  if (auto ok = CheckHttpURL(config.base_url); !ok) return core::Fail(ok.error());
  // The constructor is private, so std::make_shared could not reach it. This is the only place
  // that calls it, after the URL check.
  return std::shared_ptr<OpenAIChatModel>(new OpenAIChatModel(std::move(config)));
}

// The request body always asks for a stream, so there is no separate path for a whole answer, and
// a failure to open the stream is returned as it came.
core::Result<kernel::Message> OpenAIChatModel::Generate(const core::Context& ctx,
                                                        const std::vector<kernel::Message>& messages,
                                                        const kernel::CallOptions& options) {
  auto stream = Stream(ctx, messages, options);
  if (!stream) return core::Fail(stream.error());
  return kernel::ConcatMessageStream(*stream);
}

core::Result<kernel::StreamReader<kernel::Message>> OpenAIChatModel::Stream(
    const core::Context& ctx, const std::vector<kernel::Message>& messages, const kernel::CallOptions& options) {
  auto body = OpenAIRequestBody(config_, messages, options);
  if (!body) return core::Fail(body.error());
  ModelHttpRequest request;
  request.endpoint_name = config_.endpoint_name;
  request.component = "openai";
  request.url = JoinURL(config_.base_url, "/chat/completions");
  request.headers = {"Authorization: Bearer " + config_.api_key};
  request.body = std::move(*body);
  request.timeout = config_.timeout;
  request.secret = config_.api_key;
  return OpenModelStream(ctx, std::move(request), std::make_unique<OpenAIDecoder>());
}

}  // namespace talveron::agent::model
