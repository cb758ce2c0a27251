// Run: starting a robot execution, and the scope checks before it.
#include "internal/robot/execution_start.h"

#include <string>
#include <utility>

#include "internal/robot/errors.h"
#include "internal/robot/service.h"
#include "internal/robotruntime/records/types.h"
#include "internal/store/admission.h"
#include "internal/store/errors.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/runs.h"
#include "internal/store/runtime_instances.h"
#include "internal/store/workflows.h"
#include "pkg/core/canonical_json.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/pilotproto/pilotproto.h"

namespace talveron::robot {

namespace {

// Starts a skill on a robot and decides beforehand whether the request may do so. Run checks the
// request's scope, answers a known request key from the stored execution, takes the robot's
// admission lock without waiting, lets the pilot validate the input, stores the execution as
// queued and sends the start command. Until the execution is stored a failure leaves nothing
// behind; after that it must be ended through EndUndispatched and returned with the error. Scope
// is checked either against a running conversation or against a confirmed workflow with its task
// and subtask, and missing or malformed data there leads to refusal.
std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// A list of strings under key of a JSON object; nothing when it is not one.
std::optional<std::vector<std::string>> StringList(const core::Json& object, const char* key) {
  // A missing or null key gives an empty list, which StringAllowed reads as no restriction. A
  // value of the wrong type gives nothing, which the caller turns into a refusal.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::vector<std::string>{};
  if (!it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const core::Json& item : *it) {
    // One bad item spoils the whole list. Skipping it could leave the list empty, and an empty
    // list allows everything.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The object of a raw JSON column; nothing when it is not an object.
std::optional<core::Json> RawObject(const core::Json& raw) {
  auto parsed = core::Parse(core::RawText(raw));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return *parsed;
}

std::string StringAt(const core::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// One of the three ids is enough. A request with only some of them is thus sent to
// ValidateTaskSkillScope, which refuses it for the missing ones, instead of passing as unscoped.
bool IsWorkflowRequest(const RunRequest& r) {
  return !r.task_id.empty() || !r.workflow_id.empty() || !r.subtask_id.empty();
}
// Not the exact opposite of a workflow request: a run id with a workflow id but no task satisfies
// both, and Run refuses that mix.
bool IsDirectRequest(const RunRequest& r) { return r.task_id.empty() && !r.run_id.empty(); }

// ErrRobotReserved as "Robot 已有活动 Execution: <holder>", both identities kept.
core::Error BusyBecause(const core::Error& reserved) {
  return core::Error::WrapText(ErrRobotBusy.Message() + ": " + reserved.Message(), {ErrRobotBusy, reserved});
}

// For failures with no execution to show. Paths that have a stored one return it together with the
// error.
RunResult Failed(core::Error err) { return RunResult{{}, std::move(err)}; }

}  // namespace

std::string RobotRequestDigest(const RunRequest& r) {
  // The run id counts only without a task: the same request for task t1 from run a and from run b
  // has one digest. The request key, agent id and artifact references are left out, so differences
  // in them do not make a conflict.
  core::Json values =
      core::Json::array({r.project_id, r.workflow_id, r.task_id, r.subtask_id,
                         r.task_id.empty() ? r.run_id : std::string(), r.robot_id, r.skill_name, r.skill_version});
  // A missing input is hashed as null, the same as an input that is null.
  values.push_back(r.input ? *r.input : core::Json());
  return core::Sha256Hex(core::MarshalCanonical(values));
}

bool SameRunRequest(const store::RobotExecution& stored, const RunRequest& request) {
  // A stored digest decides alone. The comparison of fields below serves records that have none.
  if (!stored.request_digest.empty()) return stored.request_digest == RobotRequestDigest(request);
  const core::Json input = request.input ? *request.input : core::Json();
  return stored.robot_id == request.robot_id && stored.skill_name == request.skill_name &&
         stored.skill_version == request.skill_version && core::Marshal(stored.input) == core::Marshal(input);
}

bool StringAllowed(const std::vector<std::string>& allowed, std::string_view value) {
  // An empty list means no restriction, not that nothing is allowed.
  if (allowed.empty()) return true;
  // Blanks around either side are ignored, so " r1 " in the list allows "r1".
  const std::string_view want = TrimBlank(value);
  for (const std::string& item : allowed) {
    if (TrimBlank(item) == want) return true;
  }
  return false;
}

core::Mutex& Service::RobotAdmission(const std::string& robot_id) {
  // Guards the map only and is released on return, so waiting for one robot never blocks the
  // look-up of another.
  core::MutexLock lock(admissions_mu_);
  auto& entry = admissions_[robot_id];
  // The mutex lives behind a pointer, so its address stays the same when the map grows. The caller
  // holds a reference to it after the map is unlocked, so an entry must not be removed while in
  // use.
  if (!entry) entry = std::make_unique<core::Mutex>();
  return *entry;
}

core::Status Service::ValidateRobotProject(const std::string& project_id, const std::string& robot_id) {
  auto instance = runtime_instances_.GetLatestRuntimeByRobot(core::Context::Background(), robot_id);
  if (!instance) {
    // A robot without a runtime instance is tied to no project and passes; other read errors are
    // reported and do not count as a pass.
    if (core::Is(instance.error(), robotruntime::ErrInstanceNotFound)) return core::Ok();
    return core::Fail(instance.error());
  }
  if (!instance->project_id.empty() && instance->project_id != project_id) return core::Fail(ErrDirectRunScope);
  return core::Ok();
}

core::Status Service::ValidateDirectRunScope(const std::string& project_id, const std::string& run_id,
                                             const std::string& agent_id, const std::string& robot_id) {
  // The agent must be the robot's own: its id is the fixed prefix followed by the robot id.
  if (project_id.empty() || run_id.empty() || robot_id.empty() ||
      agent_id != std::string(store::kRobotAgentPrefix) + robot_id) {
    return core::Fail(ErrDirectRunScope);
  }
  auto run = runs_.GetRunSession(run_id);
  // The run must be a running conversation of this project and agent without task or workflow. A
  // run that names no robot yet is accepted, one that names another is not. A failed read gives
  // the same scope error.
  if (!run || run->project_id != project_id || run->agent_id != agent_id || run->kind != "conversation" ||
      !run->task_id.empty() || !run->workflow_id.empty() || run->status != "running" ||
      (!run->robot_id.empty() && run->robot_id != robot_id)) {
    return core::Fail(ErrDirectRunScope);
  }
  return ValidateRobotProject(project_id, robot_id);
}

core::Status Service::ValidateTaskSkillScope(const RunRequest& r) {
  auto outside = [] { return core::Fail(ErrSkillOutsideTask); };
  if (r.project_id.empty() || r.workflow_id.empty() || r.task_id.empty() || r.subtask_id.empty() ||
      r.robot_id.empty()) {
    return outside();
  }
  auto workflow = workflows_.GetWorkflow(r.workflow_id);
  // The revision must equal the confirmed one, so a workflow changed after its confirmation, say
  // revision 4 confirmed at 3, can't start skills.
  if (!workflow || workflow->project_id != r.project_id || workflow->status != store::kWorkStatusRunning ||
      workflow->revision != workflow->confirmed_revision) {
    return outside();
  }
  const std::string scope_text = core::RawText(workflow->approved_scope);
  // A null or blank scope sets no limits on robots and skills. A scope that is present but not an
  // object is refused, since its limits can't be read.
  if (!workflow->approved_scope.is_null() && !TrimBlank(scope_text).empty()) {
    auto scope = RawObject(workflow->approved_scope);
    if (!scope) return outside();
    auto robots = StringList(*scope, "robot_ids");
    auto skills = StringList(*scope, "allowed_skills");
    if (!robots || !skills || !StringAllowed(*robots, r.robot_id) || !StringAllowed(*skills, r.skill_name)) {
      return outside();
    }
  }
  auto task = workflows_.GetTask(r.task_id);
  // The task must belong to this workflow and be assigned to this very robot. The chain of ids is
  // checked link by link, here and for the subtask below, so ids from different workflows can't be
  // combined.
  if (!task || task->workflow_id != r.workflow_id || task->status != store::kWorkStatusRunning ||
      task->assigned_robot_id != r.robot_id || task->required_role != store::kRobotTaskRole) {
    return outside();
  }
  auto subtask = workflows_.GetSubTask(r.subtask_id);
  if (!subtask || subtask->task_id != r.task_id || subtask->status != store::kWorkStatusRunning ||
      subtask->kind != "robot_skill") {
    return outside();
  }
  auto subtask_spec = RawObject(subtask->spec_json);
  if (!subtask_spec) return outside();
  if (TrimBlank(StringAt(*subtask_spec, "skill_name")) != TrimBlank(r.skill_name)) return outside();
  const std::string version = std::string(TrimBlank(StringAt(*subtask_spec, "skill_version")));
  // The skill name must match the subtask's, while the version is compared only if the subtask
  // names one: with "1.2" only 1.2 passes, with none any version does.
  if (!version.empty() && version != TrimBlank(r.skill_version)) return outside();
  return core::Ok();
}

core::Result<RobotWithSkills> Service::GetRobot(const std::string& robot_id) {
  auto pilot = pilots_.GetActiveRobotPilot(robot_id);
  if (!pilot) return core::Fail(pilot.error());
  auto skills = pilots_.ListRobotPilotSkills(pilot->pilot_instance_id);
  if (!skills) return core::Fail(skills.error());
  return RobotWithSkills{std::move(*pilot), std::move(*skills)};
}

void Service::EndUndispatched(store::RobotExecution& execution, std::string_view status, std::string_view code,
                              const core::Error& cause, bool touch) {
  execution.status = std::string(status);
  // Fixed, because callers pass an execution that was just inserted with revision 1 and has not
  // been sent to the pilot. For a record saved in between this number would be wrong.
  execution.revision = 2;
  if (touch) execution.updated_at = Now();
  execution.error = core::Json{{"code", std::string(code)}, {"message", cause.Message()}};
  // The failure reported is the first cause; a failed save adds nothing.
  (void)executions_.SaveRobotExecution(execution);
  // Comes after the save, so that whoever is woken finds the ended record.
  execution_changes_.Notify();
}

// The result can hold an execution and an error at once: a key conflict and a failure after
// storing both return the record along with the reason.
RunResult Service::Run(const core::Context& ctx, const RunRequest& request) {
  // 1-2
  if (request.project_id.empty() || request.robot_id.empty() || request.skill_name.empty() ||
      request.skill_version.empty() || request.request_key.empty()) {
    return Failed(core::Error::WrapText("project_id、robot_id、skill_name、skill_version 和 request_key 必填",
                                        ErrInvalidRequest));
  }
  if (auto err = ctx.Err()) return Failed(*err);
  // 3-4
  if (auto ok = ValidateRobotProject(request.project_id, request.robot_id); !ok) return Failed(ok.error());
  const bool direct = IsDirectRequest(request);
  if (direct) {
    if (!request.workflow_id.empty() || !request.subtask_id.empty()) return Failed(ErrDirectRunScope);
    if (auto ok = ValidateDirectRunScope(request.project_id, request.run_id, request.agent_id, request.robot_id); !ok) {
      return Failed(ok.error());
    }
  }
  // 5: a request key seen before.
  auto existing = executions_.GetRobotExecutionByRequest(request.project_id, request.request_key);
  // Comes before the admission lock and the busy checks, so a retry gets its execution back even
  // while the robot is busy with it. The same key with different content returns the stored
  // execution and a conflict.
  if (existing) {
    if (SameRunRequest(*existing, request)) return RunResult{std::move(*existing), std::nullopt};
    return RunResult{std::move(*existing), ErrRequestConflict};
  }
  if (!core::Is(existing.error(), store::ErrNotFound)) return Failed(existing.error());
  // 6: one Run per robot at a time; the second does not wait.
  core::Mutex& admission_mu = RobotAdmission(request.robot_id);
  // Taking the lock by attempt means that a second caller is told the robot is busy at once. The
  // guard below adopts the held lock and releases it on every return, so it covers the pilot's
  // validation and the dispatch too.
  if (!admission_mu.TryLock()) return Failed(ErrRobotBusy);
  core::MutexLock admission(admission_mu, std::adopt_lock);
  // 7
  const RunRequest& received = request;
  std::optional<core::Json> input = request.input;
  // 8-9
  if (IsWorkflowRequest(request)) {
    if (auto ok = ValidateTaskSkillScope(request); !ok) return Failed(ok.error());
  }
  // An early answer that saves asking the pilot. AdmitRobotExecution can still find the robot
  // reserved later.
  if (auto held = store_admission_.CheckRobotAdmission(request.robot_id, request.task_id, request.run_id); !held) {
    if (core::Is(held.error(), store::ErrRobotReserved)) return Failed(BusyBecause(held.error()));
    return Failed(held.error());
  }
  // 10-13
  auto pilot = pilots_.GetActiveRobotPilot(request.robot_id);
  if (!pilot) return Failed(core::Error::Wrap("读取Robot " + request.robot_id + "绑定的Pilot", pilot.error()));
  if (store::PilotHoldsRobot(*pilot)) return Failed(ErrRobotBusy);
  if (!IsOnline(pilot->pilot_instance_id)) return Failed(ErrPilotOffline);
  auto skill = pilots_.GetRobotPilotSkill(pilot->pilot_instance_id, request.skill_name, request.skill_version);
  if (!skill || !skill->enabled || skill->status != "installed") return Failed(ErrSkillUnavailable);
  // 14: the pilot validates (and may normalise) the input.
  core::Json validate = {
      {"name", request.skill_name}, {"version", request.skill_version}, {"input", input ? *input : core::Json()}};
  auto verdict = SendCommandAndWait(ctx, pilot->pilot_instance_id, "skill.validate_input", std::move(validate));
  if (!verdict) return Failed(core::Error::Wrap("校验Robot Skill输入", verdict.error()));
  auto valid = verdict->is_object() ? verdict->find("valid") : verdict->end();
  // Only a boolean true passes. A reply that is no object, or has "valid" missing or of another
  // type, counts as invalid input.
  if (!verdict->is_object() || valid == verdict->end() || !valid->is_boolean() || !valid->get<bool>()) {
    const std::string why = verdict->is_object() ? StringAt(*verdict, "error") : "";
    return Failed(core::Error::WrapText(ErrSkillInputInvalid.Message() + ": " + why, ErrSkillInputInvalid));
  }
  // The pilot's version replaces the input only when it is an object; otherwise the request's own
  // is kept.
  if (auto normalised = verdict->find("input"); normalised != verdict->end() && normalised->is_object()) {
    input = *normalised;
  }
  // 15
  if (auto err = ctx.Err()) return Failed(*err);
  // 16
  store::RobotExecution execution;
  execution.id = core::NewID("rex-");
  execution.project_id = request.project_id;
  execution.workflow_id = request.workflow_id;
  execution.task_id = request.task_id;
  execution.subtask_id = request.subtask_id;
  execution.run_id = request.run_id;
  execution.robot_id = request.robot_id;
  execution.pilot_instance_id = pilot->pilot_instance_id;
  execution.skill_name = request.skill_name;
  execution.skill_version = request.skill_version;
  execution.request_key = request.request_key;
  // Taken from the request as received, not from the normalised input. A retry sends the original
  // again and must produce the same digest to be recognised.
  execution.request_digest = RobotRequestDigest(received);
  execution.status = std::string(store::kExecutionQueued);
  execution.input = input ? *input : core::Json();
  execution.artifact_refs = request.artifact_refs;
  execution.revision = 1;
  execution.created_at = execution.updated_at = Now();
  // 17
  auto admitted = store_admission_.AdmitRobotExecution(execution, request.agent_id);
  if (!admitted) {
    if (core::Is(admitted.error(), store::ErrRobotReserved)) return Failed(BusyBecause(admitted.error()));
    // The state changed between the scope check and the insert; the error is given in the terms of
    // the kind of request it was.
    if (core::Is(admitted.error(), store::ErrInvalidState)) {
      if (direct) return Failed(ErrDirectRunScope);
      if (!request.task_id.empty()) return Failed(ErrSkillOutsideTask);
    }
    return Failed(admitted.error());
  }
  // Another request with the same key was stored after the look-up above. The admission lock is
  // per robot, so it does not hold back one for a different robot. The answer follows the same
  // rule as for a known key.
  if (!admitted->inserted) {
    if (SameRunRequest(admitted->execution, received)) return RunResult{std::move(admitted->execution), std::nullopt};
    return RunResult{std::move(admitted->execution), ErrRequestConflict};
  }
  // From here on the execution exists in the store, so every failure below has to end it before
  // returning.
  execution = std::move(admitted->execution);
  // 18
  auto downloads = AuthorizeArtifactDownloads(execution);
  if (!downloads) {
    EndUndispatched(execution, store::kExecutionFailed, kArtifactDownloadFailed, downloads.error(), false);
    return RunResult{std::move(execution), downloads.error()};
  }
  // 19
  std::optional<core::Error> cancelled = ctx.Err();
  if (!cancelled && direct) {
    // Checked a second time because the conversation may have ended while the pilot was
    // validating. A lost scope is handled like a cancelled context.
    if (auto ok = ValidateDirectRunScope(request.project_id, request.run_id, request.agent_id, request.robot_id); !ok) {
      cancelled = ok.error();
    }
  }
  if (cancelled) {
    EndUndispatched(execution, store::kExecutionStopped, kCancelledBeforeDispatch, *cancelled, false);
    PublishExecution("robot.execution.stopped", core::Json{{"reason", "cancelled_before_dispatch"}}, execution);
    return RunResult{std::move(execution), *cancelled};
  }
  // 20
  SetPilotExecution(execution.id, *pilot);
  // Published before the command is sent, because the pilot may report on the execution as soon as
  // it has the command, and "queued" should come first.
  PublishExecution("robot.execution.queued", core::Json{{"status", std::string(store::kExecutionQueued)}}, execution);
  auto sent = SendCommand(pilot->pilot_instance_id, "execution.start",
                          core::Json{{"execution", store::ToJson(execution)}, {"artifact_downloads", *downloads}});
  // 21
  if (!sent) {
    // The status becomes interrupted, and the robot is marked the same way below, so it stays tied
    // to this execution instead of being freed for the next.
    EndUndispatched(execution, store::kExecutionInterrupted, kPilotCommandFailed, sent.error(), true);
    // Marked on the stored record: a session that ended since the pilot was
    // read has saved it offline, which the mark must keep.
    auto current = pilots_.GetRobotPilot(pilot->pilot_instance_id);
    // If the fresh read fails, the record read earlier is used, so that the mark is still made.
    SetPilotInterrupted(execution.id, current ? std::move(*current) : *pilot);
    PublishExecution("robot.execution.interrupted", core::Json{{"error", execution.error}}, execution);
    return RunResult{std::move(execution), sent.error()};
  }
  // 22
  return RunResult{std::move(execution), std::nullopt};
}

}  // namespace talveron::robot
