// The server's one object for robots and their pilots.
//
// While a pilot is connected the service holds one session for it: an
// in-memory copy of the pilot's record and the queue of commands waiting
// to be written to it. Registration (Connect), heartbeats, the end of a
// session and the execution marks keep the stored pilot record, publish
// each change to the project event stream (EventSink) and as a device event
// to the device subscribers, and tell the availability observer when a
// robot becomes free for work. Every saved change of an execution goes to
// the execution observers, in their order; the service is also the robot
// tools' port (tool_port.h).
//
// Locking: mu_ guards the session, command, transfer and subscriber tables
// and every session's pilot copy. No store call, event publication or
// observer call is made while it is held; availability notices run on tasks
// of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/app/robot_execution_observer.h"
#include "internal/robot/background.h"
#include "internal/robot/change_signal.h"
#include "internal/robot/device.h"
#include "internal/robot/execution_start.h"
#include "internal/robot/execution_stop.h"
#include "internal/robot/session.h"
#include "internal/robot/sinks.h"
#include "internal/robot/state_reader.h"
#include "internal/robot/tool_port.h"
#include "internal/robot/transfer.h"
#include "internal/robotruntime/records/event.h"
#include "internal/store/robots.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/log/log.h"

namespace talveron::store {
class Admission;
class Artifacts;
class Enrollments;
class Projects;
class RobotExecutions;
class RobotPilots;
class RobotSkillPackages;
class Runs;
class RuntimeInstances;
class Workflows;
}  // namespace talveron::store

namespace talveron::robot {

// The store areas the service reads and writes; all required, each
// outliving the service.
struct StoreAreas {
  store::RobotPilots* pilots = nullptr;
  store::RobotExecutions* executions = nullptr;
  store::RobotSkillPackages* skill_packages = nullptr;
  store::Enrollments* enrollments = nullptr;  // the robots' desired skills
  store::RuntimeInstances* runtime_instances = nullptr;
  store::Admission* admission = nullptr;
  store::Runs* runs = nullptr;
  store::Workflows* workflows = nullptr;
  store::Projects* projects = nullptr;    // transfers
  store::Artifacts* artifacts = nullptr;  // transfers
};

// A new session: its command queue, its closed signal and the operation the
// connection runs when it ends.
struct PilotRegistration {
  std::shared_ptr<PilotCommandQueue> commands;
  std::stop_token closed;
  std::function<void()> disconnect;
};

class Service final : public robotruntime::EventSink, public ToolPort {
 public:
  // The areas, events and clock must outlive the service. logger tells of
  // the execution observers that fail.
  Service(StoreAreas store, robot::EventSink& events, const core::Clock& clock, log::Logger logger = log::Logger());
  // Waits for the availability notices still running.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The observers of execution changes, told in this order (the map
  // checkpoint of simulated robots before the workflow); replaces the
  // ones set before. Null entries are skipped; the observers must outlive
  // the service or be replaced first.
  void SetExecutionObservers(std::vector<app::RobotExecutionObserver*> observers) EXCLUDES(observers_mu_);
  // Set during wiring, before any pilot connects; may stay unset.
  void SetAvailabilityObserver(AvailabilityObserver* observer) { availability_ = observer; }
  // Called with the execution id just before each revision-checked save
  // of an execution event, so that tests can race it. Set before events
  // arrive.
  void SetBeforeEventSaveForTesting(std::function<void(const std::string&)> hook) {
    before_event_save_ = std::move(hook);
  }
  // Called with the execution id just before each revision-checked save
  // of a stop or a stop confirmation. Set before any stop.
  void SetBeforeStopSaveForTesting(std::function<void(const std::string&)> hook) {
    before_stop_save_ = std::move(hook);
  }

  // Registers a pilot without a skill report.
  core::Result<PilotRegistration> Connect(store::RobotPilot pilot) EXCLUDES(mu_);
  // Registers a pilot and replaces its stored skills with the report.
  core::Result<PilotRegistration> ConnectWithSkillSnapshot(store::RobotPilot pilot,
                                                           std::vector<store::RobotPilotSkill> skills) EXCLUDES(mu_);
  // Merges a pilot's report into its session; ErrPilotOffline without one.
  core::Status Heartbeat(const std::string& pilot_instance_id, const store::RobotPilot& update) EXCLUDES(mu_);
  // True while the pilot has an open session.
  bool IsOnline(const std::string& pilot_instance_id) const EXCLUDES(mu_);

  // Marks the robot busy with the execution, or idle for an empty id, on
  // the record given (read from the store by the caller).
  void SetPilotExecution(const std::string& execution_id, store::RobotPilot pilot) EXCLUDES(mu_);
  // Marks the robot interrupted with the execution.
  void SetPilotInterrupted(const std::string& execution_id, store::RobotPilot pilot) EXCLUDES(mu_);

  // The device view of every robot, the skill packages and the newest
  // executions, with the device event counter read before the lists.
  core::Result<DeviceSnapshot> GetDeviceSnapshot() EXCLUDES(mu_);
  // One robot's device view; the store's ErrNotFound when it has neither a
  // pilot nor a runtime instance.
  core::Result<core::Json> Device(const std::string& robot_id) override EXCLUDES(mu_);
  // Device events after the cursor, which must be 0 or the current
  // sequence: nothing is replayed.
  core::Result<DeviceSubscription> SubscribeDevices(int64_t after) EXCLUDES(mu_);
  // The device event counter.
  int64_t DeviceSequence() const { return device_sequence_.load(); }
  // The device subscriptions not yet cancelled.
  size_t DeviceSubscribers() const EXCLUDES(mu_);

  // Numbers one device event and offers it to every subscriber.
  void PublishDevice(const std::string& resource_type, const std::string& resource_id, const std::string& event_type,
                     int64_t revision, core::Json payload) EXCLUDES(mu_);
  // Publishes the pilot's device view; nothing when it cannot be built.
  void PublishPilotView(const std::string& event_type, const std::string& resource_type, const store::RobotPilot& pilot)
      EXCLUDES(mu_);
  // A runtime instance change: a device event, and a project event when
  // the instance belongs to a project. Always succeeds.
  core::Status PublishRuntimeEvent(const core::Context& ctx, const robotruntime::Event& event) override EXCLUDES(mu_);

  // Robot state and ability debugging (state_reader.cpp, ability_debug.cpp).
  //
  // Installs the state reader and its label, replacing the ones installed;
  // a reading already running keeps the reader it began with.
  void SetRobotStateReader(std::string source, StateReader reader) EXCLUDES(mu_);
  // The robot's physical state as the installed reader observes it inside
  // the scene instance of the robot's newest runtime instance; never fails.
  // The reader gets ctx limited to kStateReadLimit.
  StateReading ReadRobotState(const core::Context& ctx, const std::string& project_id,
                              const std::string& robot_id) override EXCLUDES(mu_);
  // Sends "ability.debug.start" with a new debug record and publishes
  // "ability_debug.started"; returns the record. Only the stored pilot
  // record tells whether the robot is busy (ErrRobotBusy). The store's
  // ErrNotFound without a pilot or without the ability instance,
  // ErrPilotOffline, ErrAbilityTaskUnknown for a task the instance does not
  // declare; input null stands for an empty object.
  core::Result<core::Json> StartAbilityDebug(const std::string& robot_id, const std::string& ability_instance_id,
                                             const std::string& task_name, const core::Json& input) EXCLUDES(mu_);
  // Sends "ability.debug.stop" for the debug id and publishes
  // "ability_debug.stopping"; returns the stop record. The pilot decides
  // whether the debug task exists and is the robot's.
  core::Result<core::Json> StopAbilityDebug(const std::string& robot_id, const std::string& debug_id) EXCLUDES(mu_);
  // A pilot's "ability.debug.status" report, published as the device event
  // "ability_debug.<status>".
  core::Status HandleAbilityDebugStatus(const std::string& pilot_instance_id, const core::Json& payload) EXCLUDES(mu_);

  // Commands. Queues the command on the pilot's session without waiting
  // and records it as pending until its acknowledgement; its id, or
  // ErrPilotOffline without an open session, or "Pilot 命令队列已满".
  core::Result<std::string> SendCommand(const std::string& pilot_instance_id, const std::string& type,
                                        core::Json payload) EXCLUDES(mu_);
  // Sends like SendCommand and waits for the acknowledgement: its result
  // object (null when the pilot sent none), or an error with the pilot's
  // text when it refused. The end of the session gives ErrPilotOffline,
  // the end of ctx its error; either way the command is no longer pending.
  core::Result<core::Json> SendCommandAndWait(const core::Context& ctx, const std::string& pilot_instance_id,
                                              const std::string& type, core::Json payload) EXCLUDES(mu_);
  // A skill command, sent only when no skill command for the same pilot,
  // payload "name" and "version" is pending; otherwise the pending one's id
  // with queued false.
  struct SkillCommandSent {
    std::string command_id;
    bool queued = false;
  };
  core::Result<SkillCommandSent> SendSkillCommandOnce(const std::string& pilot_instance_id, const std::string& type,
                                                      core::Json payload) EXCLUDES(mu_);
  // Matches a pilot's acknowledgement with its pending command and removes
  // it: "Pilot command.ack 无法匹配已下发命令" when the id is not pending for
  // this pilot (also once it has been pending for kPendingCommandLifetime).
  // An awaited command hands the acknowledgement to its sender. A rejection
  // first marks a skill "failed" or the execution of a refused start
  // ("failed") or stop ("interrupted"), then is returned as
  // "Pilot 命令 <type> (<id>) 失败: <message>". An accepted skill command
  // starts a desired-skill pass for the pilot's robot.
  core::Status HandleCommandAckResult(const std::string& pilot_instance_id, const std::string& command_id, bool ok,
                                      const std::string& error, const core::Json& result) EXCLUDES(mu_);
  // The commands sent and not yet acknowledged.
  size_t PendingCommands() const EXCLUDES(mu_);

  // One event of a pilot, in the order of its connection. "heartbeat"
  // updates the pilot's session (Heartbeat), "skill.status" stores the
  // pilot's report of one skill, "artifact.announce" grants an upload,
  // "ability.debug.status" is refused as not handled yet, and every other
  // type is an event of the execution in its "execution_id"
  // (execution_events.cpp).
  core::Status HandlePilotEvent(const std::string& pilot_instance_id, const std::string& event_type, int64_t sequence,
                                const core::Json& payload) EXCLUDES(mu_);
  // A reconnected pilot's report of the executions it still knows
  // (reconcile.cpp). Brings the robot's 100 most recently updated
  // executions, of every project and pilot, in line with the event journal
  // and the report: an ended status in the journal is applied, a reported
  // status replaces an active one, an active execution the pilot does not
  // report is interrupted, and the robot ends interrupted or idle. Returns
  // the reported executions still active, as records. A store error on the
  // first reads, a failed journal save or an observer error ends it;
  // changes made before stay. Report entries without a string
  // "execution_id" and "status", or naming other robots' executions, are
  // ignored.
  core::Result<core::Json> Reconcile(const std::string& pilot_instance_id, const core::Json& executions) EXCLUDES(mu_);

  // Transfers. Grants the transfer (making its token when empty) and
  // returns its token; expired grants are dropped from the table first.
  std::string AddTransfer(Transfer transfer) EXCLUDES(mu_);
  // The transfer of the token in that mode; ErrTransferUnavailable when
  // unknown, of another mode or expired, which also removes the token. An
  // upload transfer is used up by the take.
  core::Result<Transfer> TakeTransfer(const std::string& token, std::string_view mode) EXCLUDES(mu_);
  // The transfer of the token when it is granted to the pilot and not
  // expired; ErrTransferUnavailable otherwise. Removes nothing.
  core::Result<Transfer> FindTransfer(const std::string& token, const std::string& pilot_instance_id) const
      EXCLUDES(mu_);
  // One download grant for every artifact reference of the execution, as
  // the entries {"ref", "url"} of "execution.start". Only artifacts owned by
  // the execution's project owner, or by nobody, may be granted.
  core::Result<core::Json> AuthorizeArtifactDownloads(const store::RobotExecution& execution) EXCLUDES(mu_);
  // An artifact produced on the pilot: recorded as "pending", published,
  // and an upload granted and sent to the pilot as "artifact.upload".
  core::Status AnnounceArtifact(const std::string& pilot_instance_id, const core::Json& payload) EXCLUDES(mu_);
  // Publishes a mapping change as a device event and to the project stream.
  void PublishArtifactSync(const store::RobotArtifactMapping& mapping, const store::RobotExecution& execution,
                           const std::string& event_type, const std::string& resource_id, int64_t device_revision)
      EXCLUDES(mu_);
  // An upload stored as the artifact: the pilot's mapping becomes "synced"
  // with the artifact's id and size, published as a device event, to the
  // project stream and as "robot.artifact.synced". Fails when the mapping
  // is missing, cannot be saved or the execution cannot be read again; the
  // artifact stays stored either way.
  core::Status CompleteArtifactUpload(const Transfer& transfer, const std::string& artifact_id, int64_t size)
      EXCLUDES(mu_);
  // The transfers in the table, expired ones included until swept.
  size_t Transfers() const EXCLUDES(mu_);

  // Desired skills (desired_skills.cpp). All skill commands go through
  // SendSkillCommandOnce, so at most one per pilot, name and version is
  // outstanding.
  //
  // Stores the robot's desire for one version of a skill (replacing the
  // desire of the same name) and runs a pass in the caller's task. A pilot
  // offline, a robot without a pilot and a version never published are no
  // failure: the desire waits for a later pass. A blank robot id, name or
  // version fails with kDesiredSkillFieldsRequired (ErrInvalidRequest) and
  // stores nothing.
  core::Result<store::RobotDesiredSkill> SetDesiredSkill(const std::string& robot_id, const std::string& name,
                                                         const std::string& version, bool enabled) EXCLUDES(mu_);
  // Deletes the robot's desire of that name. When the robot's pilot is
  // online it is asked to uninstall the version the desire named, if it
  // reports that version; without a stored desire, the first version of
  // that name it reports. The store's ErrNotFound when the robot has no
  // pilot record (the desire is deleted all the same).
  core::Status RemoveDesiredSkill(const std::string& robot_id, const std::string& name) EXCLUDES(mu_);
  // One pass: the commands the robot's desires need, in name order; the
  // first failing command ends it. The store's ErrNotFound when the robot
  // has no pilot, ErrPilotOffline when its pilot has no session. Never
  // uninstalls.
  core::Status ReconcileDesiredSkills(const std::string& robot_id) EXCLUDES(mu_);
  // Runs a pass for the robot on a task of its own, its result dropped:
  // after a registration, a skill command's acknowledgement and a pilot's
  // skill report.
  void StartDesiredSkillPass(const std::string& robot_id) EXCLUDES(mu_);
  // "skill.install" with a fresh download grant of the published package
  // (the store's ErrNotFound for a version never published). The grant is
  // withdrawn again when nothing was queued, so no token outlives a command
  // that would name it.
  core::Status InstallSkill(const std::string& pilot_instance_id, const std::string& name, const std::string& version)
      EXCLUDES(mu_);
  // "skill.enable" or "skill.disable".
  core::Status SetSkillEnabled(const std::string& pilot_instance_id, const std::string& name,
                               const std::string& version, bool enabled) EXCLUDES(mu_);
  // "skill.uninstall".
  core::Status UninstallSkill(const std::string& pilot_instance_id, const std::string& name, const std::string& version)
      EXCLUDES(mu_);

  // Publishes an execution change to the project event stream and as a
  // device event. The payload's "sequence" numbers the event (0 without).
  void PublishExecution(const std::string& event_type, const core::Json& payload,
                        const store::RobotExecution& execution) EXCLUDES(mu_);

  // Executions (execution_start.cpp). Checks the request, the caller's
  // scope, the robot, its pilot and the skill, has the pilot validate the
  // input, stores the execution "queued" and queues "execution.start"
  // without waiting for the skill. A request key seen before answers the
  // stored execution (ErrRequestConflict when the request differs); a
  // failure after the execution was stored answers it with the error. A
  // missing identity field is ErrInvalidRequest, an input the pilot refuses
  // ErrSkillInputInvalid.
  RunResult Run(const core::Context& ctx, const RunRequest& request) override EXCLUDES(mu_, admissions_mu_);
  // ErrSkillOutsideTask unless the workflow request lies in its running,
  // confirmed workflow's scope, task and subtask.
  core::Status ValidateTaskSkillScope(const RunRequest& request) override;
  // ErrDirectRunScope unless the run is the robot agent's running
  // conversation run of the project for this robot.
  core::Status ValidateDirectRunScope(const std::string& project_id, const std::string& run_id,
                                      const std::string& agent_id, const std::string& robot_id) override;
  // ErrDirectRunScope when the robot's newest runtime instance belongs to
  // another project.
  core::Status ValidateRobotProject(const std::string& project_id, const std::string& robot_id);
  // The robot's active pilot and that pilot's skills.
  core::Result<RobotWithSkills> GetRobot(const std::string& robot_id) override;
  // The detail of the skill version the robot's pilot has installed and
  // enabled (SkillPackages::GetInstalledSkillPackageDetail).
  core::Result<SkillPackageDetail> GetInstalledSkillPackageDetail(const std::string& robot_id, std::string_view name,
                                                                  std::string_view version) override;
  // The robot's admission lock: Run only tries it, a stop waits for it.
  core::Mutex& RobotAdmission(const std::string& robot_id) EXCLUDES(admissions_mu_);

  // Stops and confirmations (execution_stop.cpp). Every save there is
  // guarded by the execution's revision: a conflict reads the execution
  // again and applies the change to that, or refuses when it no longer
  // may, so no pilot event is lost and a refusal changes nothing.
  //
  // Asks the execution's pilot to stop it and marks it "stopping"; holds
  // the robot's admission lock while it does. An active execution, or an
  // "interrupted" one still the online pilot's current work, may be
  // stopped; ErrExecutionNotActive otherwise (ErrPilotOffline for an
  // interrupted one whose pilot is offline). When the command cannot be
  // queued the execution becomes "interrupted" with "PILOT_OFFLINE" and the
  // queueing error is returned. A non-empty project id must be the
  // execution's (the store's ErrNotFound). The execution comes back with
  // the error whenever it was read and the project matched.
  ExecutionResult Stop(const core::Context& ctx, const std::string& project_id, const std::string& execution_id,
                       const std::string& reason) override EXCLUDES(mu_, admissions_mu_);
  // Stop, then waits, without lock and woken by each change of an
  // execution, until the execution has ended: ErrNoSafeStopEvidence for
  // "stopped" without "safe" true, ErrPhysicalStateUnknown for
  // "interrupted", no error for every other end. An execution that had
  // already ended (not interrupted) is no error. The end of ctx returns
  // its error with the execution as last read.
  ExecutionResult StopAndWait(const core::Context& ctx, const std::string& project_id, const std::string& execution_id,
                              const std::string& reason) EXCLUDES(mu_, admissions_mu_);
  // An operator's word that the robot of an ended or stopping execution is
  // safe: the execution becomes "stopped" with the operator's evidence and
  // its robot idle when it was busy with it. Identity, project, robot,
  // user and reason are required (store's ErrInvalidState); a stored
  // execution must match expected (project, robot, and task, subtask and
  // run where given; else the store's ErrNotFound) and be "failed",
  // "stopped", "stopping", "cancelled" or "interrupted" (ErrInvalidState);
  // one the store does not know is created from expected. Confirming again
  // writes nothing. The observer's error comes back with the execution.
  ExecutionResult ConfirmOperatorStop(const core::Context& ctx, const store::RobotExecution& expected,
                                      const std::string& user_id, const std::string& reason) EXCLUDES(mu_);
  // The server's own simulation holds the robot: its active or interrupted
  // execution becomes "stopped" with managed-simulation evidence. An empty
  // execution id or an execution in another state is no error; one of
  // another project or robot the store's ErrNotFound. The observer's error
  // is returned.
  core::Status ConfirmManagedSimulationHold(const core::Context& ctx, const std::string& project_id,
                                            const std::string& robot_id, const std::string& execution_id,
                                            const std::string& reason) EXCLUDES(mu_);
  // Sends "agent.reply" with the payload to the execution's pilot, not
  // awaited; the execution is not looked at beyond its pilot.
  core::Status ReplyAgentRequest(const std::string& execution_id, const core::Json& payload) EXCLUDES(mu_);

  // Direct runs (direct_runs.cpp).
  //
  // Waits, woken by each change of an execution, until the execution has
  // ended or waits for its agent; returns it as last read. When ctx ends
  // first, the execution's run is stopped (StopDirectRun, limited to
  // kDirectRunStopLimit) and ctx's error returned.
  ExecutionResult WaitDirectExecution(const core::Context& ctx, const store::RobotExecution& execution) override
      EXCLUDES(mu_, admissions_mu_);
  // A cancelled conversation run: moves the direct run to "cancelling" and
  // stops its executions.
  core::Status StopDirectRun(const core::Context& ctx, const std::string& run_id) EXCLUDES(mu_, admissions_mu_);
  // A finished conversation run ("completed", "failed" or "cancelled", else
  // the store's ErrInvalidState, stopping nothing): stops what its
  // executions still do, then announces its robot ("robot.run.finished")
  // and tells the availability observer. A run that never held a robot
  // needs nothing.
  core::Status FinishDirectRun(const core::Context& ctx, const std::string& run_id) EXCLUDES(mu_, admissions_mu_);

  // Whether two records differ in anything but last_seen_at and revision.
  static bool PilotStatusChanged(const store::RobotPilot& before, const store::RobotPilot& after);
  // Online, idle, without execution and with a ready ability framework.
  static bool PilotAvailable(const store::RobotPilot& pilot);

  // Waits for the availability notices started so far (for tests and
  // shutdown).
  void WaitBackgroundTasks() { background_.Wait(); }

 private:
  core::Result<PilotRegistration> ConnectPilot(store::RobotPilot pilot, std::vector<store::RobotPilotSkill> skills,
                                               bool skills_reported) EXCLUDES(mu_);
  void Disconnect(const std::string& pilot_instance_id, const std::shared_ptr<PilotSession>& expected) EXCLUDES(mu_);
  // Takes the session out of the table when it is still the one there.
  void DropSession(const std::string& pilot_instance_id, const std::shared_ptr<PilotSession>& expected) EXCLUDES(mu_);
  void RemoveSkillCommandsLocked(const std::string& pilot_instance_id) REQUIRES(mu_);
  // Drops the commands pending longer than kPendingCommandLifetime; an
  // awaited command is removed by its sender.
  void SweepCommandsLocked(core::Time now) REQUIRES(mu_);
  // Offers the command to the pilot's session and records it as pending.
  core::Status QueueCommandLocked(const std::string& pilot_instance_id, PilotCommand command,
                                  std::shared_ptr<CommandAckQueue> waiter) REQUIRES(mu_);
  void RemoveCommand(const std::string& command_id) EXCLUDES(mu_);
  // What a refused command does to the skill or execution it names.
  core::Status ApplyRejection(const std::string& pilot_instance_id, const PilotCommand& command,
                              const std::string& message);
  // A refused "execution.start": the execution fails and its robot is idle
  // again. A refused "execution.stop": the execution and the robot are
  // interrupted. Nothing changes for an execution that is another pilot's
  // or no longer active.
  core::Status FailRejectedExecution(const std::string& pilot_instance_id, const std::string& execution_id,
                                     const std::string& message);
  core::Status InterruptRejectedStop(const std::string& pilot_instance_id, const std::string& execution_id,
                                     const std::string& message);
  core::Status EndRejectedExecution(const std::string& pilot_instance_id, const std::string& execution_id,
                                    const std::string& message, bool stop);
  // Tells every execution observer of a saved change, in their order
  // (execution_events.cpp). A failing observer is logged ("Execution
  // 观察者处理失败") and the next one is still told, so that a simulation
  // runtime that cannot be reached never keeps the workflow from learning
  // that an execution ended; the first error is returned once all have
  // been told.
  core::Status NotifyExecutionChanged(const core::Context& ctx, const store::RobotExecution& execution,
                                      const std::string& event_type, const core::Json& payload) EXCLUDES(observers_mu_);
  // The pilot event branches (skill_status.cpp, execution_events.cpp).
  core::Status HandleSkillStatus(const std::string& pilot_instance_id, const core::Json& payload) EXCLUDES(mu_);
  core::Status HandleExecutionEvent(const std::string& pilot_instance_id, const std::string& event_type,
                                    int64_t sequence, const core::Json& payload) EXCLUDES(mu_);
  // Applies the event to the execution read and saves it guarded by its
  // revision; a conflict reads the execution again and applies the event
  // to that.
  core::Result<store::RobotExecution> SaveExecutionEvent(store::RobotExecution execution, const std::string& event_type,
                                                         const core::Json& payload) EXCLUDES(mu_);
  // Reconciliation (reconcile.cpp). The journal's newest ended status of
  // the execution, when it differs from the stored one, applied and saved;
  // the payload is the journal entry's with its "sequence".
  struct RecoveredTerminal {
    store::RobotExecution execution;
    core::Json payload;
    bool changed = false;
  };
  core::Result<RecoveredTerminal> RecoverPersistedExecutionTerminal(store::RobotExecution execution) EXCLUDES(mu_);
  // Marks the robot idle, or interrupted, when the event ended the
  // execution it is busy with.
  void MarkPilotAfterEvent(const std::string& pilot_instance_id, const store::RobotExecution& execution) EXCLUDES(mu_);
  void MarkPilot(std::string execution_id, store::RobotPilot pilot, const char* robot_status, const char* event_type,
                 bool notify) EXCLUDES(mu_);
  void PublishPilotEvent(const std::string& event_type, const store::RobotPilot& pilot) EXCLUDES(mu_);
  void NotifyRobotAvailable(const store::RobotPilot& pilot);

  // Stops and direct runs (execution_stop.cpp, direct_runs.cpp).
  //
  // What a change makes of the execution it is given: saved, or kept as
  // stored (nothing is written). An error refuses the change.
  enum class ChangeVerdict { kSave, kKeep };
  using ExecutionChange = std::function<core::Result<ChangeVerdict>(store::RobotExecution&)>;
  // Applies change to execution and saves it with the next revision,
  // guarded by the revision read; a conflict reads the execution again
  // and applies change to that. execution is left as last read or saved;
  // the result tells whether it was saved.
  core::Result<bool> SaveExecutionChange(store::RobotExecution& execution, const ExecutionChange& change);
  // Why the execution may not be stopped now; nothing when it may.
  std::optional<core::Error> StopRefusal(const store::RobotExecution& execution) EXCLUDES(mu_);
  // Waits until the execution's status has ended, or until done says the
  // execution read is what the caller waits for; ctx's end returns its
  // error with the execution as last read.
  ExecutionResult AwaitExecution(const core::Context& ctx, store::RobotExecution last,
                                 const std::function<bool(const store::RobotExecution&)>& done);
  // Marks the robot idle when its active pilot is busy with the execution.
  void ReleaseRobotOf(const store::RobotExecution& execution) EXCLUDES(mu_);
  // Moves a direct run that is still going to "cancelling".
  core::Status CancelDirectRun(const std::string& run_id);
  // Stops every execution of the run that is active or interrupted; the
  // failures joined, each kept.
  core::Status StopDirectRunExecutions(const core::Context& ctx, const std::string& run_id)
      EXCLUDES(mu_, admissions_mu_);

  core::Result<core::Json> DeviceView(store::RobotPilot pilot) EXCLUDES(mu_);
  static core::Json RuntimeDeviceView(const robotruntime::RuntimeInstance& instance);
  core::Time Now() const;
  // Ends a stored execution that was not dispatched (revision 2).
  void EndUndispatched(store::RobotExecution& execution, std::string_view status, std::string_view code,
                       const core::Error& cause, bool touch);

  store::RobotPilots& pilots_;
  store::RobotExecutions& executions_;
  store::RobotSkillPackages& skill_packages_;
  store::Enrollments& enrollments_;
  store::RuntimeInstances& runtime_instances_;
  store::Admission& store_admission_;
  store::Runs& runs_;
  store::Workflows& workflows_;
  store::Projects& projects_;
  store::Artifacts& artifacts_;
  robot::EventSink& events_;
  const core::Clock& clock_;
  const log::Logger logger_;
  // Read on the pilots' reading tasks; guarded or atomic so that they may
  // be set while pilots are connected. No observer is called while
  // observers_mu_ is held.
  core::Mutex observers_mu_;
  std::vector<app::RobotExecutionObserver*> observers_ GUARDED_BY(observers_mu_);
  std::atomic<AvailabilityObserver*> availability_{nullptr};
  std::function<void(const std::string&)> before_event_save_;
  std::function<void(const std::string&)> before_stop_save_;
  // Counts every published execution change; waits for an execution sleep
  // on it.
  ChangeSignal execution_changes_;

  mutable core::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<PilotSession>> sessions_ GUARDED_BY(mu_);
  std::map<std::string, PendingCommand> commands_ GUARDED_BY(mu_);
  std::set<std::shared_ptr<DeviceQueue>> subscribers_ GUARDED_BY(mu_);
  std::map<std::string, Transfer, std::less<>> transfers_ GUARDED_BY(mu_);
  std::atomic<int64_t> device_sequence_{0};
  // The installed state reader and its label (state_reader.cpp).
  StateReader state_reader_ GUARDED_BY(mu_);
  std::string state_source_ GUARDED_BY(mu_);
  // One lock per robot, made on first use and never removed.
  core::Mutex admissions_mu_;
  std::map<std::string, std::unique_ptr<core::Mutex>> admissions_ GUARDED_BY(admissions_mu_);

  BackgroundTasks background_;
};

}  // namespace talveron::robot
