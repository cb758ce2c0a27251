// The launcher of the managed robot instances the server runs itself.
//
// For each render of an instance it enrolls a pilot ("system:<instance id>", claimed
// at once), writes the robot instance document holding that credential
// (<data_root>/robots/<robot>/.instance-configs/<instance>.yaml, mode 0600,
// the only place the credential is kept), has the bundle's
// talveron-robot-instance program render the instance folder, runs its
// supervisor ("run") as a process tree of its own that outlives the call,
// and waits until the instance's pilot has connected and converged. Stops
// go through the program's "stop" command and the stop evidence it leaves
// in run/state.json. It never starts the pilot or the ability framework
// itself.
//
// A rendered instance is run again as it is while its documents still hold
// a credential that authenticates its pilot and its leased port; otherwise
// it is rendered afresh with a new enrollment (the pilot of a robot is the
// same in every scene, and each render replaces its credential).
//
// Each started supervisor has one waiter task: a supervisor that exits
// before readiness fails the start; one that exits after readiness without
// a stop asking for it is logged ("受管 Robot instance supervisor 已退出")
// and reported to the exit observer (the orchestrator, which marks the
// instance interrupted).
//
// Locking: mu_ guards processes_, observer_mu_ the observer and the count
// of reports running. No call out is made while either is held.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/bootstrap/managed_pilot_readiness.h"
#include "internal/bootstrap/managed_robot_process.h"
#include "internal/robotruntime/launcher.h"
#include "pkg/config/config.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/task_group.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/log/log.h"

namespace talveron::robot {
class Service;
class PilotEnrollments;
}  // namespace talveron::robot
namespace talveron::store {
class RobotPilots;
class Enrollments;
}  // namespace talveron::store
namespace talveron::robotinstance {
struct Config;
}
namespace talveron::pilot::ticker {
class WaitClock;
}

namespace talveron::bootstrap {

// The launcher program's path inside a bundle.
inline constexpr std::string_view kInstanceLauncherProgram = "bin/talveron-robot-instance";
// The programs whose leftover processes a reclaim looks for.
inline constexpr std::string_view kPilotProgram = "bin/talveron-pilot";
inline constexpr std::string_view kAbilityFrameworkProgram = "bin/AbilityFramework";

// The longest wait for a started instance to become ready, the pause
// between two readiness checks and the longest stop time.
inline constexpr core::Duration kManagedReadiness = std::chrono::seconds(300);
inline constexpr core::Duration kManagedReadinessTick = std::chrono::milliseconds(500);
inline constexpr core::Duration kManagedShutdown = std::chrono::seconds(45);

// The robot instance document of a start: every key from the request, the
// claimed credential and the server's URLs (trailing "/" removed). Fails
// when the descriptor's configuration is not JSON.
core::Result<robotinstance::Config> ManagedInstanceConfig(const robotruntime::LaunchRequest& request,
                                                          const std::string& credential, const std::string& server_http,
                                                          const std::string& server_ws);

// The environment of "render" and "run": this process's environment without
// TMPDIR, and TMPDIR=<data>.tmp, which is made (mode 0750). A blank data
// folder fails "实例数据目录为空，无法设置同盘 TMPDIR"; a failed mkdir
// "创建实例临时目录失败: …".
core::Result<std::vector<std::string>> WithInstanceTempDir(const std::string& data_directory);

// Empties a folder that holds exactly one entry named "tmp" (the render
// refuses a folder with anything in it); a missing folder is fine.
core::Status RemoveRenderBlockingTempDir(const std::string& data_directory);

struct ManagedLauncherServices {
  // Online test of pilots.
  const robot::Service* robots = nullptr;
  // Enrollment and claim of the instances' pilots.
  robot::PilotEnrollments* enrollments = nullptr;
  // Pilot records and reported skills.
  store::RobotPilots* pilots = nullptr;
  // Desired skills of the robots.
  store::Enrollments* desired = nullptr;
};
// The clocks are required: the program passes the pilot's steady clock and
// the system clock, tests clocks they move by hand.
struct ManagedLauncherOptions {
  // The readiness ticks.
  pilot::ticker::WaitClock& ticks;
  // Reads the time left on a stop's context.
  const core::Clock& now;
  core::Duration readiness = kManagedReadiness;
  // The pause between two readiness checks, on ticks.
  core::Duration readiness_tick = kManagedReadinessTick;
  core::Duration shutdown = kManagedShutdown;
};

class ManagedRobotInstanceLauncher final : public robotruntime::InstanceLauncher,
                                           public robotruntime::InterruptedSimulationCleaner,
                                           public robotruntime::InstanceExitReporter {
 public:
  // Every service is required and must outlive the launcher. cfg gives the
  // server's URLs (server_http_url, server_websocket_url).
  static core::Result<std::shared_ptr<ManagedRobotInstanceLauncher>> New(ManagedLauncherServices services,
                                                                         log::Logger logger,
                                                                         const config::RobotRuntimeConfig& cfg,
                                                                         ManagedLauncherOptions options);
  // Stops the waiter tasks (the supervisors keep running) and joins them.
  ~ManagedRobotInstanceLauncher() override;
  ManagedRobotInstanceLauncher(const ManagedRobotInstanceLauncher&) = delete;
  ManagedRobotInstanceLauncher& operator=(const ManagedRobotInstanceLauncher&) = delete;

  core::Result<robotruntime::LaunchResult> Start(const core::Context& ctx,
                                                 const robotruntime::LaunchRequest& request) override EXCLUDES(mu_);
  core::Result<robotruntime::StopEvidence> Stop(const core::Context& ctx, const robotruntime::RuntimeInstance& instance,
                                                const std::string& reason) override EXCLUDES(mu_);
  core::Result<robotruntime::StopEvidence> ReclaimInterruptedSimulation(const core::Context& ctx,
                                                                        const robotruntime::RuntimeInstance& instance,
                                                                        const std::string& reason) override
      EXCLUDES(mu_);
  void SetExitObserver(robotruntime::InstanceExitObserver* observer) override EXCLUDES(observer_mu_);

  // Removes the instance's supervisor from the bookkeeping.
  void ForgetManagedProcess(const std::string& instance_id) EXCLUDES(mu_);
  // Whether the bookkeeping holds a supervisor of the instance.
  bool ManagesProcess(const std::string& instance_id) const EXCLUDES(mu_);

 private:
  ManagedRobotInstanceLauncher(ManagedLauncherServices services, log::Logger logger,
                               const config::RobotRuntimeConfig& cfg, ManagedLauncherOptions options);

  // Renders an instance that was never rendered, and renders again one
  // whose folder went stale (see StaleReason): the old folder is moved
  // aside, put back when the new render fails and removed once it
  // succeeded.
  core::Status EnsureRendered(const core::Context& ctx, const robotruntime::LaunchRequest& request,
                              const std::string& program);
  // Why a rendered instance cannot run as it is: a document that cannot be
  // read, of another pilot, naming another port than the instance's lease,
  // or whose credential no longer authenticates its pilot (each render
  // claims a new credential for the pilot, which is the same for every
  // scene). Nothing when it can run.
  std::optional<std::string> StaleReason(const robotruntime::RuntimeInstance& instance);
  static core::Status RestoreAside(const std::string& data_directory, const std::string& aside);
  core::Status WaitReady(const core::Context& ctx, ManagedRobotProcess& process,
                         const robotruntime::RuntimeInstance& instance);
  void Watch(std::string instance_id, std::shared_ptr<ManagedRobotProcess> process);
  void ReportExit(const std::string& instance_id, const core::Error& cause) EXCLUDES(observer_mu_);
  robotruntime::StopEvidence Absent(const std::string& instance_id, const std::string& reason, bool reclaim);

  const ManagedLauncherServices services_;
  const log::Logger logger_;
  const std::string server_http_;
  const std::string server_ws_;
  const ManagedLauncherOptions options_;
  pilot::ticker::WaitClock& ticks_;
  const core::Clock& now_;
  const ManagedPilotReadiness readiness_;

  mutable core::Mutex mu_;
  std::map<std::string, std::shared_ptr<ManagedRobotProcess>> processes_ GUARDED_BY(mu_);

  core::Mutex observer_mu_;
  core::CondVar observer_idle_;
  robotruntime::InstanceExitObserver* observer_ GUARDED_BY(observer_mu_) = nullptr;
  int reporting_ GUARDED_BY(observer_mu_) = 0;

  // Ends the waiters' waits when the launcher goes.
  core::Context life_;
  core::CancelFunc end_life_;
  core::TaskGroup waiters_;
};

}  // namespace talveron::bootstrap
