// Ability debugging: an operator runs one task of one ability instance on
// the robot directly, outside any robot skill, to try the ability out.
//
// The service refuses unless the robot deployment allows it, starts the
// task through the ability task client, watches it every 200 ms until it
// ends, keeps the run as an AbilityDebugExecution in the local store (its
// revision raised by one on every saved change) and reports every change
// through its event function, which the server link attaches to send
// "ability.debug.status".
//
// At most one debug run is active on a pilot. A run holds the robot's
// foreground slot (RobotSlots, shared with the action runner) from before
// its first save until it is "succeeded", "failed" or "stopped", so no
// physical action of a skill starts beside it, and no run starts while a
// skill execution claims the robot or a physical action holds it. An
// "interrupted" run is never watched or changed again: it stays listed as
// active, keeps the slot, blocks later runs and comes back unchanged from
// Stop, until a person deals with it.
//
// Start, Stop, Recover and ReportCurrent run on the caller's thread; each
// open run has a monitor thread of its own, which the service ends and joins
// in Close (and its destructor). No lock is held during a store or ability
// call or a report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/pilot/ability/ability_client.h"
#include "internal/pilot/records/ability_debug.h"
#include "internal/pilot/robotslots/robot_slots.h"
#include "internal/pilot/store/interfaces.h"
#include "internal/pilot/ticker/ticker.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::pilot::abilitydebug {

// Receives the run after every change; what it keeps, it copies (records
// copy deeply).
using AbilityDebugEventSink = std::function<void(const records::AbilityDebugExecution& run)>;
// True while a skill execution claims the robot.
using RobotBusyFunc = std::function<bool(std::string_view robot_id)>;

// The codes the service writes into a run's error as {"code", "message"}.
inline constexpr std::string_view kCodeAbilityStartRejected = "ABILITY_START_REJECTED";
inline constexpr std::string_view kCodeAbilityStartUnconfirmed = "ABILITY_START_UNCONFIRMED";
inline constexpr std::string_view kCodeAbilityUnavailable = "ABILITY_UNAVAILABLE";
inline constexpr std::string_view kCodeStopUnconfirmed = "STOP_UNCONFIRMED";
// The message of STOP_UNCONFIRMED when the stop call answered with another
// status than "stopped".
inline constexpr std::string_view kNoStopEvidence = "Ability 未返回 stopped 证据";

struct AbilityDebugOptions {
  std::string robot_id;       // robot.id of the robot deployment
  bool allowed = false;       // pilot.allow_ability_debug of the robot deployment
  core::Duration interval{};  // the monitor's poll interval; zero or less: 200 ms
  RobotBusyFunc robot_busy;   // the skill runtime's claim test; none: never busy
};

// What Start and Stop give: the run, an error, or both (a failed task start
// or stop call comes back beside the run it settled).
struct [[nodiscard]] DebugOutcome {
  std::optional<records::AbilityDebugExecution> run;
  std::optional<core::Error> error;
};

// The debug status for a status the ability reports: accepted, running and
// stopping as they are; stopped and cancelled -> "stopped"; completed and
// succeeded -> "succeeded"; failed -> "failed"; every other text, "unknown"
// included -> "interrupted".
std::string_view MapDebugStatus(std::string_view ability_status);

// The ability's state copied into the run: the mapped status, the feedback,
// observations, result and error (each replaced, absent when the ability
// gave none); every other field stays.
records::AbilityDebugExecution ApplyDebugState(records::AbilityDebugExecution run,
                                               const ability::AbilityExecution& state);

class AbilityDebugService {
 public:
  static constexpr core::Duration kDefaultInterval = std::chrono::milliseconds(200);

  // client, store and slots must outlive the service. clock stamps the
  // runs' times; wait_clock paces the monitors.
  AbilityDebugService(AbilityDebugOptions options, ability::AbilityClient& client, store::AbilityDebugStore& store,
                      robotslots::RobotSlots& slots, const core::Clock& clock, ticker::WaitClock& wait_clock);
  // Close.
  ~AbilityDebugService();
  AbilityDebugService(const AbilityDebugService&) = delete;
  AbilityDebugService& operator=(const AbilityDebugService&) = delete;

  // Attaches the event function (an empty one reports nothing); safe while
  // monitors run.
  void SetEvents(AbilityDebugEventSink events) EXCLUDES(events_mu_);

  // Starts the requested run ("ability.debug.start"):
  //   - "RobotDeployment 未允许 Ability 调试" when debugging is not allowed;
  //   - "Ability debug id、instance 和 task 必填" without id, instance or task;
  //   - bindings::ErrRobotNotFound for a run of another robot;
  //   - a run already stored under the id comes back as stored;
  //   - ErrRobotBusy while a debug run is active (or the active list cannot
  //     be read), a skill execution claims the robot or the robot's slot is
  //     held.
  // Nothing is stored in these cases. Otherwise the run is saved "starting"
  // (revision 1) with the input plus "invocation_id" (the run id) and
  // "robot_id", reported, and its task started: "running" (revision 2) with
  // a monitor, or after a failed start "failed" (ABILITY_START_REJECTED),
  // the finished state a follow-up query shows, or "interrupted"
  // (ABILITY_START_UNCONFIRMED), returned beside the start error. ctx is
  // passed to the ability calls only.
  DebugOutcome Start(const core::Context& ctx, records::AbilityDebugExecution requested) EXCLUDES(mu_);

  // Stops the run: a finished or "interrupted" run comes back unchanged;
  // otherwise it is saved "stopping", the ability is asked to stop it, and it
  // ends "stopped", or "interrupted" (STOP_UNCONFIRMED) when the call fails
  // (its error comes back beside the run) or answers with another status.
  // A run that is not stored: the store's ErrExecutionNotFound.
  DebugOutcome Stop(const core::Context& ctx, std::string_view id, std::string_view reason) EXCLUDES(mu_);

  // The stored run.
  core::Result<records::AbilityDebugExecution> Get(std::string_view id);

  // At start-up: every active run takes its robot's slot again and is
  // reported; each that is not "interrupted" gets a monitor. A list error
  // is returned.
  core::Status Recover() EXCLUDES(mu_);
  // Reports every active run again (after each registration with the
  // server). A list error is returned.
  core::Status ReportCurrent();

  // Ends every monitor and waits for them; no monitor starts afterwards.
  void Close() EXCLUDES(mu_);

 private:
  struct Monitor;

  void StartMonitor(const std::string& id) EXCLUDES(mu_);
  // Removes the run's monitor entry (only that of token when token is not
  // 0) and cancels it.
  void CancelMonitor(const std::string& id, uint64_t token = 0) EXCLUDES(mu_);
  void RunMonitor(const core::Context& ctx, const std::string& id);
  // Revision + 1, the time of the change, a save whose failure is ignored,
  // the slot freed when the run is finished.
  records::AbilityDebugExecution Commit(records::AbilityDebugExecution run);
  void Report(const records::AbilityDebugExecution& run) EXCLUDES(events_mu_);

  const AbilityDebugOptions options_;
  const core::Duration interval_;
  ability::AbilityClient& client_;
  store::AbilityDebugStore& store_;
  robotslots::RobotSlots& slots_;
  const core::Clock& clock_;
  ticker::WaitClock& wait_clock_;

  core::Mutex events_mu_;
  std::shared_ptr<const AbilityDebugEventSink> events_ GUARDED_BY(events_mu_);

  core::Mutex mu_;
  struct ActiveMonitor {
    uint64_t token = 0;
    core::CancelFunc cancel;
  };
  std::map<std::string, ActiveMonitor, std::less<>> active_ GUARDED_BY(mu_);  // by run id
  std::vector<std::unique_ptr<Monitor>> monitors_ GUARDED_BY(mu_);            // threads not yet joined
  uint64_t next_token_ GUARDED_BY(mu_) = 1;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace talveron::pilot::abilitydebug
