// The instance supervisor ("run"): claims a rendered instance directory,
// brings up the robot's ability framework (when the instance manages it)
// and its abilities, starts talveron-pilot, records every step in
// run/state.json, and waits. Asked to stop, or when a child ends on its
// own, it stops safely: the pilot is asked to stop through its stop event
// and must leave a stop report proving the robot held; only then are the
// abilities stopped (the last first) and the framework ended. The final
// state is "stopped", "failed" or "interrupted" (the robot's physical state
// is not confirmed: the abilities and the framework are left running, and
// a person has to check the robot).
//
// Once the pilot runs it is never killed: a pilot that does not confirm
// its stop in time is left running. The children are not tied to the
// supervisor's life: a supervisor that dies leaves them running.
//
// The children's contract:
//   ability framework  <bundle>/<artifacts.abilityFramework>, no
//                      arguments, in <instance>/ability-framework, output
//                      appended to its log/process.log, the runtime
//                      environment plus TMPDIR, TMP and TEMP
//   pilot              <bundle>/<artifacts.pilot> with PilotArguments,
//                      in <instance>, output appended to
//                      <instance>/pilot/logs/pilot.log, the runtime
//                      environment plus TALVERON_PILOT_ACCESS_TOKEN (the
//                      credential never rides on its command line)
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/abilityframework/client.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/robotinstance/config.h"
#include "pkg/robotinstance/manifest.h"
#include "pkg/robotinstance/state.h"

namespace talveron::robotlauncher {

// "Robot 安全停止证据未确认": wrapped by every failure of a safe stop that
// leaves the robot's state unproven; a run whose error wraps it ends
// "interrupted".
extern const core::Error ErrStopUnconfirmed;

inline constexpr std::string_view kAbilityFrameworkName = "AbilityFramework";
inline constexpr std::string_view kPilotName = "talveron-pilot";
// The safe stop's failure when the pilot had already exited by itself.
inline constexpr std::string_view kPilotExitedWithoutEvidence = "talveron-pilot 已异常退出，无法取得安全停止证据";

struct RunOptions {
  // How the ability framework client paces its waits.
  abilityframework::ClientOptions client;
};

// Supervises the instance until ctx ends or a child exits, then stops it
// safely. Succeeds only when the instance reached "stopped".
//
// Before anything is written: the instance lock (run/instance.lock;
// "实例已由另一个 talveron-robot-instance 进程管理" when held elsewhere),
// instance.yaml, its bundle (which must support the robot) and the state
// are loaded, and a state that says "starting", "running" or "stopping"
// is refused ("实例当前状态为 <status>，拒绝重复启动"); these failures leave
// the state file as it was. From the first "starting" write on, Run returns
// only after a final state was written (or its write failed, which joins
// the error).
//
// Failures while bringing the instance up end "failed" with the text in
// error: "创建 AbilityFramework 临时目录: …", "启动 AbilityFramework 失败: …",
// the readiness wait's, "准备 Ability <role>: …", "启动 Ability <role>: …",
// "确认 Ability <role> heartbeat: …", "启动 talveron-pilot 失败: …". From the
// readiness wait on, the safe stop runs first. A child that exits by
// itself gives "<name> 意外退出: …"; its safe stop's failure follows as
// "; 安全关闭失败: …".
// clock gives the times written into the state, client_clock the deadlines
// of the ability framework client's waits; both must outlive the run.
core::Status Run(const core::Context& ctx, std::string_view instance_directory, const RunOptions& options,
                 const core::Clock& clock, const core::Clock& client_clock);

// The pilot's 18 arguments, flags and values apart, in this order:
// --profile <instance>/robot-deployment.yaml, --server-ws, --server-http,
// --pilot-id (the document's), --data-dir <instance>/pilot, --skill-storage
// <instance>/pilot/skills, --skill-sdk-source and --python (the bundle's
// files), --pilot-version (the bundle's version).
std::vector<std::string> PilotArguments(std::string_view instance_directory, const robotinstance::Config& config,
                                        const robotinstance::Bundle& bundle);

// Ends a run "failed": on a copy of state the status "failed", every pid 0,
// error = failure's text, stopped_at now; writes it. Returns failure, or
// "<failure>; 写入失败状态: <write error>".
core::Error FinishFailed(std::string_view instance_directory, const core::Error& failure,
                         const robotinstance::State& state, const core::Clock& clock);

// Ends a run "interrupted": on a copy of state the status "interrupted",
// supervisor_pid 0 and error = failure's text; the children's pids and
// stopped_at stay. Returns failure, or "<failure>; 写入 interrupted 状态:
// <write error>".
core::Error FinishInterrupted(std::string_view instance_directory, const core::Error& failure,
                              const robotinstance::State& state, const core::Clock& clock);

// "run --instance D": Run under the stop context (an interrupt or the
// process's stop event, which the stop command sets).
core::Status RunCommand(std::span<char* const> args, std::ostream& out, std::ostream& err, const core::Clock& clock);

}  // namespace talveron::robotlauncher
