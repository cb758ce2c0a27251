// What the skill runtime keeps in memory for an execution that has a worker
// in this process.
//
// Lock order: stop_mu, then decision_mu, then the record lock of the
// execution (RecordLocks), then mu, then the runtime's own mutex. The record
// lock is never taken while mu or the runtime's mutex is held.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/pilot/skills/definition.h"
#include "internal/pilot/worker/worker_process.h"
#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::pilot::runtime {

class ActiveSkill {
 public:
  ActiveSkill(skills::SkillDefinition definition, const std::shared_ptr<worker::WorkerProcess>& worker,
              core::CancelFunc cancel)
      : definition(std::move(definition)), cancel(std::move(cancel)), worker_(worker) {}
  ActiveSkill(const ActiveSkill&) = delete;
  ActiveSkill& operator=(const ActiveSkill&) = delete;

  const skills::SkillDefinition definition;
  // Ends the worker context: every worker started under it is terminated.
  const core::CancelFunc cancel;

  // Held by the safe stop for its whole run and by the worker task while it
  // settles the execution's end. Taken before decision_mu.
  core::Mutex stop_mu;
  // Held by an agent decision around its check of Stopping() and the saves
  // that follow it (the request row, "waiting_agent"; the reply, "running"),
  // and by StopDecisions while it sets stopping: once a stop has begun, no
  // decision is recorded or accepted, and a stop that comes during those
  // saves waits for them. Taken before the record lock and mu.
  core::Mutex decision_mu;

  // The current worker; none once its worker task has ended.
  std::shared_ptr<worker::WorkerProcess> CurrentWorker() const EXCLUDES(mu);
  void ReplaceWorker(std::shared_ptr<worker::WorkerProcess> worker) EXCLUDES(mu);
  bool HasStartedPhysicalAction() const EXCLUDES(mu);
  void MarkPhysicalActionStarted() EXCLUDES(mu);
  // One more restart, unless one was made already; whether it may restart.
  bool TakeRestart() EXCLUDES(mu);
  // No agent decision begins or is accepted after this; the one in
  // progress is cancelled (outside every lock). Waits for decision_mu.
  void StopDecisions() EXCLUDES(mu, decision_mu);
  bool Stopping() const EXCLUDES(mu);
  // Installs the cancellation of the decision in progress; false (nothing
  // installed) once stopping.
  bool SetDecisionCancel(core::CancelFunc cancel) EXCLUDES(mu);
  void ClearDecisionCancel() EXCLUDES(mu);

  // Action key -> action id of every action the skill started and has not
  // yet seen end.
  void TrackAction(const std::string& key, const std::string& action_id) EXCLUDES(mu);
  void ForgetAction(const std::string& action_id) EXCLUDES(mu);
  std::map<std::string, std::string> Actions() const EXCLUDES(mu);

  mutable core::Mutex mu;  // after stop_mu, before the runtime's mutex

 private:
  // The worker task owns its worker; this reference never keeps one alive,
  // so that a worker is never ended on one of its own threads.
  std::weak_ptr<worker::WorkerProcess> worker_ GUARDED_BY(mu);
  std::map<std::string, std::string> actions_ GUARDED_BY(mu);
  int restarts_ GUARDED_BY(mu) = 0;
  bool stopping_ GUARDED_BY(mu) = false;
  core::CancelFunc decision_cancel_ GUARDED_BY(mu);
  bool physical_action_started_ GUARDED_BY(mu) = false;
};

}  // namespace talveron::pilot::runtime
