/*
 * Carries a skill execution from a start request, or from a stored record after a restart, to one
 * settled end. Start and Recover claim the robot in active_robots_, start a worker, enter it in
 * active_ and hand it to RunWorker on a task of tasks_. RunWorker gives the worker its stored
 * input and checkpoint, routes its requests to HandleWorker and turns its result into the final
 * status. After the first save, status changes here go through Update, whose callbacks check the
 * latest stored status first, so an end already stored stands. mu_ is released before a context is
 * cancelled or a sink is called.
 */
#include "internal/pilot/runtime/skill_runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/pilot/records/status.h"
#include "internal/pilot/runtime/params.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"

namespace talveron::pilot::runtime {

namespace {

// "stopping" counts as settled although it is not terminal: from then on the stop decides the end,
// and a worker result or worker death that arrives later must not replace it.
bool Settled(const records::SkillExecution& record) {
  return record.status == records::kSkillStopping || records::IsTerminalSkillStatus(record.status);
}

// Both paths to an end, RunWorker and EndWithError, build their "execution.terminal" fields here,
// so listeners get the same three keys whichever path was taken.
core::Json TerminalFields(const records::SkillExecution& record) {
  return core::Json{
      {"status", record.status}, {"result", ObjectOrNull(record.result)}, {"error", ObjectOrNull(record.error)}};
}

}  // namespace

// For example, 0 or -5 gives the default 15 s, 20 gives 20 s, and 5'000'000'000 is cut to
// 3'000'000'000 s.
core::Duration StopBudget(int64_t worker_timeout_seconds) {
  if (worker_timeout_seconds < 1) return kDefaultStopTimeout;
  // About a century at most, so that a deadline never overflows.
  constexpr int64_t kLongest = 3'000'000'000;
  return std::chrono::seconds(std::min(worker_timeout_seconds, kLongest));
}

// events_ starts at the sink that drops everything and SetEventSink keeps it non-null, so Events
// can dereference it without a check.
SkillRuntime::SkillRuntime(SkillRuntimeDeps deps) : deps_(std::move(deps)), events_(&actions::NopEventSink()) {}

SkillRuntime::~SkillRuntime() { Close(); }

void SkillRuntime::Close() {
  // The active skills are copied out so that mu_ is free while they are cancelled and joined.
  // Ending worker tasks take mu_ themselves, in Events and Cleanup, so waiting for them with it
  // held would deadlock.
  std::vector<std::shared_ptr<ActiveSkill>> active;
  {
    core::MutexLock lock(mu_);
    closing_ = true;
    for (const auto& [id, skill] : active_) active.push_back(skill);
  }
  // Cancelling must come before the wait: a worker that is still running its skill would otherwise
  // keep its task, and this call, waiting until the skill ends.
  for (const auto& skill : active) skill->cancel();
  tasks_.Wait();
}

void SkillRuntime::SetEventSink(actions::RuntimeEventSink* sink) {
  core::MutexLock lock(mu_);
  events_ = sink != nullptr ? sink : &actions::NopEventSink();
}

void SkillRuntime::SetArtifactService(artifacts::ArtifactService* service) {
  core::MutexLock lock(mu_);
  artifacts_ = service;
}

// The lock covers only the reading of the pointer; the caller uses the sink after it is released.
// A call already under way can therefore still reach the previous sink after SetEventSink has
// returned.
actions::RuntimeEventSink& SkillRuntime::Events() const {
  core::MutexLock lock(mu_);
  return *events_;
}

artifacts::ArtifactService* SkillRuntime::Artifacts() const {
  core::MutexLock lock(mu_);
  return artifacts_;
}

void SkillRuntime::Report(const records::SkillExecution& record, std::string_view event, const core::Json& fields) {
  Events().Report(record, event, fields);
}

void SkillRuntime::Log(const records::SkillExecution& record, std::string_view level, std::string_view message,
                       const core::Json& fields) {
  Events().Log(record, level, message, fields);
}

SkillRuntime::RecordUpdate SkillRuntime::Update(std::string_view id,
                                                const std::function<bool(records::SkillExecution&)>& change) {
  RecordUpdate update;
  // Held from the read to the save, so no other Update of this id can slip in between and have its
  // change overwritten.
  auto guard = record_locks_.Lock(id);
  auto record = deps_.store.GetSkillExecution(id);
  if (!record) {
    update.error = record.error();
    return update;
  }
  update.record = std::move(*record);
  // A false return is a refusal, not an error: the record as read comes back, ok() stays true and
  // nothing is written. When the save fails, changed stays true and error is set, which is why
  // EndWithError checks both.
  update.changed = change(*update.record);
  if (!update.changed) return update;
  if (auto saved = deps_.store.SaveSkillExecution(*update.record); !saved) update.error = saved.error();
  return update;
}

core::Result<records::SkillExecution> SkillRuntime::Get(std::string_view id) {
  return deps_.store.GetSkillExecution(id);
}

// The returned pointer shares ownership, so the skill stays valid for the caller even if Cleanup
// removes it from the map meanwhile.
std::shared_ptr<ActiveSkill> SkillRuntime::GetActive(const std::string& id) const {
  core::MutexLock lock(mu_);
  auto it = active_.find(id);
  return it == active_.end() ? nullptr : it->second;
}

// An execution that its worker task interrupted is not removed from active_, so its skill version
// still counts as in use.
bool SkillRuntime::SkillInUse(std::string_view name, std::string_view version) const {
  core::MutexLock lock(mu_);
  for (const auto& [id, skill] : active_) {
    if (skill->definition.name == name && skill->definition.version == version) return true;
  }
  return false;
}

bool SkillRuntime::RobotInUse(std::string_view robot_id) const {
  core::MutexLock lock(mu_);
  auto it = active_robots_.find(robot_id);
  return it != active_robots_.end() && !it->second.empty();
}

// The claim is erased only while it still names this execution. If "r1" has since been claimed by
// execution "b", a late release for "a" leaves that claim alone.
void SkillRuntime::ReleaseRobot(const std::string& robot_id, const std::string& id) {
  core::MutexLock lock(mu_);
  auto it = active_robots_.find(robot_id);
  if (it != active_robots_.end() && it->second == id) active_robots_.erase(it);
}

void SkillRuntime::Cleanup(const std::string& id, const std::string& robot_id) {
  // Takes the entry out under the lock but cancels after it, so the cancellation never runs with
  // mu_ held. A second call for the same id finds no entry and does nothing.
  std::shared_ptr<ActiveSkill> removed;
  {
    core::MutexLock lock(mu_);
    if (auto it = active_.find(id); it != active_.end()) {
      removed = std::move(it->second);
      active_.erase(it);
    }
    if (auto it = active_robots_.find(robot_id); it != active_robots_.end() && it->second == id) {
      active_robots_.erase(it);
    }
  }
  if (removed) removed->cancel();
}

void SkillRuntime::SpawnWorkerTask(core::Context ctx, std::string id, std::shared_ptr<ActiveSkill> active,
                                   std::shared_ptr<worker::WorkerProcess> process) {
  // The task owns its context, id, skill and process, so it does not depend on the caller's
  // variables. It may use this because Close, which the destructor calls, joins tasks_.
  tasks_.Spawn([this, ctx = std::move(ctx), id = std::move(id), active = std::move(active),
                process = std::move(process)]() mutable {
    RunWorker(ctx, id, active, process);
    // The worker ends here, on this task, never on one of its own threads.
    process.reset();
  });
}

core::Result<records::SkillExecution> SkillRuntime::Start(const core::Context& /*ctx*/,
                                                          const SkillStartRequest& request) {
  if (!request.execution_id.empty()) {
    auto stored = deps_.store.GetSkillExecution(request.execution_id);
    if (stored) {
      // The stored version is the one Resolve gave, while the request's is compared as sent. With
      // "1.2.0" stored, a repeat asking for "1.2.0" gets the record back, but a repeat with an
      // empty version does not match and fails.
      if (stored->robot_id == request.robot_id && stored->skill_name == request.skill_name &&
          stored->skill_version == request.version) {
        return stored;
      }
      return core::Fail(fmt::format("execution {} 已绑定到 {}/{}@{}", stored->id, stored->robot_id, stored->skill_name,
                                    stored->skill_version));
    }
    // Only a missing record lets the start go on. After another read error the id might already be
    // in use, and starting could run it twice.
    if (!stored.error().Is(ErrExecutionNotFound)) return core::Fail(stored.error());
  }

  auto definition = deps_.skills.Resolve(request.skill_name, request.version);
  if (!definition) return core::Fail(definition.error());
  // Stop actions are checked along with the required ones, before the robot is claimed or a record
  // saved, so a skill whose stop cannot be bound on this robot is refused with nothing to undo.
  for (const auto* list : {&definition->required_actions, &definition->stop_actions}) {
    for (const auto& action : *list) {
      if (auto bound = deps_.abilities.Resolve(request.robot_id, action); !bound) return core::Fail(bound.error());
    }
  }

  std::string id;
  {
    // The check and the claim share one lock section; of two concurrent starts for the same robot,
    // one claims it and the other gets ErrRobotBusy.
    core::MutexLock lock(mu_);
    if (auto it = active_robots_.find(request.robot_id); it != active_robots_.end() && !it->second.empty()) {
      return core::Fail(ErrRobotBusy);
    }
    id = request.execution_id.empty() ? "skill-" + core::NewUUID() : request.execution_id;
    active_robots_[request.robot_id] = id;
  }

  const core::Time t = deps_.clock.Now();
  records::SkillExecution record;
  record.id = id;
  record.project_id = request.project_id;
  record.task_id = request.task_id;
  record.subtask_id = request.subtask_id;
  record.robot_id = request.robot_id;
  record.skill_name = definition->name;
  record.skill_version = definition->version;
  record.status = records::kSkillStarting;
  record.input = ObjectOrNull(request.input);
  record.created_at = t;
  record.updated_at = t;
  {
    auto guard = record_locks_.Lock(id);
    if (auto saved = deps_.store.SaveSkillExecution(record); !saved) {
      ReleaseRobot(request.robot_id, id);
      return core::Fail(saved.error());
    }
  }

  // The context hangs off Background, so the end of the start request does not end the worker;
  // Cleanup and Close cancel it through the active skill.
  auto [worker_ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  auto started = deps_.supervisor.Start(worker_ctx, *definition);
  if (!started) {
    cancel();
    const std::string message = started.error().Message();
    auto failed = Update(id, [&](records::SkillExecution& r) {
      // A stop may have ended the record while the worker failed to start. That end is kept, and
      // the error below then carries the record with it.
      if (records::IsTerminalSkillStatus(r.status)) return false;
      r.status = records::kSkillFailed;
      r.error = ErrorObject(kCodeWorkerStartFailed, message);
      r.updated_at = deps_.clock.Now();
      return true;
    });
    ReleaseRobot(request.robot_id, id);
    if (failed.record) return core::Fail(started.error().WithData(*failed.record));
    // Reached only when the record could not be read back; the caller then gets the local copy
    // marked failed, so the error still carries a record.
    record.status = records::kSkillFailed;
    record.error = ErrorObject(kCodeWorkerStartFailed, message);
    return core::Fail(started.error().WithData(record));
  }
  std::shared_ptr<worker::WorkerProcess> process = *started;

  auto active = std::make_shared<ActiveSkill>(*definition, process, cancel);
  {
    // Entered before "running" is stored, so that GetActive already finds the skill when a reader
    // sees that status.
    core::MutexLock lock(mu_);
    active_[id] = active;
  }

  // A stop that came while the worker started found no worker and ended the
  // record; that end stands and the skill never runs.
  bool ended_meanwhile = false;
  auto running = Update(id, [&](records::SkillExecution& r) {
    if (records::IsTerminalSkillStatus(r.status)) {
      ended_meanwhile = true;
      return false;
    }
    r.status = records::kSkillRunning;
    r.updated_at = deps_.clock.Now();
    return true;
  });
  // A refused change leaves ok() true, so ended_meanwhile has to be tested separately. In that
  // case the record was read and can be returned; otherwise running.error holds the read or save
  // error.
  if (!running.ok() || ended_meanwhile) {
    (void)process->Kill();  // the worker context ends it in any case
    cancel();
    if (ended_meanwhile) {
      // The robot stays claimed as after every interruption; a record that
      // ended otherwise frees it.
      if (running.record->status != records::kSkillInterrupted) Cleanup(id, request.robot_id);
      return *running.record;
    }
    {
      core::MutexLock lock(mu_);
      active_.erase(id);
    }
    ReleaseRobot(request.robot_id, id);
    return core::Fail(*running.error);
  }

  // Reported before the task is spawned, so "skill.started" comes ahead of anything the worker's
  // run reports.
  Report(*running.record, "skill.started", core::Json{{"status", records::kSkillRunning}});
  SpawnWorkerTask(worker_ctx, id, active, std::move(process));
  return *running.record;
}

core::Result<records::SkillExecution> SkillRuntime::Wait(const core::Context& ctx, std::string_view id) {
  // The first read comes before any tick, so an execution that has already ended is returned even
  // when ctx is already over.
  ticker::Ticker ticks(deps_.wait_clock, kWaitPollInterval);
  while (true) {
    auto record = deps_.store.GetSkillExecution(id);
    if (!record) return record;
    if (records::IsTerminalSkillStatus(record->status)) return record;
    if (!ticks.Wait(ctx)) return core::Fail(ctx.Err().value_or(core::ErrCanceled).WithData(*record));
  }
}

core::Result<core::Json> SkillRuntime::ValidateInput(const core::Context& ctx, const std::string& name,
                                                     const std::string& version, const core::Json& input) {
  auto definition = deps_.skills.Resolve(name, version);
  if (!definition) return core::Fail(definition.error());
  // This worker gets the caller's ctx, unlike those of Start. It claims no robot, has no record
  // and is not entered in active_.
  auto started = deps_.supervisor.Start(ctx, *definition);
  if (!started) return core::Fail(started.error());
  auto answer = (*started)->Call(ctx, "skill.validate_input", core::Json{{"input", input}});
  (void)(*started)->Kill();  // the answer is what matters; the worker goes either way
  if (!answer) return answer;
  if (!answer->is_object()) return core::Fail("Worker 输入预检返回非法结果");
  return answer;
}

core::Status SkillRuntime::Recover(const core::Context& /*ctx*/) {
  auto listed = deps_.store.ListRecoverableSkillExecutions();
  if (!listed) return core::Fail(listed.error());
  // A failure interrupts that one execution and the loop goes on, so one bad record does not keep
  // the others from resuming.
  for (const auto& record : *listed) {
    auto definition = deps_.skills.Resolve(record.skill_name, record.skill_version);
    if (!definition) {
      InterruptSkill(record.id, kCodeSkillUnavailable, definition.error().Message());
      continue;
    }
    bool conflict = false;
    {
      core::MutexLock lock(mu_);
      // The lookup creates an empty claim when there is none, and empty means free. If "a" and "b"
      // are both stored for "r1", the one listed first takes the robot and the other is
      // interrupted with the lock conflict code.
      auto& claim = active_robots_[record.robot_id];
      if (!claim.empty() && claim != record.id) {
        conflict = true;
      } else {
        claim = record.id;
      }
    }
    if (conflict) {
      InterruptSkill(record.id, kCodeRobotLockConflict, std::string(kRobotLockConflictMessage));
      continue;
    }
    auto [worker_ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    auto started = deps_.supervisor.Start(worker_ctx, *definition);
    if (!started) {
      cancel();
      // InterruptSkill does not release the robot, so the claim made above stays.
      InterruptSkill(record.id, kCodeWorkerRecoveryFailed, started.error().Message());
      continue;
    }
    auto active = std::make_shared<ActiveSkill>(*definition, *started, cancel);
    {
      core::MutexLock lock(mu_);
      active_[record.id] = active;
    }
    (void)Update(record.id, [&](records::SkillExecution& r) {  // best effort: the worker resumes either way
      if (records::IsTerminalSkillStatus(r.status)) return false;
      r.status = records::kSkillRunning;
      r.updated_at = deps_.clock.Now();
      return true;
    });
    SpawnWorkerTask(worker_ctx, record.id, active, *started);
  }
  return core::Ok();
}

void SkillRuntime::RunWorker(const core::Context& ctx, const std::string& id,
                             const std::shared_ptr<ActiveSkill>& active,
                             const std::shared_ptr<worker::WorkerProcess>& process) {
  // Read afresh on each run, so a replacement worker gets the checkpoint and feedback cursors last
  // saved, not those of the first start.
  auto record = deps_.store.GetSkillExecution(id);
  if (!record) return;

  core::Json params{{"execution_id", record->id},
                    {"robot_ref", record->robot_id},
                    {"input", ObjectOrNull(record->input)},
                    {"checkpoint", ObjectOrNull(record->checkpoint)},
                    {"feedback_cursors", records::FeedbackCursorsJson(record->feedback_cursors)},
                    {"log_fields",
                     {{"robot_id", record->robot_id},
                      {"project_id", record->project_id},
                      {"task_id", record->task_id},
                      {"subtask_id", record->subtask_id},
                      {"skill_execution_id", record->id},
                      {"skill_name", record->skill_name},
                      {"skill_version", record->skill_version}}}};
  if (auto* service = Artifacts(); service != nullptr) {
    if (auto* workspaces = service->Workspaces(); workspaces != nullptr) {
      auto dir = workspaces->Workspace(*record);
      if (!dir) {
        InterruptSkill(id, kCodeArtifactWorkspaceFailed, dir.error().Message());
        return;
      }
      params["workspace"] = *dir;
    }
  }

  // The worker keeps its handler; a weak reference keeps the worker from
  // owning the active skill.
  std::weak_ptr<ActiveSkill> weak = active;
  auto result = process->Run(ctx, params,
                             [this, id, weak](const core::Context& request_ctx, const std::string& method,
                                              const core::Json& request_params) -> core::Result<core::Json> {
                               auto current = weak.lock();
                               if (!current) return core::Fail(request_ctx.Err().value_or(core::ErrCanceled));
                               return HandleWorker(request_ctx, id, current, method, request_params);
                             });
  if (!result) {
    // The worker context ended: the execution was cleaned up or stopped, or
    // the runtime is going away; the stored record stays as it is (a
    // running one is resumed after a restart).
    if (ctx.Done()) return;
    const std::string reason = result.error().Message();
    // The worker may have died because a stop was ending it. Then the record is settled, and
    // neither a restart nor an error may follow.
    if (auto now = deps_.store.GetSkillExecution(id); now && Settled(*now)) return;
    if (RestartWorker(ctx, id, active, reason)) return;
    // The choice decides the robot's fate: InterruptSkill keeps it claimed,
    // FailBeforePhysicalAction frees it for the next start.
    if (active->HasStartedPhysicalAction()) {
      InterruptSkill(id, kCodeWorkerExited, reason);
    } else {
      FailBeforePhysicalAction(id, kCodeWorkerExited, reason);
    }
    return;
  }

  // Waits for a safe stop in progress, so that the Settled check below sees the stop's result. It
  // is held to the end of the function, which also makes a later stop wait until this end is
  // stored and reported.
  core::MutexLock stop_lock(active->stop_mu);
  const core::Json& outcome = *result;
  const auto status_it = outcome.find("status");
  // A missing or non-string status becomes the empty string and ends in the last branch below, as
  // "interrupted" with the message: unexpected status "". A status such as "done" goes the same
  // way and is quoted in the message.
  const std::string s = status_it != outcome.end() && status_it->is_string() ? status_it->get<std::string>() : "";
  if (s == records::kSkillStopping) return;
  auto ended = Update(id, [&](records::SkillExecution& r) {
    if (Settled(r)) return false;
    if (s == records::kSkillCompleted) {
      r.status = records::kSkillCompleted;
      r.result = outcome.contains("result") ? ObjectOrNull(outcome["result"]) : core::Json();
    } else if (s == records::kSkillFailed) {
      r.status = records::kSkillFailed;
      r.error = outcome.contains("error") ? ObjectOrNull(outcome["error"]) : core::Json();
    } else {
      r.status = records::kSkillInterrupted;
      r.error = ErrorObject(kCodeWorkerTerminalInvalid, fmt::format("unexpected status {}", core::Json(s).dump()));
    }
    r.updated_at = deps_.clock.Now();
    return true;
  });
  // Unreadable, or settled by someone else first: nothing to report.
  if (!ended.changed) return;
  const records::SkillExecution& final_record = *ended.record;
  // The summary is published before Cleanup because Cleanup cancels ctx, which the publishing
  // uses. A failed summary is only reported; the execution stays completed.
  if (final_record.status == records::kSkillCompleted) {
    if (auto summary = PublishExecutionSummary(ctx, final_record)) {
      Report(final_record, "artifact.summary.announced", *summary);
    } else {
      Report(final_record, "artifact.summary.failed", core::Json{{"error", summary.error().Message()}});
    }
  }
  // The robot is free before the end is told, so that a start that
  // follows the news finds it free.
  if (final_record.status != records::kSkillInterrupted) Cleanup(id, final_record.robot_id);
  Report(final_record, "execution.terminal", TerminalFields(final_record));
}

bool SkillRuntime::RestartWorker(const core::Context& ctx, const std::string& id,
                                 const std::shared_ptr<ActiveSkill>& active, const std::string& error_text) {
  if (!active->TakeRestart()) return false;
  // Uses the same worker context as the dead worker, so the cancel held by the active skill also
  // ends the replacement.
  auto started = deps_.supervisor.Start(ctx, active->definition);
  if (!started) return false;
  // The active skill must point to the new process before its task runs, so that whoever reaches
  // the worker through it does not get the dead one.
  active->ReplaceWorker(*started);
  // The sink gets a record with nothing but the id filled in, so a listener to "worker.restarted"
  // cannot rely on robot, skill or status.
  records::SkillExecution only_id;
  only_id.id = id;
  Report(only_id, "worker.restarted", core::Json{{"reason", "worker_exit"}, {"error", error_text}});
  SpawnWorkerTask(ctx, id, active, *started);
  return true;
}

std::optional<records::SkillExecution> SkillRuntime::EndWithError(const std::string& id, std::string_view status,
                                                                  std::string_view code, const std::string& message,
                                                                  bool release) {
  auto ended = Update(id, [&](records::SkillExecution& r) {
    // Only a terminal record is refused here, so unlike the Settled check in RunWorker this can
    // still end one that is "stopping".
    if (records::IsTerminalSkillStatus(r.status)) return false;
    r.status = status;
    r.error = ErrorObject(code, message);
    r.updated_at = deps_.clock.Now();
    return true;
  });
  if (!ended.changed || !ended.ok()) return std::nullopt;
  // Frees the robot before the report, so a start triggered by the event does not meet the old
  // claim.
  if (release) Cleanup(id, ended.record->robot_id);
  Report(*ended.record, "execution.terminal", TerminalFields(*ended.record));
  return ended.record;
}

// Passing false leaves the claim, the active_ entry and the worker context as they are; only the
// record changes and the end is reported.
void SkillRuntime::InterruptSkill(const std::string& id, std::string_view code, const std::string& message) {
  (void)EndWithError(id, records::kSkillInterrupted, code, message, false);
}

// Meant for executions that started no physical action, since passing true lets another execution
// claim the robot at once.
void SkillRuntime::FailBeforePhysicalAction(const std::string& id, std::string_view code, const std::string& message) {
  (void)EndWithError(id, records::kSkillFailed, code, message, true);
}

}  // namespace talveron::pilot::runtime
