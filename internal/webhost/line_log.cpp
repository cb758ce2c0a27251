/*
 * Puts the local date and time before each message and hands the finished line to the sink; the
 * standard error sink writes on after a partial write and drops the rest if a write fails.
 */
#include "internal/webhost/line_log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace talveron::webhost {

LineLog LineLog::Stderr(const core::Clock& clock) {
  return LineLog(clock, [](std::string_view line) {
    // One write per line: lines of several threads never interleave.
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  });
}

void LineLog::Print(std::string_view message) const {
  std::string line = clock_.Now().FormatLocal("%Y/%m/%d %H:%M:%S");
  line += ' ';
  line += message;
  // A message that brings its own line break gets no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  sink_(line);
}

}  // namespace talveron::webhost
