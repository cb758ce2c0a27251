// Incremental reading of a stream of server-sent events
// (text/event-stream), as HTTP servers send streamed answers.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::sse {

struct Event {
  std::string event;  // the event type; empty when the stream named none
  std::string data;   // the data lines joined with "\n"
  std::string id;     // the last event identifier the stream set, kept across events
};

// Wrapped by the error of a line that grows past the bound.
extern const core::Error ErrLineTooLong;
// Wrapped by the error of an event whose data grows past the bound.
extern const core::Error ErrEventTooLong;

class Parser {
 public:
  using Handler = std::function<core::Status(const Event&)>;

  // Lines and events longer than max_bytes are refused.
  explicit Parser(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Takes the next bytes of the stream, split anywhere (lines end with CR
  // LF, LF or CR), and calls on_event for every complete event that has
  // data. The first error of on_event stops the reading and is returned as
  // it is; a line or an event too long fails with "事件流的一行超过 N 字节"
  // (ErrLineTooLong) or "事件流的一个事件超过 N 字节" (ErrEventTooLong).
  core::Status Feed(std::string_view bytes, const Handler& on_event);

  // True when bytes of an unfinished line or event are held.
  bool Pending() const { return !line_.empty() || has_data_; }

  std::size_t MaxBytes() const { return max_bytes_; }

 private:
  core::Status Line(std::string_view line, const Handler& on_event);

  const std::size_t max_bytes_;
  std::string line_;
  bool after_cr_ = false;  // the last byte was a CR that ended a line
  std::string event_;
  std::string data_;
  std::string id_;
  bool has_data_ = false;
};

}  // namespace talveron::sse
