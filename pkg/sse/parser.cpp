/*
 * Cuts a byte stream into lines and folds the lines into events. Feed keeps the unfinished tail of
 * a call in line_ and hands finished lines to Line, which gathers fields until a blank line
 * releases the event to the handler. Because this state lives in the parser, one parser must serve
 * one stream and get its bytes in order.
 */
#include "pkg/sse/parser.h"

#include <fmt/format.h>

namespace talveron::sse {

const core::Error ErrLineTooLong = core::Error::New("事件流的一行过长");
const core::Error ErrEventTooLong = core::Error::New("事件流的一个事件过长");

core::Status Parser::Feed(std::string_view bytes, const Handler& on_event) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c != '\r' && c != '\n') {
      after_cr_ = false;
      continue;
    }
    // After a CR, start has moved past it, so an LF at i == start with nothing held is its second
    // half, even when the two bytes come in separate calls. Without this, CR LF would count as an
    // extra blank line and end the event early.
    if (c == '\n' && after_cr_ && i == start && line_.empty()) {
      // The LF of a CR LF whose CR already ended the line.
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
  if (line_.size() > max_bytes_) {
    line_.clear();
    return core::Fail(core::Error::WrapText(fmt::format("事件流的一行超过 {} 字节", max_bytes_), ErrLineTooLong));
  }
  return core::Ok();
}

core::Status Parser::Line(std::string_view line, const Handler& on_event) {
  if (line.empty()) {
    if (!has_data_) {
      event_.clear();
      return core::Ok();
    }
    // The identifier is copied, not moved, since it carries over to later events.
    Event ev{std::move(event_), std::move(data_), id_};
    event_.clear();
    data_.clear();
    has_data_ = false;
    return on_event(ev);
  }
  if (line.front() == ':') return core::Ok();  // a comment: keep-alive
  std::string_view field = line;
  std::string_view value;
  if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // The flag decides rather than data_.empty(), so an empty "data:" line followed by "data: x"
    // gives "\nx".
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
    if (data_.size() > max_bytes_) {
      data_.clear();
      has_data_ = false;
      return core::Fail(
          core::Error::WrapText(fmt::format("事件流的一个事件超过 {} 字节", max_bytes_), ErrEventTooLong));
    }
  } else if (field == "event") {
    event_ = value;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) id_ = value;
  }
  // "retry" and unknown fields are ignored.
  return core::Ok();
}

}  // namespace talveron::sse
