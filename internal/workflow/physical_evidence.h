// What a robot execution's event log tells about physical actions.
//
// Action events have a type beginning with "action." and an "action_id";
// "action.started" also says whether the action is a physical one
// ("physical") and whether such an action really started
// ("physical_started"). The whole log is read, page by page.
#pragma once

#include <string>

#include "pkg/core/error.h"

namespace talveron::store {
class RobotExecutions;
}

namespace talveron::workflow {

class PhysicalActionEvidence {
 public:
  // Events read per page: the store's greatest page.
  static constexpr int kPageSize = 1000;

  // executions must outlive this.
  explicit PhysicalActionEvidence(store::RobotExecutions& executions) : executions_(executions) {}

  // Whether an "action.started" event has "physical_started": true.
  core::Result<bool> StartedPhysicalAction(const std::string& execution_id) const;
  // The strict test where a stop must be proven safe: yes for an action
  // event without an action identifier, an "action.started" without both
  // booleans or with either true, and an action never shown to have
  // started as a non-physical one; no without action events.
  core::Result<bool> MayHavePhysicalAction(const std::string& execution_id) const;

 private:
  store::RobotExecutions& executions_;
};

}  // namespace talveron::workflow
