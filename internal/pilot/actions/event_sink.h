// Where the skill runtime sends the log lines and events of its skill
// executions: the server link's sink in the permanent mode, the event file
// of a local skill run, or NopEventSink when there is neither.
#pragma once

#include <string_view>

#include "internal/pilot/records/skill_execution.h"
#include "pkg/core/json_fwd.h"

namespace talveron::pilot::actions {

class RuntimeEventSink {
 public:
  virtual ~RuntimeEventSink() = default;
  // One log line of the execution's skill; fields is a JSON object.
  virtual void Log(const records::SkillExecution& execution, std::string_view level, std::string_view message,
                   const core::Json& fields) = 0;
  // One event of the execution ("action.started", ...); fields is a flat
  // JSON object. A sink swallows its own failures.
  virtual void Report(const records::SkillExecution& execution, std::string_view event_type,
                      const core::Json& fields) = 0;
};

// A sink that drops everything; lives for the whole program.
RuntimeEventSink& NopEventSink();

}  // namespace talveron::pilot::actions
