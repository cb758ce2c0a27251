// Incremental reading of a server-sent event stream (text/event-stream), as
// the model providers send their streamed answers.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::agent::model {

struct SseEvent {
  std::string event;  // the event type; empty when the stream named none
  std::string data;   // the data lines joined with "\n"
};

class SseParser {
 public:
  using Handler = std::function<core::Status(const SseEvent&)>;

  // Events or lines longer than max_bytes are refused.
  explicit SseParser(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Takes the next bytes of the stream, split anywhere (lines end with CR
  // LF, LF or CR), and calls on_event for every complete event that has
  // data. The first error of on_event stops the reading and is returned.
  core::Status Feed(std::string_view bytes, const Handler& on_event);

  // True when bytes of an unfinished line or event are held.
  bool Pending() const { return !line_.empty() || has_data_; }

 private:
  core::Status Line(std::string_view line, const Handler& on_event);

  const std::size_t max_bytes_;
  std::string line_;
  bool after_cr_ = false;  // the last byte was a CR that ended a line
  std::string event_;
  std::string data_;
  bool has_data_ = false;
};

}  // namespace talveron::agent::model
