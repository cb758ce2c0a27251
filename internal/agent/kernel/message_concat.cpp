/*
 * Folds fragments one after another into a single message. Fields that can have just one value go
 * through Agree, texts and parts are appended, and tool calls are matched by their index. The
 * first disagreement ends the work, and the caller gets the error without the partly built
 * message. The stream form collects all fragments before it joins them.
 */
#include "internal/agent/kernel/message_concat.h"

#include <fmt/format.h>
#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include "pkg/core/text.h"

namespace talveron::agent::kernel {
namespace {

constexpr std::string_view kConcatFailed = "合并消息片段失败";

// Takes value into field when field is empty; two different non-empty
// values fail.
core::Status Agree(std::string& field, const std::string& value, std::string_view what) {
  // An empty or repeated value changes nothing: the roles "assistant", "", "assistant" agree,
  // while "assistant" followed by "user" fails with both values quoted.
  if (value.empty() || field == value) return core::Ok();
  if (field.empty()) {
    field = value;
    return core::Ok();
  }
  return core::Fail(
      fmt::format("{}: {} 不一致（{} 与 {}）", kConcatFailed, what, core::Quote(field), core::Quote(value)));
}

// The fragment must carry an index, which the caller has checked. Argument texts are joined as raw
// text, since a single piece need not be valid JSON: {"a": and 1} become {"a":1}.
core::Status MergeToolCall(ToolCall& into, const ToolCall& fragment) {
  const std::string which = fmt::format("第 {} 号工具调用", *fragment.index);
  if (auto s = Agree(into.id, fragment.id, which + "的 id"); !s) return s;
  if (auto s = Agree(into.type, fragment.type, which + "的 type"); !s) return s;
  if (auto s = Agree(into.function.name, fragment.function.name, which + "的函数名"); !s) return s;
  into.function.arguments += fragment.function.arguments;
  return core::Ok();
}

void MergeUsage(std::optional<TokenUsage>& into, const TokenUsage& usage) {
  if (!into) {
    into = usage;
    return;
  }
  // Counts are running totals, so adding them would count tokens twice: 10/0/10 followed by
  // 10/5/15 gives 10/5/15, not 20/5/25.
  into->prompt_tokens = std::max(into->prompt_tokens, usage.prompt_tokens);
  into->completion_tokens = std::max(into->completion_tokens, usage.completion_tokens);
  into->total_tokens = std::max(into->total_tokens, usage.total_tokens);
}

}  // namespace

core::Result<Message> ConcatMessages(const std::vector<Message>& fragments) {
  if (fragments.empty()) return core::Fail(fmt::format("{}: 没有任何片段", kConcatFailed));
  Message out;
  // The index of a call can differ from its position, because calls without index take up places
  // too: after one of those, the call with index 0 sits at position 1.
  std::map<int, std::size_t> call_at_index;  // index -> position in out.tool_calls
  for (const auto& fragment : fragments) {
    if (auto s = Agree(out.role, fragment.role, "片段的 role"); !s) return core::Fail(s.error());
    if (auto s = Agree(out.name, fragment.name, "片段的 name"); !s) return core::Fail(s.error());
    if (auto s = Agree(out.tool_call_id, fragment.tool_call_id, "片段的 tool_call_id"); !s)
      return core::Fail(s.error());
    if (auto s = Agree(out.tool_name, fragment.tool_name, "片段的 tool_name"); !s) return core::Fail(s.error());
    out.content += fragment.content;
    out.reasoning_content += fragment.reasoning_content;
    out.user_input_multi_content.insert(out.user_input_multi_content.end(), fragment.user_input_multi_content.begin(),
                                        fragment.user_input_multi_content.end());
    out.assistant_output_multi_content.insert(out.assistant_output_multi_content.end(),
                                              fragment.assistant_output_multi_content.begin(),
                                              fragment.assistant_output_multi_content.end());
    for (const auto& call : fragment.tool_calls) {
      if (!call.index) {
        out.tool_calls.push_back(call);
        continue;
      }
      // The size before the push_back is the place the new call will take. For an index already
      // seen, try_emplace keeps the stored position.
      auto [it, fresh] = call_at_index.try_emplace(*call.index, out.tool_calls.size());
      if (fresh) {
        out.tool_calls.push_back(call);
        continue;
      }
      if (auto s = MergeToolCall(out.tool_calls[it->second], call); !s) return core::Fail(s.error());
    }
    if (fragment.response_meta) {
      // Metadata that is present but has neither reason nor usage still makes the result carry
      // metadata.
      if (!out.response_meta) out.response_meta.emplace();
      if (!fragment.response_meta->finish_reason.empty()) {
        out.response_meta->finish_reason = fragment.response_meta->finish_reason;
      }
      if (fragment.response_meta->usage) MergeUsage(out.response_meta->usage, *fragment.response_meta->usage);
    }
  }
  return out;
}

core::Result<Message> ConcatMessageStream(StreamReader<Message>& stream) {
  auto fragments = ReadAll(stream);
  if (!fragments) return core::Fail(fragments.error());
  return ConcatMessages(*fragments);
}

}  // namespace talveron::agent::kernel
