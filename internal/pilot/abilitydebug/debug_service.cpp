/*
 * Runs one ability task by hand and keeps its record in step with what the ability reports. Start
 * claims the robot's slot, saves the run, starts the task and hands the run to a monitor thread,
 * which polls the ability and writes each answer back until the run has ended. Stop and the
 * monitor share the run through the store: each reads it anew, and a stored "stopping" makes the
 * monitor leave it alone. After Start's own two saves, changes go through Commit, which also
 * decides whether the slot is freed, and then through Report.
 */
#include "internal/pilot/abilitydebug/debug_service.h"

#include <atomic>
#include <utility>

#include "internal/pilot/bindings/catalog.h"
#include "internal/pilot/records/status.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"

namespace talveron::pilot::abilitydebug {

namespace {

// Take and Release must name the same holder, so both build it here from the run id.
robotslots::SlotHolder DebugHolder(const std::string& run_id) {
  return {std::string(robotslots::kHolderAbilityDebug), run_id};
}

core::Json ErrorObject(std::string_view code, std::string_view message) {
  core::Json error = core::Json::object();
  error["code"] = code;
  error["message"] = message;
  return error;
}

// Finished, or "interrupted": the run is never watched or changed again.
bool Ended(std::string_view status) {
  // "interrupted" is tested apart because Commit frees the slot on IsFinishedDebugStatus alone: an
  // interrupted run has ended but still holds its robot.
  return records::IsFinishedDebugStatus(status) || status == records::kDebugInterrupted;
}

}  // namespace

// An unknown word such as "paused" ends the watch and keeps the slot, since it does not show that
// the task is over. No answer maps back to "starting".
std::string_view MapDebugStatus(std::string_view ability_status) {
  if (ability_status == "accepted") return records::kDebugAccepted;
  if (ability_status == "running") return records::kDebugRunning;
  if (ability_status == "stopping") return records::kDebugStopping;
  if (ability_status == "stopped" || ability_status == "cancelled") return records::kDebugStopped;
  if (ability_status == "completed" || ability_status == "succeeded") return records::kDebugSucceeded;
  if (ability_status == "failed") return records::kDebugFailed;
  return records::kDebugInterrupted;
}

// Revision and updated_at are left for Commit. The error is overwritten too, so an error of the
// service's own must be set after this call, as Stop does.
records::AbilityDebugExecution ApplyDebugState(records::AbilityDebugExecution run,
                                               const ability::AbilityExecution& state) {
  run.status = std::string(MapDebugStatus(state.status));
  run.feedback = state.feedback;
  run.observations = state.observations;
  run.result = state.result;
  run.error = state.error;
  return run;
}

// One monitor thread; done is set as its last step, after which joining it
// returns at once.
struct AbilityDebugService::Monitor {
  std::thread thread;
  // Atomic because the monitor thread sets it without mu_ while StartMonitor reads it.
  std::atomic<bool> done = false;
};

// interval_ is computed from options_ and not from the moved-from parameter, which works because
// the class declares options_ first.
AbilityDebugService::AbilityDebugService(AbilityDebugOptions options, ability::AbilityClient& client,
                                         store::AbilityDebugStore& store, robotslots::RobotSlots& slots,
                                         const core::Clock& clock, ticker::WaitClock& wait_clock)
    : options_(std::move(options)),
      interval_(options_.interval > core::Duration::zero() ? options_.interval : kDefaultInterval),
      client_(client),
      store_(store),
      slots_(slots),
      clock_(clock),
      wait_clock_(wait_clock) {}

// The monitor threads use this object, and destroying a std::thread that is still joinable
// terminates the process.
AbilityDebugService::~AbilityDebugService() { Close(); }

void AbilityDebugService::SetEvents(AbilityDebugEventSink events) {
  // Held through a shared_ptr so that Report can copy the pointer under the lock; a function
  // replaced during a call stays alive until that call returns.
  auto shared = events ? std::make_shared<const AbilityDebugEventSink>(std::move(events)) : nullptr;
  core::MutexLock lock(events_mu_);
  events_ = std::move(shared);
}

void AbilityDebugService::Report(const records::AbilityDebugExecution& run) {
  std::shared_ptr<const AbilityDebugEventSink> events;
  {
    core::MutexLock lock(events_mu_);
    events = events_;
  }
  // Runs outside the lock, so a function that was just replaced can still receive one late run.
  if (events) (*events)(run);
}

// A known id is answered before the busy tests, so repeating the command of the active run gives
// that run and not ErrRobotBusy.
DebugOutcome AbilityDebugService::Start(const core::Context& ctx, records::AbilityDebugExecution run) {
  if (!options_.allowed) return {std::nullopt, core::Error::New("RobotDeployment 未允许 Ability 调试")};
  if (run.id.empty() || run.ability_instance_id.empty() || run.task_name.empty()) {
    return {std::nullopt, core::Error::New("Ability debug id、instance 和 task 必填")};
  }
  // Null passes and becomes an empty object further down; other non-objects could not take the two
  // keys added there.
  if (!run.input.is_null() && !run.input.is_object()) {
    return {std::nullopt, core::Error::New("Ability debug input 必须是 JSON 对象")};
  }
  // An empty robot id means this pilot's own robot.
  if (!run.robot_id.empty() && run.robot_id != options_.robot_id) return {std::nullopt, bindings::ErrRobotNotFound};
  run.robot_id = options_.robot_id;

  // A repeated command starts nothing; a read error counts as absence.
  if (auto stored = store_.GetAbilityDebug(run.id)) return {std::move(*stored), std::nullopt};

  // Busy: another run is active, or the list cannot be read, or a skill
  // execution claims the robot, or the robot's slot is held. The slot is
  // taken last, in one step with its test, so that of two starts racing
  // each other one finds it held.
  auto active = store_.ListActiveAbilityDebug();
  if (!active || !active->empty()) return {std::nullopt, robotslots::ErrRobotBusy};
  if (options_.robot_busy && options_.robot_busy(run.robot_id)) return {std::nullopt, robotslots::ErrRobotBusy};
  // From here on, a return must either free the slot or leave a stored run that owns it.
  if (auto taken = slots_.Take(run.robot_id, DebugHolder(run.id)); !taken) return {std::nullopt, taken.error()};

  const core::Time now = clock_.Now();
  // The run id doubles as the invocation id, under which the later queries and the stop find the
  // task.
  run.invocation_id = run.id;
  run.status = std::string(records::kDebugStarting);
  run.revision = 1;
  run.started_at = now;
  run.updated_at = now;
  if (!run.input.is_object()) run.input = core::Json::object();
  // Written over the caller's input: a "robot_id" of "robot-9" in the request goes out as this
  // pilot's robot.
  run.input["invocation_id"] = run.invocation_id;
  run.input["robot_id"] = run.robot_id;
  // Saved before the task starts, so that a crash in between leaves a "starting" run for Recover
  // to pick up.
  if (auto saved = store_.SaveAbilityDebug(run); !saved) {
    (void)slots_.Release(run.robot_id, DebugHolder(run.id));  // nothing was started
    return {std::nullopt, saved.error()};
  }
  Report(run);

  auto task = client_.StartTask(ctx, run.ability_instance_id, run.task_name, run.input);
  if (task) {
    run.framework_task_id = task->task_id;
    run.status = std::string(records::kDebugRunning);
    // Saved here and not through Commit, which would hide a failed save; the result decides
    // whether a monitor starts.
    run.revision += 1;
    run.updated_at = clock_.Now();
    // The task runs: the run keeps the slot and is watched after the next
    // Recover, stored as "starting".
    if (auto saved = store_.SaveAbilityDebug(run); !saved) return {std::nullopt, saved.error()};
    Report(run);
    // Started after the report of revision 2, so that the monitor's revision 3 is reported later.
    StartMonitor(run.id);
    return {std::move(run), std::nullopt};
  }

  // A rejection means that nothing runs, so the run may fail and free the slot. After another
  // error the task may have started all the same, hence the query by invocation id.
  const core::Error& start_error = task.error();
  if (start_error.As<ability::AbilityStartRejectedError>() != nullptr) {
    run.status = std::string(records::kDebugFailed);
    run.error = ErrorObject(kCodeAbilityStartRejected, start_error.Message());
  } else {
    auto state = client_.GetExecution(ctx, run.ability_instance_id, run.invocation_id, 0);
    // A live answer such as "running" is not adopted: the run becomes "interrupted", keeps the
    // slot and gets no monitor.
    if (state && records::IsFinishedDebugStatus(MapDebugStatus(state->status))) {
      run = ApplyDebugState(std::move(run), *state);
    } else {
      run.status = std::string(records::kDebugInterrupted);
      run.error = ErrorObject(kCodeAbilityStartUnconfirmed, start_error.Message());
    }
  }
  run = Commit(std::move(run));
  Report(run);
  // The start error is returned even when the query showed a finished task, so callers must look
  // at both fields.
  return {std::move(run), start_error};
}

DebugOutcome AbilityDebugService::Stop(const core::Context& ctx, std::string_view id, std::string_view reason) {
  auto stored = store_.GetAbilityDebug(id);
  if (!stored) return {std::nullopt, stored.error()};
  if (Ended(stored->status)) return {std::move(*stored), std::nullopt};

  records::AbilityDebugExecution run = std::move(*stored);
  // Stored before the ability is asked, so that a monitor whose query returns meanwhile sees
  // "stopping" and writes nothing.
  run.status = std::string(records::kDebugStopping);
  run = Commit(std::move(run));
  Report(run);

  auto state = client_.StopExecution(ctx, run.ability_instance_id, run.invocation_id, reason);
  std::optional<core::Error> stop_error;
  if (!state) {
    stop_error = state.error();
    run.status = std::string(records::kDebugInterrupted);
    run.error = ErrorObject(kCodeStopUnconfirmed, state.error().Message());
  } else {
    run = ApplyDebugState(std::move(run), *state);
    // Only "stopped" proves the robot at rest; a finished invocation is no
    // evidence of a stop either.
    if (run.status != records::kDebugStopped) {
      // The feedback, observations and result just copied stay in the run; its error is replaced.
      run.status = std::string(records::kDebugInterrupted);
      run.error = ErrorObject(kCodeStopUnconfirmed, kNoStopEvidence);
    }
  }
  run = Commit(std::move(run));
  // Without a token the entry goes, whichever monitor made it. The thread itself is joined by a
  // later StartMonitor or by Close.
  CancelMonitor(run.id);
  Report(run);
  return {std::move(run), std::move(stop_error)};
}

core::Result<records::AbilityDebugExecution> AbilityDebugService::Get(std::string_view id) {
  return store_.GetAbilityDebug(id);
}

core::Status AbilityDebugService::Recover() {
  auto active = store_.ListActiveAbilityDebug();
  if (!active) return core::Fail(active.error());
  for (const auto& run : *active) {
    // Held already by another active run or a physical action: the robot
    // stays refused either way.
    (void)slots_.Take(run.robot_id, DebugHolder(run.id));
    Report(run);
    // A monitor polls before it first waits, so a recovered run is brought up to date without an
    // interval's delay.
    if (run.status != records::kDebugInterrupted) StartMonitor(run.id);
  }
  return core::Ok();
}

core::Status AbilityDebugService::ReportCurrent() {
  auto active = store_.ListActiveAbilityDebug();
  if (!active) return core::Fail(active.error());
  for (const auto& run : *active) Report(run);
  return core::Ok();
}

// The status must be set before the call, because it decides whether the slot is freed.
records::AbilityDebugExecution AbilityDebugService::Commit(records::AbilityDebugExecution run) {
  run.revision += 1;
  run.updated_at = clock_.Now();
  (void)store_.SaveAbilityDebug(run);  // the reported and returned run is then newer than the stored one
  if (records::IsFinishedDebugStatus(run.status)) (void)slots_.Release(run.robot_id, DebugHolder(run.id));
  return run;
}

void AbilityDebugService::StartMonitor(const std::string& id) {
  // Ended threads are swept out on each start so that they do not pile up; they are joined after
  // mu_ is released.
  std::vector<std::unique_ptr<Monitor>> finished;
  {
    core::MutexLock lock(mu_);
    if (closed_ || active_.contains(id)) return;
    for (auto it = monitors_.begin(); it != monitors_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = monitors_.erase(it);
      } else {
        ++it;
      }
    }
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    // Tells this monitor from a later one of the same run: a thread that ends late passes its old
    // token and leaves the newer entry alone.
    const uint64_t token = next_token_++;
    active_[id] = ActiveMonitor{token, std::move(cancel)};
    auto monitor = std::make_unique<Monitor>();
    // Stays valid for the thread's whole life, because a Monitor is destroyed only after its
    // thread has been joined.
    Monitor* raw = monitor.get();
    // Started while mu_ is held: the thread needs mu_ in CancelMonitor, so it cannot finish before
    // it is listed in monitors_.
    monitor->thread = std::thread([this, ctx = std::move(ctx), id, token, raw] {
      RunMonitor(ctx, id);
      CancelMonitor(id, token);
      raw->done = true;
    });
    monitors_.push_back(std::move(monitor));
  }
  for (auto& monitor : finished) monitor->thread.join();
}

void AbilityDebugService::CancelMonitor(const std::string& id, uint64_t token) {
  core::CancelFunc cancel;
  {
    core::MutexLock lock(mu_);
    auto it = active_.find(id);
    // A missing entry is normal, since Stop, Close and the ending monitor may each have removed
    // it. Tokens start at 1, which leaves 0 free to mean any.
    if (it == active_.end() || (token != 0 && it->second.token != token)) return;
    cancel = std::move(it->second.cancel);
    active_.erase(it);
  }
  if (cancel) cancel();
}

// Setting closed_ and emptying both lists is one locked step, so a racing StartMonitor either has
// its thread joined here or starts none. The joins must come after the unlock, because ending
// monitors take mu_. Calling this from the event function on a monitor thread would make that
// thread join itself. A second call finds nothing to do.
void AbilityDebugService::Close() {
  std::vector<core::CancelFunc> cancels;
  std::vector<std::unique_ptr<Monitor>> monitors;
  {
    core::MutexLock lock(mu_);
    closed_ = true;
    for (auto& [id, monitor] : active_) cancels.push_back(std::move(monitor.cancel));
    active_.clear();
    monitors = std::move(monitors_);
    monitors_.clear();
  }
  // All are cancelled before the first join, so the threads wind down side by side.
  for (auto& cancel : cancels) {
    if (cancel) cancel();
  }
  for (auto& monitor : monitors) monitor->thread.join();
}

// Each round reads the run from the store, so nothing is carried over between polls. A run started
// at revision 2 reaches 3 with the first poll and 4 after one interval.
void AbilityDebugService::RunMonitor(const core::Context& ctx, const std::string& id) {
  ticker::Ticker ticker(wait_clock_, interval_);
  while (true) {
    auto run = store_.GetAbilityDebug(id);
    if (!run || Ended(run->status)) return;
    // The feedback sequence is 0 each time because ApplyDebugState replaces the whole list; asking
    // from a later point would lose the earlier items.
    auto state = client_.GetExecution(ctx, run->ability_instance_id, run->invocation_id, 0);
    records::AbilityDebugExecution next;
    if (!state) {
      if (ctx.Done()) return;  // Stop or Close ended the watch; the run is theirs
      next = std::move(*run);
      next.status = std::string(records::kDebugInterrupted);
      next.error = ErrorObject(kCodeAbilityUnavailable, state.error().Message());
    } else {
      // A concurrent Stop owns the run once it is "stopping".
      auto fresh = store_.GetAbilityDebug(id);
      // Read again because the run may have changed during the query; the answer is applied to
      // this copy, so the revision goes on from the stored one.
      if (!fresh || fresh->status == records::kDebugStopping || Ended(fresh->status)) return;
      next = ApplyDebugState(std::move(*fresh), *state);
    }
    next = Commit(std::move(next));
    Report(next);
    if (Ended(next.status)) return;
    if (!ticker.Wait(ctx)) return;
  }
}

}  // namespace talveron::pilot::abilitydebug
