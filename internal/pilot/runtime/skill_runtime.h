// The skill runtime: runs robot skill executions on the pilot, one skill
// worker process per execution and at most one execution per robot.
//
// Start claims the robot, stores the record "starting", starts the worker,
// stores "running" and reports "skill.started"; a worker task then runs the
// skill ("skill.run"), serves the worker's requests (the action bridge, see
// worker_requests.cpp) and settles the execution's end from the skill's
// result. A worker that dies is replaced once; a second death fails the
// execution, or interrupts it once a physical action was started. An
// execution that ends "interrupted" keeps its robot claimed until the
// process ends: a person has to check the robot.
//
// Every change of an execution's record is a read-change-save of the latest
// stored record under the execution's record lock, so concurrent changes
// (status, checkpoint, cursors, stop outcome) never overwrite each other.
//
// Lock order: an active skill's stop_mu, then its decision_mu, then the
// execution's record lock, then the active skill's mu, then the runtime's
// mu_. Only stop_mu is held across calls out: the safe stop holds it for
// its whole run, runner and worker calls included, so that a second stop
// and the worker task's settling wait for it. No other lock is held during
// a worker, runner, artifact, gateway or event sink call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pilot/actions/event_sink.h"
#include "internal/pilot/actions/runner.h"
#include "internal/pilot/artifacts/interfaces.h"
#include "internal/pilot/bindings/catalog.h"
#include "internal/pilot/records/skill_execution.h"
#include "internal/pilot/runtime/active_skill.h"
#include "internal/pilot/runtime/agent_gateway.h"
#include "internal/pilot/runtime/errors.h"
#include "internal/pilot/runtime/record_locks.h"
#include "internal/pilot/skills/catalog.h"
#include "internal/pilot/store/interfaces.h"
#include "internal/pilot/ticker/ticker.h"
#include "internal/pilot/worker/supervisor.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/mutex.h"
#include "pkg/core/task_group.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::pilot::runtime {

struct SkillStartRequest {
  std::string execution_id;  // empty: the runtime makes "skill-" + UUID
  std::string project_id;
  std::string task_id;
  std::string subtask_id;
  std::string robot_id;
  std::string skill_name;
  std::string version;  // empty: the enabled version
  core::Json input;     // object or null
};

// Observations of a robot for the worker's queries. Nothing in the pilot
// provides one yet; without one the queries answer null.
class ObservationSource {
 public:
  virtual ~ObservationSource() = default;
  virtual core::Result<core::Json> Get(const core::Context& ctx, const std::string& robot_id,
                                       const std::string& observation_ref) = 0;
  virtual core::Result<core::Json> Latest(const core::Context& ctx, const std::string& robot_id,
                                          const std::string& kind, const std::string& subject_ref,
                                          core::Duration max_age) = 0;
};

// The time budget of every safe stop when none is configured.
inline constexpr core::Duration kDefaultStopTimeout = std::chrono::seconds(15);
// The budget a deployment's pilot.worker_timeout_seconds gives: that many
// seconds, or kDefaultStopTimeout below 1.
core::Duration StopBudget(int64_t worker_timeout_seconds);

// What the runtime works with. Everything referenced outlives the runtime.
struct SkillRuntimeDeps {
  skills::SkillCatalog& skills;
  const bindings::Catalog& abilities;
  actions::Runner& runner;
  store::ActionJournal& journal;  // the runner's journal
  store::SkillExecutionStore& store;
  worker::WorkerSupervisor supervisor;
  AgentGateway* agent = nullptr;              // may be absent
  ObservationSource* observations = nullptr;  // may be absent
  const core::Clock& clock;                   // the wall clock of every time stamp
  ticker::WaitClock& wait_clock;              // paces Wait and the action polls
  // The longest a safe stop may take, whatever its caller's context allows
  // (see Stop).
  core::Duration stop_timeout = kDefaultStopTimeout;
};

class SkillRuntime {
 public:
  friend class SkillRuntimeTestPeer;  // serves worker requests directly in tests

  // How often Wait reads the record.
  static constexpr core::Duration kWaitPollInterval = std::chrono::milliseconds(10);

  explicit SkillRuntime(SkillRuntimeDeps deps);
  // Close.
  ~SkillRuntime();
  SkillRuntime(const SkillRuntime&) = delete;
  SkillRuntime& operator=(const SkillRuntime&) = delete;

  // Ends every worker context and joins every worker task. Whoever gave the
  // runtime its event sink or artifact service calls it before they go,
  // since a worker task that ends may still report through them. Records
  // stay as the ending left them (running ones are resumed by the next
  // Recover). Calling it again does nothing more.
  void Close() EXCLUDES(mu_);

  // None installs the sink that drops everything.
  void SetEventSink(actions::RuntimeEventSink* sink) EXCLUDES(mu_);
  void SetArtifactService(artifacts::ArtifactService* service) EXCLUDES(mu_);

  // Starts the execution; see the top of this file. ctx is not used: the
  // worker lives with the execution, not the request. A repeated start of
  // a stored execution id with the same robot, skill and (unresolved)
  // version returns the stored record and starts nothing; with another one
  // it fails "execution %s 已绑定到 %s/%s@%s". Resolve and binding errors
  // come back unchanged and store nothing; a claimed robot gives
  // ErrRobotBusy. A worker that fails to start leaves the record "failed"
  // (WORKER_START_FAILED) and frees the robot; the start error comes back
  // carrying that record (core::Error::As<records::SkillExecution>). A
  // stop that marks the record terminal while the worker starts wins: the
  // worker is killed, no skill runs, and the stored record comes back.
  core::Result<records::SkillExecution> Start(const core::Context& ctx, const SkillStartRequest& request) EXCLUDES(mu_);
  // The stored record, or the store's error (ErrExecutionNotFound).
  core::Result<records::SkillExecution> Get(std::string_view id);
  // Reads the record at once and every 10 ms until its status is terminal.
  // A read error comes back without record; when ctx ends first, the last
  // record read comes back as the error's data and the error is ctx's.
  core::Result<records::SkillExecution> Wait(const core::Context& ctx, std::string_view id);
  // Asks a worker started for this call alone ("skill.validate_input");
  // the answer object, or "Worker 输入预检返回非法结果" for another answer.
  core::Result<core::Json> ValidateInput(const core::Context& ctx, const std::string& name, const std::string& version,
                                         const core::Json& input);
  bool SkillInUse(std::string_view name, std::string_view version) const EXCLUDES(mu_);
  bool RobotInUse(std::string_view robot_id) const EXCLUDES(mu_);
  // Stops the execution safely: a pending agent decision is cancelled, the
  // skill's unfinished actions are stopped through the runner, then its
  // worker is asked ("skill.stop" with {id, source, reason, mode,
  // requested_at}) and answers with its stop outcome. Only an outcome whose
  // "safe" is the JSON boolean true gives "stopped" (the robot is freed and
  // the active skill removed); every doubt gives "interrupted" with one of
  // the stop codes, the worker killed and the robot kept claimed. Reports
  // "skill.stop.finalized" {status, error_code, error_message, stop_outcome}
  // once the worker was asked.
  //
  // The stop ends within stop_timeout, or earlier when ctx ends: an action
  // stop or a worker answer still missing then counts as unconfirmed
  // (ABILITY_STOP_UNCONFIRMED, WORKER_STOP_UNCONFIRMED), so a worker or an
  // ability that never answers cannot hold the caller for ever.
  //
  // A terminal execution comes back unchanged without error. Without an
  // active skill in this process the record becomes "interrupted"
  // (WORKER_NOT_FOUND) and comes back as the data of ErrManualCheckRequired.
  // A failed action stop comes back as the runner's error, a failed worker
  // call as the call's error, each carrying the record
  // (core::Error::As<records::SkillExecution>). A read error comes back
  // without record. A second stop of the same execution waits for the
  // first and finds its result.
  core::Result<records::SkillExecution> Stop(const core::Context& ctx, std::string_view id, std::string_view source,
                                             std::string_view reason, std::string_view mode) EXCLUDES(mu_);
  // Resumes every stored active execution after a restart: resolved,
  // claimed, a new worker, "running"; failures interrupt the execution
  // (SKILL_UNAVAILABLE, ROBOT_LOCK_CONFLICT, WORKER_RECOVERY_FAILED). Only
  // the listing's error comes back.
  core::Status Recover(const core::Context& ctx) EXCLUDES(mu_);

 private:
  // The worker request handler (worker_requests.cpp).
  core::Result<core::Json> HandleWorker(const core::Context& ctx, const std::string& id,
                                        const std::shared_ptr<ActiveSkill>& active, const std::string& method,
                                        const core::Json& params);
  core::Result<core::Json> StartWorkerAction(const core::Context& ctx, const std::shared_ptr<ActiveSkill>& active,
                                             const core::Json& params, const records::SkillExecution& record);
  core::Result<core::Json> WaitActionResult(const core::Context& ctx, const std::string& id,
                                            const std::shared_ptr<ActiveSkill>& active, const std::string& action_id);
  core::Result<core::Json> ActionFeedback(const core::Context& ctx, const std::string& id, const core::Json& params);
  // Reports "feedback.emitted" for each of items whose sequence is above the
  // stored cursor of the action's key and moves that cursor up to the
  // greatest one reported (never down; a failed save is ignored). While the
  // record cannot be read, fallback_cursor stands in for the stored one and
  // the stored record is left alone.
  void ReportFeedbackItems(const std::string& id, const records::ActionExecution& action,
                           const std::vector<records::AbilityFeedback>& items, int64_t& fallback_cursor);

  // The decision flow, ability evidence and execution summary
  // (decisions.cpp).
  //
  // Records the skill's decision request, sets "waiting_agent", waits for
  // the agent's reply through the gateway, checks that it answers exactly
  // this request and carries no field an agent may never set, records it,
  // sets "running", reports "agent.resolved" and gives the reply's payload.
  core::Result<core::Json> RequestAgent(const core::Context& ctx, const records::SkillExecution& record,
                                        const std::shared_ptr<ActiveSkill>& active, const core::Json& params);
  // Imports the files an ended action offers as artifact candidates into
  // the execution's workspace, publishes them and links them to the
  // action's sensor frames; a failed import is recorded in the action,
  // never fails it.
  records::ActionExecution ImportAbilityArtifacts(const core::Context& ctx, const std::string& id,
                                                  records::ActionExecution action);
  // Writes execution-summary.json (keys sorted, two-space indent, a final
  // line feed, mode 0600) into the execution's workspace and publishes it;
  // the artifact reference.
  core::Result<core::Json> PublishExecutionSummary(const core::Context& ctx, const records::SkillExecution& record);

  // The worker task owns process and ends it when it leaves.
  void SpawnWorkerTask(core::Context ctx, std::string id, std::shared_ptr<ActiveSkill> active,
                       std::shared_ptr<worker::WorkerProcess> process);
  void RunWorker(const core::Context& ctx, const std::string& id, const std::shared_ptr<ActiveSkill>& active,
                 const std::shared_ptr<worker::WorkerProcess>& process);
  bool RestartWorker(const core::Context& ctx, const std::string& id, const std::shared_ptr<ActiveSkill>& active,
                     const std::string& error_text);
  void InterruptSkill(const std::string& id, std::string_view code, const std::string& message);
  // Stop's last steps for an unconfirmed stop (stop.cpp): kills the worker,
  // ends the worker context and saves "interrupted" with the code and
  // message (best effort); the record as saved.
  records::SkillExecution InterruptStop(const std::string& id, const std::shared_ptr<ActiveSkill>& active,
                                        const std::shared_ptr<worker::WorkerProcess>& worker,
                                        const records::SkillExecution& fallback, std::string_view code,
                                        const std::string& message, const core::Json* outcome);
  void FailBeforePhysicalAction(const std::string& id, std::string_view code, const std::string& message);
  // Ends the execution with status and the error, frees the robot when
  // release is set, then reports "execution.terminal"; nothing when the
  // record was unreadable, already terminal or not saved (nothing reported).
  std::optional<records::SkillExecution> EndWithError(const std::string& id, std::string_view status,
                                                      std::string_view code, const std::string& message, bool release);
  void Cleanup(const std::string& id, const std::string& robot_id) EXCLUDES(mu_);
  void ReleaseRobot(const std::string& robot_id, const std::string& id) EXCLUDES(mu_);
  std::shared_ptr<ActiveSkill> GetActive(const std::string& id) const EXCLUDES(mu_);

  // What Update did.
  struct RecordUpdate {
    std::optional<records::SkillExecution> record;  // as changed; nothing when unreadable
    bool changed = false;                           // change edited it
    std::optional<core::Error> error;               // the read or save error
    bool ok() const { return !error.has_value(); }
  };
  // Reads the latest record under the execution's record lock, lets change
  // edit it (false: nothing to save) and saves it.
  RecordUpdate Update(std::string_view id, const std::function<bool(records::SkillExecution&)>& change);
  void Report(const records::SkillExecution& record, std::string_view event, const core::Json& fields) EXCLUDES(mu_);
  void Log(const records::SkillExecution& record, std::string_view level, std::string_view message,
           const core::Json& fields) EXCLUDES(mu_);
  actions::RuntimeEventSink& Events() const EXCLUDES(mu_);
  artifacts::ArtifactService* Artifacts() const EXCLUDES(mu_);

  SkillRuntimeDeps deps_;
  RecordLocks record_locks_;
  core::TaskGroup tasks_;  // the worker tasks

  mutable core::Mutex mu_;  // last in the lock order
  std::map<std::string, std::shared_ptr<ActiveSkill>, std::less<>> active_ GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> active_robots_ GUARDED_BY(mu_);  // robot id -> execution id
  actions::RuntimeEventSink* events_ GUARDED_BY(mu_);
  artifacts::ArtifactService* artifacts_ GUARDED_BY(mu_) = nullptr;
  bool closing_ GUARDED_BY(mu_) = false;
};

}  // namespace talveron::pilot::runtime
