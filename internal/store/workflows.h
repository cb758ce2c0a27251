// Workflow, task and subtask records, plan drafts and the status tables.
//
// An approved plan is stored as one Workflow row, its ordered Task rows, each
// task's ordered SubTask rows and the dependency edges between tasks and
// between subtasks of one task. The record types are also the JSON form of
// workflows in HTTP answers, event payloads and revision snapshots, so their
// JSON keys are part of the external interface.
//
// Raw JSON fields are core::Json raw values (core::RawJSON(text)): they are
// embedded unparsed when written. A raw field that is "empty" (not given) is
// a plain null value, see IsEmptyRaw().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/db.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;

// ---- status values shared by workflows, tasks and subtasks ----

// Open group.
inline constexpr std::string_view kWorkStatusPending = "pending";
inline constexpr std::string_view kWorkStatusRunning = "running";
inline constexpr std::string_view kWorkStatusPaused = "paused";
inline constexpr std::string_view kWorkStatusStopping = "stopping";
// Terminal group.
inline constexpr std::string_view kWorkStatusStopped = "stopped";
inline constexpr std::string_view kWorkStatusCompleted = "completed";
inline constexpr std::string_view kWorkStatusFailed = "failed";

// The SQL list of the open statuses, for IN (...) conditions.
inline constexpr std::string_view kOpenWorkStatusesSQL = "('pending', 'running', 'paused', 'stopping')";

// "pending", "running", "paused" or "stopping".
bool IsOpenWorkStatus(std::string_view status);
// "stopped", "completed" or "failed".
bool IsTerminalWorkStatus(std::string_view status);

// Whether a workflow may move from `from` to `to` (a status never moves to
// itself; terminal statuses never move).
bool WorkflowTransitionAllowed(std::string_view from, std::string_view to);
// Whether a task or subtask may move from `from` to `to`.
bool TaskTransitionAllowed(std::string_view from, std::string_view to);

// ---- subtask kinds ----
inline constexpr std::string_view kSubTaskKindRobotSkill = "robot_skill";
inline constexpr std::string_view kSubTaskKindAgentStep = "agent_step";

// ---- waiting reasons the store writes or tests ----
inline constexpr std::string_view kReasonPlanningSubtasks = "planning_subtasks";
inline constexpr std::string_view kReasonWaitingInput = "waiting_input";
inline constexpr std::string_view kReasonReplacedAfterFailure = "replaced_after_failure";
inline constexpr std::string_view kReasonRevisedAfterFailure = "revised_after_failure";
inline constexpr std::string_view kReasonServerRestarted = "server_restarted";

// Prefixes of the identifiers made for these records.
inline constexpr std::string_view kWorkflowIDPrefix = "wf-";
inline constexpr std::string_view kTaskIDPrefix = "task-";
inline constexpr std::string_view kSubTaskIDPrefix = "subtask-";
// A task's agent context is this prefix followed by the task identifier.
inline constexpr std::string_view kTaskContextPrefix = "task:";

// ---- records ----

// One row of `workflows`.
struct Workflow {
  std::string id;
  std::string project_id;
  std::string conversation_id;
  std::string goal;
  core::Json approved_scope;        // raw JSON ("{}" when none)
  core::Json constraints;           // raw JSON ("[]" when none)
  core::Json completion_criteria;   // raw JSON ("[]" when none)
  core::Json map_scope;             // raw JSON ("{}" when none)
  std::string status;
  std::string reason;               // left out of the JSON form when empty
  int64_t revision = 0;
  int64_t confirmed_revision = 0;
  std::string source_interaction_id;  // not part of the JSON form
  core::Time created_at;
  std::optional<core::Time> started_at;
  core::Time updated_at;
  std::optional<core::Time> ended_at;
};

// One row of `tasks`.
struct Task {
  std::string id;
  std::string workflow_id;
  int64_t position = 0;
  std::string required_role;
  core::Json required_capabilities;  // raw JSON
  core::Json resource_requirements;  // raw JSON
  std::string assigned_agent_id;     // left out when empty
  std::string assigned_robot_id;     // left out when empty
  int64_t assignment_revision = 0;
  std::string goal;
  core::Json input;                  // raw JSON
  core::Json completion_criteria;    // raw JSON
  std::string status;
  std::string waiting_reason;        // JSON key "reason", left out when empty
  std::string result_summary;        // left out when empty
  core::Json evidence;               // raw JSON
  std::string context_id;
  int64_t revision = 0;
  core::Time created_at;
  core::Time updated_at;
  std::optional<core::Time> ended_at;
};

// One row of `subtasks`.
struct SubTask {
  std::string id;
  std::string task_id;
  int64_t position = 0;
  std::string kind;
  std::string goal;
  core::Json spec_json;                 // raw JSON
  core::Json completion_criteria;  // raw JSON
  core::Json evidence;             // raw JSON
  std::string execution_ref;       // left out when empty
  std::string status;
  std::string waiting_reason;      // JSON key "reason", left out when empty
  core::Json result;               // raw JSON
  int64_t revision = 0;
  core::Time created_at;
  core::Time updated_at;
  std::optional<core::Time> ended_at;
};

// One row of `task_dependencies` (without its workflow column).
struct TaskDependency {
  std::string task_id;             // the dependent task
  std::string depends_on_task_id;  // the task that must be completed first
  friend bool operator==(const TaskDependency&, const TaskDependency&) = default;
};

// One row of `subtask_dependencies`.
struct SubTaskDependency {
  std::string task_id;
  std::string subtask_id;
  std::string depends_on_subtask_id;
  friend bool operator==(const SubTaskDependency&, const SubTaskDependency&) = default;
};

// The whole of one workflow.
struct WorkflowView {
  Workflow workflow;
  std::vector<Task> tasks;
  std::vector<SubTask> subtasks;  // all subtasks of all tasks, by task then subtask position
  std::vector<TaskDependency> dependencies;
  std::vector<SubTaskDependency> subtask_dependencies;
};

// ---- plan drafts ----

struct SubTaskDraft {
  std::string id;                   // filled in by validation when empty
  std::string kind;                 // "robot_skill" or "agent_step"
  std::string goal;
  core::Json spec_json;                  // raw JSON, empty = not given
  core::Json completion_criteria;   // raw JSON
  std::vector<std::string> depends_on;  // subtasks of the same task
};

struct TaskDraft {
  std::string id;                   // filled in by validation when empty
  std::string required_role;
  core::Json required_capabilities;  // raw JSON
  core::Json resource_requirements;  // raw JSON
  std::string goal;
  core::Json input;                 // raw JSON
  core::Json completion_criteria;   // raw JSON
  std::vector<SubTaskDraft> subtasks;
};

struct WorkflowDraft {
  std::string goal;
  core::Json constraints;           // raw JSON
  core::Json completion_criteria;   // raw JSON
  core::Json map_scope;             // raw JSON
  std::vector<TaskDraft> tasks;
  std::vector<TaskDependency> dependencies;  // by draft task identifier
};

// True when a raw JSON field holds nothing (was not given): a plain null or
// an empty raw value. A raw "null" is a value, not empty.
bool IsEmptyRaw(const core::Json& value);

// Checks a plan draft and completes it in place: each task's required role
// is trimmed, empty task and subtask identifiers are filled in. Every
// failure wraps ErrInvalidState with the reason of the first rule broken.
core::Status validateDraft(WorkflowDraft& draft);

// ---- JSON forms ----

core::Json ToJson(const Workflow& w);
core::Json ToJson(const Task& t);
core::Json ToJson(const SubTask& s);
core::Json ToJson(const TaskDependency& d);
core::Json ToJson(const SubTaskDependency& d);
core::Json ToJson(const WorkflowView& v);
core::Json ToJson(const SubTaskDraft& d);
core::Json ToJson(const TaskDraft& d);
core::Json ToJson(const WorkflowDraft& d);

// Decodes a plan draft from its JSON text. Raw JSON fields keep their text
// as given; unknown keys are ignored; null counts as not given.
core::Result<WorkflowDraft> ParseWorkflowDraft(std::string_view text);
// The same from an already decoded value.
core::Result<WorkflowDraft> WorkflowDraftFromJson(const core::Json& value);
core::Result<TaskDraft> ParseTaskDraft(std::string_view text);
core::Result<SubTaskDraft> ParseSubTaskDraft(std::string_view text);
core::Result<SubTaskDraft> SubTaskDraftFromJson(const core::Json& value);
// A JSON list of subtask drafts.
core::Result<std::vector<SubTaskDraft>> ParseSubTaskDrafts(std::string_view text);

// ---- reading rows ----

// Fixed column lists, in the order the scanners read them.
inline constexpr std::string_view kWorkflowColumns =
    "id, project_id, conversation_id, goal, approved_scope_json, constraints_json, criteria_json, "
    "map_scope_json, status, reason, revision, confirmed_revision, source_interaction_id, created_at, "
    "started_at, updated_at, ended_at";
inline constexpr std::string_view kTaskColumns =
    "id, workflow_id, position, required_role, required_capabilities_json, resource_requirements_json, "
    "assigned_agent_id, assigned_robot_id, assignment_revision, goal, input_json, criteria_json, status, "
    "waiting_reason, result_summary, evidence_json, context_id, revision, created_at, updated_at, ended_at";
inline constexpr std::string_view kSubTaskColumns =
    "id, task_id, position, kind, goal, spec_json, criteria_json, evidence_json, execution_ref, status, "
    "waiting_reason, result_json, revision, created_at, updated_at, ended_at";

// Read one row selected with the matching column list.
Workflow scanWorkflow(const Row& row);
Task scanTask(const Row& row);
SubTask scanSubTask(const Row& row);

// Reads and writes on a connection the caller holds (a plain lease or a
// transaction), shared by the areas whose transactions need them.

// Reads on a connection the caller holds; ErrNotFound (bare) when absent,
// any other failure as it is.
core::Result<Workflow> GetWorkflowTx(Conn& s, const std::string& id);
core::Result<Task> GetTaskTx(Conn& s, const std::string& id);
core::Result<SubTask> GetSubTaskTx(Conn& s, const std::string& id);
// Plan order (position, then id).
core::Result<std::vector<Task>> ListTasksQuery(Conn& s, const std::string& workflow_id);
core::Result<std::vector<SubTask>> ListSubTasksQuery(Conn& s, const std::string& task_id);
// The whole view through s (inside a transaction it sees its writes);
// never a partial view.
core::Result<WorkflowView> GetWorkflowViewQuery(Conn& s, const std::string& workflow_id);
// Writes the snapshot of the workflow as it stands in tx for revision.
core::Status SaveWorkflowRevisionTx(Conn& tx, const std::string& workflow_id, int64_t revision,
                                    core::Time now);
// Replaces the workflow's tasks, subtasks and dependencies with the
// draft's (which must have passed validateDraft). Identifiers already
// taken elsewhere get new ones. Writes nothing to the workflow row and no
// snapshot; the caller rolls back on failure.
core::Status ReplacePlanTx(Conn& tx, const Workflow& workflow, const WorkflowDraft& draft, core::Time now);

// Workflows, tasks and subtasks: reads and guarded transitions.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class Workflows {
 public:
  explicit Workflows(Store& store) : store_(store) {}

  // ErrNotFound when absent; other failures wrapped "读取 Workflow 失败".
  core::Result<Workflow> GetWorkflow(const std::string& id);
  // The project's workflows, newest change first; only open ones unless
  // include_ended.
  core::Result<std::vector<Workflow>> ListWorkflows(const std::string& project_id, bool include_ended);
  // Workflows "running", "paused" or "stopping" of every project, oldest first.
  core::Result<std::vector<Workflow>> ListUnfinishedWorkflows();
  // ErrNotFound when the workflow does not exist.
  core::Result<WorkflowView> GetWorkflowView(const std::string& workflow_id);
  core::Result<Task> GetTask(const std::string& id);
  // In plan order.
  core::Result<std::vector<Task>> ListTasks(const std::string& workflow_id);
  core::Result<SubTask> GetSubTask(const std::string& id);
  // In plan order.
  core::Result<std::vector<SubTask>> ListSubTasks(const std::string& task_id);
  // Moves the workflow along the workflow transition table in one
  // transaction, writes the revision snapshot and, for an end status, puts
  // the project back into development mode.
  core::Result<Workflow> TransitionWorkflowWithReason(const std::string& id, int64_t expected_revision,
                                                      const std::string& target, const std::string& reason,
                                                      core::Time now);
  // The same with an empty reason.
  core::Result<Workflow> TransitionWorkflow(const std::string& id, int64_t expected_revision,
                                            const std::string& target, core::Time now);
  // Guarded by the expected revision; empty evidence is stored as [].
  core::Result<Task> TransitionTask(const std::string& id, int64_t expected_revision, const std::string& target,
                                    const std::string& reason, const std::string& result_summary,
                                    const core::Json& evidence, core::Time now);
  // Guarded by the expected revision; an empty result is stored as {}.
  core::Result<SubTask> TransitionSubTask(const std::string& id, int64_t expected_revision,
                                          const std::string& target, const std::string& reason,
                                          const core::Json& result, core::Time now);
  // Records the robot execution of a running subtask, once.
  core::Result<SubTask> AttachSubTaskExecution(const std::string& id, int64_t expected_revision,
                                               const std::string& execution_id, core::Time now);

 private:
  Store& store_;
};

}  // namespace talveron::store
