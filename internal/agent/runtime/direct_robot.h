// How conversation runs finish and stop the robot executions they started
// outside any workflow task; the robot service implements it.
#pragma once

#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::agent::runtime {

class DirectRobotLifecycle {
 public:
  virtual ~DirectRobotLifecycle() = default;
  virtual core::Status FinishDirectRun(const core::Context& ctx, const std::string& run_id) = 0;
  virtual core::Status StopDirectRun(const core::Context& ctx, const std::string& run_id) = 0;
};

}  // namespace talveron::agent::runtime
