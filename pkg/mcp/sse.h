// Reading a stream of server-sent events (text/event-stream), as the
// streamable HTTP transport receives its answers: the shared reader of
// pkg/sse with the protocol's default event type and its errors.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/sse/parser.h"

namespace talveron::mcp {

struct SseEvent {
  std::string event;  // "message" unless the stream named another type
  std::string data;   // the data lines joined with "\n"
  std::string id;
};

class SseParser {
 public:
  // Events whose data grows past max_event_bytes are refused.
  explicit SseParser(size_t max_event_bytes) : parser_(max_event_bytes) {}

  // Takes the next bytes of the stream (lines may end with CR LF, LF or CR
  // and may be split anywhere) and calls on_event for each complete event
  // with data. Stops at the first error of on_event and returns it; fails
  // with ErrMalformedMessage when an event or a line is too long.
  core::Status Feed(std::string_view bytes, const std::function<core::Status(const SseEvent&)>& on_event);

 private:
  sse::Parser parser_;
};

}  // namespace talveron::mcp
