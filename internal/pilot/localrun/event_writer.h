// The event lines of a local skill run: every event and log line of the
// skill runtime as one JSON object on its own line, keys in byte order, the
// characters <, > and & inside strings written as \u003c, \u003e, \u0026.
//
// An event line has the keys event, execution_id, fields, kind ("event"),
// skill, status and time; a log line execution_id, fields, kind ("log"),
// level, message, skill and time. time is the current UTC time in RFC 3339
// form with up to nine fraction digits; fields is the caller's object (null
// when there is none).
#pragma once

#include <iosfwd>
#include <string_view>

#include "internal/pilot/actions/event_sink.h"
#include "pkg/core/clock.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::pilot::localrun {

class LocalSkillEventWriter final : public actions::RuntimeEventSink {
 public:
  // out: where the lines go; nullptr discards them. out and clock outlive
  // the writer.
  LocalSkillEventWriter(std::ostream* out, const core::Clock& clock) : out_(out), clock_(clock) {}

  void Report(const records::SkillExecution& execution, std::string_view event_type, const core::Json& fields) override
      EXCLUDES(mu_);
  void Log(const records::SkillExecution& execution, std::string_view level, std::string_view message,
           const core::Json& fields) override EXCLUDES(mu_);

 private:
  // Writes one line and flushes it; lines of concurrent callers never mix.
  void WriteLine(const core::Json& line) EXCLUDES(mu_);

  core::Mutex mu_;
  std::ostream* const out_ GUARDED_BY(mu_);
  const core::Clock& clock_;
};

}  // namespace talveron::pilot::localrun
