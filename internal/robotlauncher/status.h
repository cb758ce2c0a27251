// What the status and stop commands do with an instance directory: show its
// state as it should be seen, and ask its supervisor to stop safely.
#pragma once

#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/robotinstance/state.h"

namespace talveron::robotlauncher {

// The shown error of a supervised state whose supervisor is gone.
inline constexpr std::string_view kSupervisorGone = "supervisor 进程已退出，状态尚未完成收口";
// Stop's error when no supervisor can confirm the stop.
inline constexpr std::string_view kSupervisorOffline =
    "实例 supervisor 不在线，无法确认安全停止；请检查 status 和设备状态";

// Whether supervisor_pid still names the process that wrote the state: it
// runs and, when the state records an identity, has that identity (so a
// recycled process id does not count).
bool SupervisorAlive(const robotinstance::State& state);

// The state of the instance as it should be shown: a "starting", "running"
// or "stopping" state whose supervisor is gone shows as "failed" with
// kSupervisorGone. The file is never changed.
core::Result<robotinstance::State> InspectStatus(std::string_view instance_directory);

// Asks the instance's supervisor to stop and waits, reading the state file
// every 100 ms, until it records a final status: "stopped" is success,
// "failed" and "interrupted" fail "实例停止失败: <the state's error>". A
// "rendered" or "stopped" instance needs nothing. Without a live supervisor
// it fails with kSupervisorOffline. When ctx ends first its error is
// returned; the supervisor goes on stopping. Never writes the state file.
core::Status Stop(const core::Context& ctx, std::string_view instance_directory);

}  // namespace talveron::robotlauncher
