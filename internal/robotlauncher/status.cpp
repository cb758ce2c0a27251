/*
 * Reads an instance's state file to answer status queries and stop requests, and never writes it.
 * InspectStatus corrects only the copy it returns. Stop checks that the recorded supervisor is
 * alive, signals it, then polls the same file until that supervisor records a final status.
 */
#include "internal/robotlauncher/status.h"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "internal/ports/stop/stop.h"

namespace talveron::robotlauncher {

namespace {
namespace status_detail {

constexpr core::Duration kPollInterval = std::chrono::milliseconds(100);

}  // namespace status_detail
}  // namespace

using robotinstance::State;

bool SupervisorAlive(const State& state) { return ports::stop::Alive(state.supervisor_pid, state.supervisor_identity); }

core::Result<State> InspectStatus(std::string_view instance_directory) {
  auto state = robotinstance::ReadState(instance_directory);
  if (!state) return state;
  // A pid of 0 leaves the status as read: "running" without a pid still shows as "running", while
  // Stop refuses it.
  if (robotinstance::IsSupervisedStatus(state->status) && state->supervisor_pid > 0 && !SupervisorAlive(*state)) {
    state->status = robotinstance::kStatusFailed;
    state->error = kSupervisorGone;
  }
  return state;
}

core::Status Stop(const core::Context& ctx, std::string_view instance_directory) {
  auto state = robotinstance::ReadState(instance_directory);
  if (!state) return core::Fail(state.error());
  if (state->status == robotinstance::kStatusStopped || state->status == robotinstance::kStatusRendered) {
    return core::Ok();
  }
  if (state->supervisor_pid <= 0 || !SupervisorAlive(*state)) return core::Fail(std::string(kSupervisorOffline));
  if (auto s = ports::stop::Request(state->supervisor_pid, state->supervisor_identity); !s) return s;
  while (true) {
    // A failed read does not end the wait: the loop sleeps and reads again. Only ctx bounds it.
    if (auto current = robotinstance::ReadState(instance_directory);
        current && robotinstance::IsFinalStatus(current->status)) {
      if (current->status == robotinstance::kStatusStopped) return core::Ok();
      return core::Fail(fmt::format("实例停止失败: {}", current->error));
    }
    if (!ctx.SleepFor(status_detail::kPollInterval)) {
      auto err = ctx.Err();
      return core::Fail(err ? *err : core::ErrCanceled);
    }
  }
}

}  // namespace talveron::robotlauncher
