/*
 * Turns runtime events and log messages into JSON lines on one stream. Report and Log build the
 * object, and WriteLine sorts, writes and flushes it under the mutex.
 */
#include "internal/pilot/localrun/event_writer.h"

#include <ostream>

#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/sorted_json.h"

namespace talveron::pilot::localrun {

// The time is taken before the lock, so lines from concurrent callers may appear slightly out of
// time order.
void LocalSkillEventWriter::Report(const records::SkillExecution& execution, std::string_view event_type,
                                   const core::Json& fields) {
  WriteLine(core::Json{{"time", clock_.Now().FormatRFC3339Nano()},
                       {"kind", "event"},
                       {"event", event_type},
                       {"execution_id", execution.id},
                       {"skill", execution.skill_name},
                       {"status", execution.status},
                       {"fields", fields}});
}

// Unlike an event line, a log line leaves out the execution's status.
void LocalSkillEventWriter::Log(const records::SkillExecution& execution, std::string_view level,
                                std::string_view message, const core::Json& fields) {
  WriteLine(core::Json{{"time", clock_.Now().FormatRFC3339Nano()},
                       {"kind", "log"},
                       {"level", level},
                       {"message", message},
                       {"execution_id", execution.id},
                       {"skill", execution.skill_name},
                       {"fields", fields}});
}

void LocalSkillEventWriter::WriteLine(const core::Json& line) {
  core::MutexLock lock(mu_);
  if (out_ == nullptr) return;
  *out_ << core::Marshal(core::SortKeys(line)) << '\n';
  // Flushed per line, so a reader can follow the run live.
  out_->flush();
}

}  // namespace talveron::pilot::localrun
