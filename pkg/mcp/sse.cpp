/*
 * Adapts the shared event parser: each of its events becomes an SseEvent, typed "message" when the
 * stream names no type, and its size errors become ErrMalformedMessage.
 */
#include "pkg/mcp/sse.h"

#include <fmt/format.h>

#include <optional>

#include "pkg/mcp/errors.h"

namespace talveron::mcp {

core::Status SseParser::Feed(std::string_view bytes, const std::function<core::Status(const SseEvent&)>& on_event) {
  std::optional<core::Error> refused;  // the handler's own error, passed on as it is
  auto st = parser_.Feed(bytes, [&](const sse::Event& ev) -> core::Status {
    SseEvent out{ev.event.empty() ? "message" : ev.event, ev.data, ev.id};
    auto handled = on_event(out);
    if (!handled) refused = handled.error();
    return handled;
  });
  // A handler's error leaves here untouched, even if it would match one of the size errors below.
  if (st || refused) return st;
  const std::size_t max = parser_.MaxBytes();
  if (core::Is(st.error(), sse::ErrLineTooLong)) {
    // Wraps both errors, so callers can test for the general kind or the exact cause.
    return core::Fail(core::Error::WrapText(fmt::format("MCP server 发来的消息不合规: 事件流的一行超过 {} 字节", max),
                                            {ErrMalformedMessage, st.error()}));
  }
  if (core::Is(st.error(), sse::ErrEventTooLong)) {
    return core::Fail(core::Error::WrapText(fmt::format("MCP server 发来的消息不合规: 事件超过 {} 字节", max),
                                            {ErrMalformedMessage, st.error()}));
  }
  return st;
}

}  // namespace talveron::mcp
