// The web host's log: one line per message on standard error, each led by
// the local date and time ("2026/05/09 14:03:07 ").
#pragma once

#include <functional>
#include <string_view>

#include "pkg/core/clock.h"

namespace talveron::webhost {

class LineLog {
 public:
  // Receives each whole line, ending in a line break.
  using Sink = std::function<void(std::string_view line)>;

  LineLog(const core::Clock& clock, Sink sink) : clock_(clock), sink_(std::move(sink)) {}
  // Writes to standard error with one write per line.
  static LineLog Stderr(const core::Clock& clock);

  // Writes message as one line; safe from several threads.
  void Print(std::string_view message) const;
  // The clock of the lines, also that of the host's Date fields.
  const core::Clock& Clock() const { return clock_; }

 private:
  const core::Clock& clock_;
  Sink sink_;
};

}  // namespace talveron::webhost
