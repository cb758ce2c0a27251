// The robot service's one execution observer: every saved change of a
// robot execution goes to a fixed list of observers, in order (the wiring
// puts the map checkpoint observer first, then the workflow service).
//
// Every observer sees every change: a failing one is logged at warn level
// ("Execution 观察者处理失败" with execution_id, event_type and error) and
// the next one is still called, so that a simulation runtime that cannot
// be reached never keeps the workflow from learning that an execution
// ended. The first error is returned once all have run.
#pragma once

#include <string>
#include <vector>

#include "internal/robot/sinks.h"
#include "pkg/log/log.h"

namespace talveron::bootstrap {

class ExecutionObserverChain final : public robot::ExecutionObserver {
 public:
  // Null entries are skipped; the observers must outlive the chain.
  ExecutionObserverChain(std::vector<robot::ExecutionObserver*> observers, log::Logger logger)
      : observers_(std::move(observers)), logger_(std::move(logger)) {}

  core::Status OnRobotExecutionChanged(const core::Context& ctx, const store::RobotExecution& execution,
                                       const std::string& event_type, const core::Json& payload) override;

 private:
  const std::vector<robot::ExecutionObserver*> observers_;
  const log::Logger logger_;
};

}  // namespace talveron::bootstrap
