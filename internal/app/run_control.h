// What the agent runtime offers over the runs it executes in this process:
// whether a conversation has one going, cancelling one, and forgetting a
// conversation that is archived. Implemented by the agent runtime; the
// gateways and the application services call it.
#pragma once

#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::app {

class RunControl {
 public:
  virtual ~RunControl() = default;
  // True while a run of the conversation executes in this process.
  virtual bool HasActiveRun(const std::string& session_id) const = 0;
  // Cancels the conversation's running answer (nothing when none runs).
  virtual core::Status CancelRun(const core::Context& ctx, const std::string& user_id,
                                 const std::string& session_id) = 0;
  // Cancels one run of the user's project that executes in this process;
  // returns without waiting for the run to end.
  virtual core::Status CancelRunByID(const core::Context& ctx, const std::string& user_id,
                                     const std::string& project_id, const std::string& run_id) = 0;
  // Forgets a conversation that is being archived: cancels its run and its
  // open questions and waits for the run to end (or ctx to end).
  virtual core::Status EvictSession(const core::Context& ctx, const std::string& session_id) = 0;
};

}  // namespace talveron::app
