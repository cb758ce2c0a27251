// The run use cases the HTTP routes and the gateways share: reading a
// project's runs and their stored events, and cancelling one run through
// the agent runtime.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/run_control.h"
#include "internal/app/run_records.h"
#include "internal/store/events.h"
#include "internal/store/runs.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::app {

using RunFilter = store::RunFilter;
using RunSessionPage = store::RunSessionPage;
using StoredEvent = store::Event;

// Whether status is one of the run statuses.
inline bool IsRunStatus(std::string_view status) { return store::IsRunStatus(status); }

class Runs {
 public:
  // The store areas must outlive the service.
  Runs(store::Runs& rows, store::Events& events) : rows_(rows), events_(events) {}

  core::Result<RunSession> Get(const std::string& run_id) { return rows_.GetRunSession(run_id); }
  core::Result<RunSessionPage> List(const RunFilter& filter, int64_t limit, int64_t offset) {
    return rows_.ListRunSessions(filter, limit, offset);
  }
  // The run's stored events after the sequence after, at most limit.
  core::Result<std::vector<StoredEvent>> EventsAfter(const std::string& project_id, const std::string& run_id,
                                                     int64_t after, int64_t limit) {
    return events_.ListRunEventsAfter(project_id, run_id, after, limit);
  }

 private:
  store::Runs& rows_;
  store::Events& events_;
};

}  // namespace talveron::app
