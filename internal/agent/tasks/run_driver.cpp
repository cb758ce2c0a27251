#include "internal/agent/tasks/run_driver.h"

#include "internal/agent/tasks/task_context.h"
#include "internal/store/errors.h"

namespace talveron::agent::tasks {

struct RunDriver::State {
  runtime::Service& runtime;
  store::Store& store;
  TaskContext& context;
  const core::Clock& clock;
  log::Logger logger;
};

std::string_view MapRunEventType(std::string_view status) {
  if (status == "completed") return "run.completed";
  if (status == "cancelled") return "run.cancelled";
  return "run.failed";
}

RunDriver::RunDriver(runtime::Service& runtime, store::Store& store, TaskContext& context, const core::Clock& clock,
                     log::Logger logger)
    : state_(std::make_unique<State>(State{runtime, store, context, clock, std::move(logger)})) {}

RunDriver::~RunDriver() = default;

core::Result<std::string> RunDriver::RunTaskAgent(const core::Context&, const TaskAgentRun&) {
  return std::unexpected(store::ErrInvalidState);
}

core::Result<store::RunSession> RunDriver::PreparePurposeRun(const store::RunSession&, const runtime::SessionRuntime&) {
  return std::unexpected(store::ErrInvalidState);
}

core::Result<PurposeRegistration> RunDriver::RegisterPurposeRun(const core::Context&, const store::RunSession&,
                                                                std::shared_ptr<const runtime::SessionRuntime>) {
  return std::unexpected(store::ErrInvalidState);
}

core::Result<PurposeOutcome> RunDriver::ConsumePurposeRun(const core::Context&, const runtime::SessionRuntime&,
                                                          store::RunSession&, std::vector<kernel::Message>) {
  return std::unexpected(store::ErrInvalidState);
}

}  // namespace talveron::agent::tasks
