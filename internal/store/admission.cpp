/*
 * Decides whether a robot is free and, if it is, records a new execution on it. The reservation
 * helpers run on a connection the caller passes in, so the same checks serve a quick look on a
 * plain lease and the binding decision inside a transaction. An admission first looks for an
 * execution stored under its request key, then checks the direct run or the chain of workflow,
 * task and subtask, then the holders, the pilot and the runtime project. It writes only after
 * those have passed, and an early return leaves the transaction uncommitted.
 */
#include "internal/store/admission.h"

#include <algorithm>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/robots.h"
#include "internal/store/runs.h"
#include "internal/store/store.h"
#include "internal/store/workflows.h"
#include "pkg/core/fields.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/text.h"

namespace talveron::store {
namespace {

// The robot-holder queries carry "<column> <> ''" beside "<column> = ?":
// a task or run without a robot holds no robot, and the condition lets
// SQLite use the partial unique reservation indexes.
constexpr std::string_view kHolderTaskOrRunSQL =
    "SELECT 'Task ' || id FROM tasks WHERE assigned_robot_id = ? AND assigned_robot_id <> '' "
    "AND status IN ('pending', 'running', 'paused', 'stopping') AND id <> ? "
    "UNION ALL "
    "SELECT 'Run ' || id FROM run_sessions WHERE robot_id = ? AND robot_id <> '' "
    "AND status IN ('queued', 'running', 'waiting_input', 'cancelling') AND id <> ? "
    "LIMIT 1";

// The task id to leave out is bound twice: the first use switches the exclusion off when it is
// empty, the second compares it. COALESCE turns a missing $.task_id into '', so an execution
// without a task still counts against "task-1"; a bare NULL <> 'task-1' would be NULL and drop the
// row.
constexpr std::string_view kHolderExecutionSQL =
    "SELECT id FROM robot_executions WHERE robot_id = ? "
    "AND status IN ('queued', 'starting', 'running', 'waiting_agent', 'stopping') "
    "AND (? = '' OR COALESCE(json_extract(body, '$.task_id'), '') <> ?) LIMIT 1";

// Trims both sides, so " robot-1 " in a plan matches "robot-1". Case still counts, and an empty
// list contains nothing, so callers test for emptiness first.
bool ContainsTrimmed(const std::vector<std::string>& list, std::string_view value) {
  std::string want = core::Trimmed(value);
  return std::any_of(list.begin(), list.end(), [&](const std::string& item) { return core::Trimmed(item) == want; });
}

// The skill a robot skill step runs (its other keys are ignored).
struct SkillSpec {
  std::string skill_name;
  std::string skill_version;
};
constexpr auto kSkillSpecFields =
    core::Fields<SkillSpec>("SkillSpec", core::Field("skill_name", &SkillSpec::skill_name),
                            core::Field("skill_version", &SkillSpec::skill_version));

// The robots and skills an approved plan allows (other keys ignored).
struct ApprovedScope {
  std::vector<std::string> robot_ids;
  std::vector<std::string> allowed_skills;
};
constexpr auto kApprovedScopeFields =
    core::Fields<ApprovedScope>("ApprovedScope", core::Field("robot_ids", &ApprovedScope::robot_ids),
                                core::Field("allowed_skills", &ApprovedScope::allowed_skills));

// The record of JSON text read by its field table.
template <typename T, typename Table>
core::Result<T> DecodeWith(const Table& table, std::string_view text) {
  return core::DecodeJsonText<T>(text, [&](const core::Json& v, T& out) { return table.FromJson(v, out); });
}

}  // namespace

// A current execution id holds the robot whatever the status says, so "idle" with "rex-0" is held.
// Without one, a status outside the three listed, such as "idle" or "offline", leaves the robot
// free.
bool PilotHoldsRobot(const RobotPilot& pilot) {
  if (!pilot.current_execution_id.empty()) return true;
  return pilot.robot_status == "busy" || pilot.robot_status == "stopping" || pilot.robot_status == "interrupted";
}

// Wrapping keeps ErrRobotReserved behind the longer text, so callers can still match the kind of
// error while the message names the holder. The holder "Task task-9" gives "<reserved text>: Task
// task-9".
core::Error RobotReservedBy(std::string_view holder) {
  std::string text = ErrRobotReserved.Message();
  text += ": ";
  text += holder;
  return core::Error::WrapText(std::move(text), ErrRobotReserved);
}

namespace {

// A pilot can hold its robot by status alone. The execution id is then empty and the text ends
// right after "Execution ".
core::Error PilotHolderError(const RobotPilot& pilot) {
  return RobotReservedBy("Pilot " + pilot.pilot_instance_id + " / Execution " + pilot.current_execution_id);
}

}  // namespace

// ---- holder checks ----

core::Status RobotReservation(Conn& s, const std::string& robot_id, const std::string& leave_out_task_id,
                              const std::string& leave_out_run_id) {
  std::string holder;
  auto found =
      s.QueryRow(kHolderTaskOrRunSQL, {robot_id, leave_out_task_id, robot_id, leave_out_run_id}, [&](const Row& r) {
        // The query has already put "Task " or "Run " before the id, so the text goes into the
        // error as it is.
        holder = r.Text(0);
        return core::Ok();
      });
  // The result has two levels: a failed query is an error of its own, while a successful one tells
  // whether a row was found. Here a found row means the robot is taken.
  if (!found) return core::Fail(found.error());
  if (*found) return core::Fail(RobotReservedBy(holder));
  return core::Ok();
}

core::Status RobotExecutionReservation(Conn& s, const std::string& robot_id, const std::string& leave_out_task_id) {
  std::string execution_id;
  auto found = s.QueryRow(kHolderExecutionSQL, {robot_id, leave_out_task_id, leave_out_task_id}, [&](const Row& r) {
    execution_id = r.Text(0);
    return core::Ok();
  });
  if (!found) return core::Fail(found.error());
  if (*found) return core::Fail(RobotReservedBy("Execution " + execution_id));
  return core::Ok();
}

core::Status RobotPhysicalReservation(Conn& s, const std::string& robot_id) {
  auto pilot = ReadActiveRobotPilot(s, robot_id);
  if (!pilot) {
    // A robot without an active pilot has nobody reporting work, so it counts as free. Other read
    // errors must not pass as free and are handed on.
    if (pilot.error().SameIdentity(ErrNotFound)) return core::Ok();
    return core::Fail(pilot.error());
  }
  if (PilotHoldsRobot(*pilot)) return core::Fail(PilotHolderError(*pilot));
  return core::Ok();
}

// ---- task scope of a task execution ----

core::Status Admission::validateRobotTaskAdmission(Conn& s, const RobotExecution& exec) {
  // Workflow: running, in the execution's project, its current revision confirmed.
  {
    // The locals live in their own block because the task and subtask checks below reuse names
    // such as status and found for other rows.
    std::string project_id, status, scope_text;
    int64_t revision = 0, confirmed_revision = 0;
    auto found = s.QueryRow(
        "SELECT project_id, status, revision, confirmed_revision, approved_scope_json FROM workflows WHERE id = ?",
        {exec.workflow_id}, [&](const Row& r) {
          project_id = r.Text(0);
          status = r.Text(1);
          revision = r.Int(2);
          confirmed_revision = r.Int(3);
          scope_text = r.Text(4);
          return core::Ok();
        });
    if (!found) return core::Fail(found.error());
    // The plan must be confirmed at exactly its current revision. With revision 3 and confirmed
    // revision 2 the changes since the confirmation are not approved, so the execution is refused.
    if (!*found || project_id != exec.project_id || status != kWorkStatusRunning || confirmed_revision != revision) {
      return core::Fail(ErrInvalidState);
    }
    // The approved scope: an empty or missing list allows everything.
    if (!scope_text.empty()) {
      auto scope = DecodeWith<ApprovedScope>(kApprovedScopeFields, scope_text);
      // A scope that cannot be decoded refuses the execution. Treating it like an empty scope
      // would lift the plan's limits because of a damaged record.
      if (!scope) return core::Fail(ErrInvalidState);
      if (!scope->robot_ids.empty() && !ContainsTrimmed(scope->robot_ids, exec.robot_id)) {
        return core::Fail(ErrInvalidState);
      }
      if (!scope->allowed_skills.empty() && !ContainsTrimmed(scope->allowed_skills, exec.skill_name)) {
        return core::Fail(ErrInvalidState);
      }
    }
  }

  // Task: of that workflow, a running robot task with this robot assigned.
  {
    // The checks form a chain: the workflow was matched to the execution's project, the task must
    // name that workflow, and the subtask below must name that task. An execution therefore cannot
    // combine a running workflow with a task or step taken from elsewhere.
    std::string workflow_id, robot_id, role, status;
    auto found = s.QueryRow("SELECT workflow_id, assigned_robot_id, required_role, status FROM tasks WHERE id = ?",
                            {exec.task_id}, [&](const Row& r) {
                              workflow_id = r.Text(0);
                              robot_id = r.Text(1);
                              role = r.Text(2);
                              status = r.Text(3);
                              return core::Ok();
                            });
    if (!found) return core::Fail(found.error());
    if (!*found || workflow_id != exec.workflow_id || robot_id != exec.robot_id || role != kRobotTaskRole ||
        status != kWorkStatusRunning) {
      return core::Fail(ErrInvalidState);
    }
  }

  // Subtask: of that task, a running robot skill step for the same skill.
  std::string task_id, status, kind, step_text;
  auto found = s.QueryRow("SELECT task_id, status, kind, spec_json FROM subtasks WHERE id = ?", {exec.subtask_id},
                          [&](const Row& r) {
                            task_id = r.Text(0);
                            status = r.Text(1);
                            kind = r.Text(2);
                            step_text = r.Text(3);
                            return core::Ok();
                          });
  if (!found) return core::Fail(found.error());
  if (!*found || task_id != exec.task_id || status != kWorkStatusRunning || kind != kSubTaskKindRobotSkill) {
    return core::Fail(ErrInvalidState);
  }
  auto step = DecodeWith<SkillSpec>(kSkillSpecFields, step_text);
  if (!step) return core::Fail(ErrInvalidState);
  if (core::Trimmed(step->skill_name) != core::Trimmed(exec.skill_name)) return core::Fail(ErrInvalidState);
  // A version that is blank after trimming leaves the choice open, so a step with "  " accepts
  // "9.9". Otherwise the texts must be equal: "1.0.0" does not accept "2.0.0", and there is no
  // ordering or range.
  std::string version = core::Trimmed(step->skill_version);
  if (!version.empty() && version != core::Trimmed(exec.skill_version)) return core::Fail(ErrInvalidState);
  return core::Ok();
}

// ---- operations ----

core::Status Admission::CheckRobotAdmission(const std::string& robot_id, const std::string& task_id,
                                            const std::string& run_id) {
  auto s = store_.db().Acquire();
  if (auto st = RobotReservation(s, robot_id, task_id, run_id); !st) return st;
  // No task is left out here, so a running execution of task_id itself also refuses. Leaving out
  // the task only forgives its assignment to the robot.
  return RobotExecutionReservation(s, robot_id, "");
}

core::Result<RunSession> Admission::GetRobotConversationRun(const std::string& robot_id) {
  // At most one active run has a given robot (unique index).
  static const std::string sql = std::string("SELECT ") + std::string(kRunSessionColumns) +
                                 " FROM run_sessions WHERE robot_id = ? AND robot_id <> '' "
                                 "AND status IN ('queued', 'running', 'waiting_input', 'cancelling') LIMIT 1";
  // An empty robot_id ends in ErrNotFound, because the query's second condition rejects rows
  // without a robot even though the first would match them.
  auto s = store_.db().Acquire();
  RunSession run;
  auto found = s.QueryRow(sql, {robot_id}, [&](const Row& r) {
    run = ScanRunSession(r);
    return core::Ok();
  });
  if (!found) return core::Fail(found.error());
  if (!*found) return core::Fail(ErrNotFound);
  return run;
}

core::Result<Task> Admission::GetRobotTask(const std::string& robot_id) {
  // At most one open task holds a robot (unique reservation index).
  static const std::string sql = std::string("SELECT ") + std::string(kTaskColumns) +
                                 " FROM tasks WHERE assigned_robot_id = ? AND assigned_robot_id <> '' "
                                 "AND status IN ('pending', 'running', 'paused', 'stopping') LIMIT 1";
  auto s = store_.db().Acquire();
  Task task;
  auto found = s.QueryRow(sql, {robot_id}, [&](const Row& r) {
    task = scanTask(r);
    return core::Ok();
  });
  if (!found) return core::Fail(found.error());
  if (!*found) return core::Fail(ErrNotFound);
  return task;
}

core::Result<RobotAdmission> Admission::AdmitRobotExecution(const RobotExecution& exec,
                                                            const std::string& requesting_agent_id) {
  auto tx = store_.db().Begin();
  if (!tx) return core::Fail(tx.error());

  // Idempotency: the same project and request key answers the stored execution.
  auto stored = ReadRobotExecutionByRequest(*tx, exec.project_id, exec.request_key, false);
  // This answer must come before the other checks. A repeated request would otherwise meet its own
  // active execution, or the pilot now busy with it, and be refused as if the robot belonged to
  // someone else.
  if (stored) return RobotAdmission{std::move(*stored), false};
  // Only ErrNotFound means the key is new. Going on after another read error could admit the same
  // request twice.
  if (!stored.error().SameIdentity(ErrNotFound)) return core::Fail(stored.error());

  // A task id decides first: an execution with both a task and a run is checked as a task
  // execution, and its run id is not left out of the holder check below. With neither id both
  // scope checks are skipped and only holders, pilot and runtime project count.
  const bool direct = exec.task_id.empty() && !exec.run_id.empty();
  if (direct) {
    std::string project_id, kind, task_id, workflow_id, status, agent_id, run_robot_id;
    auto found = tx->QueryRow(
        "SELECT project_id, kind, task_id, workflow_id, status, agent_id, robot_id FROM run_sessions WHERE id = ?",
        {exec.run_id}, [&](const Row& r) {
          project_id = r.Text(0);
          kind = r.Text(1);
          task_id = r.Text(2);
          workflow_id = r.Text(3);
          status = r.Text(4);
          agent_id = r.Text(5);
          run_robot_id = r.Text(6);
          return core::Ok();
        });
    if (!found) return core::Fail(found.error());
    // The run must be a running conversation of the same project, outside any task or workflow.
    // The requesting agent must own the run and also be the robot's own agent: for robot-1 that is
    // "robot:robot-1". A queued or waiting run is refused here although it counts as active when
    // it holds a robot. The run may be unbound or already bound to this robot, but not to another.
    const bool allowed = *found && exec.workflow_id.empty() && exec.subtask_id.empty() &&
                         project_id == exec.project_id && kind == kRunKindConversation && task_id.empty() &&
                         workflow_id.empty() && status == kRunRunning && agent_id == requesting_agent_id &&
                         requesting_agent_id == std::string(kRobotAgentPrefix) + exec.robot_id &&
                         (run_robot_id.empty() || run_robot_id == exec.robot_id);
    if (!allowed) return core::Fail(ErrInvalidState);
  } else if (!exec.task_id.empty()) {
    if (auto st = validateRobotTaskAdmission(*tx, exec); !st) return core::Fail(st.error());
  }

  // Holders: another task or run, then any active execution (also one of
  // the same task).
  if (auto st = RobotReservation(*tx, exec.robot_id, exec.task_id, direct ? exec.run_id : std::string()); !st) {
    return core::Fail(st.error());
  }
  // The empty task id is deliberate: two executions of one task would still move the same robot at
  // once.
  if (auto st = RobotExecutionReservation(*tx, exec.robot_id, ""); !st) return core::Fail(st.error());

  // The pilot named by the request must exist and be free.
  auto pilot = ReadRobotPilot(*tx, exec.pilot_instance_id);
  if (!pilot) return core::Fail(pilot.error());
  if (PilotHoldsRobot(*pilot)) return core::Fail(PilotHolderError(*pilot));

  // A robot whose runtime instance was started for one project runs no
  // executions of another.
  std::string runtime_project;
  auto runtime = tx->QueryRow(
      "SELECT COALESCE(json_extract(body, '$.project_id'), '') FROM robot_runtime_instances WHERE robot_id = ? "
      "ORDER BY updated_at DESC LIMIT 1",
      {exec.robot_id}, [&](const Row& r) {
        runtime_project = r.Text(0);
        return core::Ok();
      });
  // Only a failed query stops here; whether a row came back is not asked. Without a runtime
  // instance runtime_project stays empty and passes the next check, just like an instance that
  // names no project.
  if (!runtime) return core::Fail(runtime.error());
  if (!runtime_project.empty() && runtime_project != exec.project_id) return core::Fail(ErrInvalidState);

  if (direct) {
    // Binds the run once; a run that already has this robot stays as it is.
    auto bound = tx->Exec(
        "UPDATE run_sessions SET robot_id = ?, revision = revision + 1, updated_at = ? WHERE id = ? AND robot_id = ''",
        {exec.robot_id, exec.created_at, exec.run_id});
    // An update that matches no row is no error: it means the run was bound by an earlier
    // execution, and its revision and time stay unchanged.
    if (!bound) return core::Fail(bound.error());
  }

  // The insert shares the transaction with the binding above, so a clash here, such as an
  // execution id already in use, also undoes the run's new robot and revision.
  if (auto st = InsertRobotExecution(*tx, exec); !st) return core::Fail(st.error());
  if (auto st = tx->Commit(); !st) return core::Fail(st.error());
  return RobotAdmission{exec, true};
}

}  // namespace talveron::store
