#include "pkg/mcp/sse.h"

#include <fmt/format.h>

#include "pkg/mcp/errors.h"

namespace talveron::mcp {

core::Status SseParser::Feed(std::string_view bytes, const std::function<core::Status(const SseEvent&)>& on_event) {
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c != '\r' && c != '\n') {
      after_cr_ = false;
      continue;
    }
    if (c == '\n' && after_cr_ && i == start && line_.empty()) {
      // The LF of a CR LF whose CR ended the previous line.
      after_cr_ = false;
      start = i + 1;
      continue;
    }
    after_cr_ = c == '\r';
    line_.append(bytes.substr(start, i - start));
    std::string line = std::move(line_);
    line_.clear();
    start = i + 1;
    if (auto st = Line(line, on_event); !st) return st;
  }
  line_.append(bytes.substr(start));
  if (line_.size() > max_event_bytes_) {
    line_.clear();
    return core::Fail(core::Error::WrapText(
        fmt::format("MCP server 发来的消息不合规: 事件流的一行超过 {} 字节", max_event_bytes_), ErrMalformedMessage));
  }
  return core::Ok();
}

core::Status SseParser::Line(std::string_view line, const std::function<core::Status(const SseEvent&)>& on_event) {
  if (line.empty()) {
    if (!has_data_) {
      event_.clear();
      return core::Ok();
    }
    SseEvent ev;
    ev.event = event_.empty() ? "message" : std::move(event_);
    ev.data = std::move(data_);
    ev.id = id_;
    event_.clear();
    data_.clear();
    has_data_ = false;
    return on_event(ev);
  }
  if (line.front() == ':') return core::Ok();  // a comment (keep-alive)
  std::string_view field = line;
  std::string_view value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
    if (data_.size() > max_event_bytes_) {
      data_.clear();
      has_data_ = false;
      return core::Fail(core::Error::WrapText(
          fmt::format("MCP server 发来的消息不合规: 事件超过 {} 字节", max_event_bytes_), ErrMalformedMessage));
    }
  } else if (field == "event") {
    event_ = value;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) id_ = value;
  }
  // "retry" and unknown fields are ignored.
  return core::Ok();
}

}  // namespace talveron::mcp
