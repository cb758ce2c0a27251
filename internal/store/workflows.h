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
#include "pkg/core/fields.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;
class WorkflowViewRows;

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
  core::Json approved_scope;       // raw JSON ("{}" when none)
  core::Json constraints;          // raw JSON ("[]" when none)
  core::Json completion_criteria;  // raw JSON ("[]" when none)
  core::Json map_scope;            // raw JSON ("{}" when none)
  std::string status;
  std::string reason;  // left out of the JSON form when empty
  int64_t revision = 0;
  int64_t confirmed_revision = 0;
  std::string source_interaction_id;  // not part of the JSON form
  core::Time created_at;
  std::optional<core::Time> started_at;
  core::Time updated_at;
  std::optional<core::Time> ended_at;
};

// The JSON keys and columns of a workflow, in this order.
inline constexpr auto kWorkflowFields = core::Fields<Workflow>(
    "Workflow", core::Field("id", &Workflow::id), core::Field("project_id", &Workflow::project_id),
    core::Field("conversation_id", &Workflow::conversation_id), core::Field("goal", &Workflow::goal),
    core::Field("approved_scope", &Workflow::approved_scope).Column("approved_scope_json"),
    core::Field("constraints", &Workflow::constraints).Column("constraints_json"),
    core::Field("completion_criteria", &Workflow::completion_criteria).Column("criteria_json"),
    core::Field("map_scope", &Workflow::map_scope).Column("map_scope_json"), core::Field("status", &Workflow::status),
    core::Field("reason", &Workflow::reason).OmitEmpty(), core::Field("revision", &Workflow::revision),
    core::Field("confirmed_revision", &Workflow::confirmed_revision),
    core::Field("source_interaction_id", &Workflow::source_interaction_id).NoJson(),
    core::Field("created_at", &Workflow::created_at), core::Field("started_at", &Workflow::started_at),
    core::Field("updated_at", &Workflow::updated_at), core::Field("ended_at", &Workflow::ended_at));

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
  core::Json input;                // raw JSON
  core::Json completion_criteria;  // raw JSON
  std::string status;
  std::string waiting_reason;  // JSON key "reason", left out when empty
  std::string result_summary;  // left out when empty
  core::Json evidence;         // raw JSON
  std::string context_id;
  int64_t revision = 0;
  core::Time created_at;
  core::Time updated_at;
  std::optional<core::Time> ended_at;
};

// The JSON keys and columns of a task, in this order.
inline constexpr auto kTaskFields = core::Fields<Task>(
    "Task", core::Field("id", &Task::id), core::Field("workflow_id", &Task::workflow_id),
    core::Field("position", &Task::position), core::Field("required_role", &Task::required_role),
    core::Field("required_capabilities", &Task::required_capabilities).Column("required_capabilities_json"),
    core::Field("resource_requirements", &Task::resource_requirements).Column("resource_requirements_json"),
    core::Field("assigned_agent_id", &Task::assigned_agent_id).OmitEmpty(),
    core::Field("assigned_robot_id", &Task::assigned_robot_id).OmitEmpty(),
    core::Field("assignment_revision", &Task::assignment_revision), core::Field("goal", &Task::goal),
    core::Field("input", &Task::input).Column("input_json"),
    core::Field("completion_criteria", &Task::completion_criteria).Column("criteria_json"),
    core::Field("status", &Task::status),
    core::Field("reason", &Task::waiting_reason).Column("waiting_reason").OmitEmpty(),
    core::Field("result_summary", &Task::result_summary).OmitEmpty(),
    core::Field("evidence", &Task::evidence).Column("evidence_json"), core::Field("context_id", &Task::context_id),
    core::Field("revision", &Task::revision), core::Field("created_at", &Task::created_at),
    core::Field("updated_at", &Task::updated_at), core::Field("ended_at", &Task::ended_at));

// One row of `subtasks`.
struct SubTask {
  std::string id;
  std::string task_id;
  int64_t position = 0;
  std::string kind;
  std::string goal;
  core::Json spec_json;            // raw JSON
  core::Json completion_criteria;  // raw JSON
  core::Json evidence;             // raw JSON
  std::string execution_ref;       // left out when empty
  std::string status;
  std::string waiting_reason;  // JSON key "reason", left out when empty
  core::Json result;           // raw JSON
  int64_t revision = 0;
  core::Time created_at;
  core::Time updated_at;
  std::optional<core::Time> ended_at;
};

// The JSON keys and columns of a subtask, in this order.
inline constexpr auto kSubTaskFields = core::Fields<SubTask>(
    "SubTask", core::Field("id", &SubTask::id), core::Field("task_id", &SubTask::task_id),
    core::Field("position", &SubTask::position), core::Field("kind", &SubTask::kind),
    core::Field("goal", &SubTask::goal), core::Field("spec", &SubTask::spec_json).Column("spec_json"),
    core::Field("completion_criteria", &SubTask::completion_criteria).Column("criteria_json"),
    core::Field("evidence", &SubTask::evidence).Column("evidence_json"),
    core::Field("execution_ref", &SubTask::execution_ref).OmitEmpty(), core::Field("status", &SubTask::status),
    core::Field("reason", &SubTask::waiting_reason).Column("waiting_reason").OmitEmpty(),
    core::Field("result", &SubTask::result).Column("result_json"), core::Field("revision", &SubTask::revision),
    core::Field("created_at", &SubTask::created_at), core::Field("updated_at", &SubTask::updated_at),
    core::Field("ended_at", &SubTask::ended_at));

// One row of `task_dependencies` (without its workflow column).
struct TaskDependency {
  std::string task_id;             // the dependent task
  std::string depends_on_task_id;  // the task that must be completed first
  friend bool operator==(const TaskDependency&, const TaskDependency&) = default;
};

inline constexpr auto kTaskDependencyFields =
    core::Fields<TaskDependency>("TaskDependency", core::Field("task_id", &TaskDependency::task_id),
                                 core::Field("depends_on_task_id", &TaskDependency::depends_on_task_id));

// One row of `subtask_dependencies`.
struct SubTaskDependency {
  std::string task_id;
  std::string subtask_id;
  std::string depends_on_subtask_id;
  friend bool operator==(const SubTaskDependency&, const SubTaskDependency&) = default;
};

inline constexpr auto kSubTaskDependencyFields =
    core::Fields<SubTaskDependency>("SubTaskDependency", core::Field("task_id", &SubTaskDependency::task_id),
                                    core::Field("subtask_id", &SubTaskDependency::subtask_id),
                                    core::Field("depends_on_subtask_id", &SubTaskDependency::depends_on_subtask_id));

// The whole of one workflow.
struct WorkflowView {
  Workflow workflow;
  std::vector<Task> tasks;
  std::vector<SubTask> subtasks;  // all subtasks of all tasks, by task then subtask position
  std::vector<TaskDependency> dependencies;
  std::vector<SubTaskDependency> subtask_dependencies;
};

// JSON only; empty lists are written as empty lists.
inline constexpr auto kWorkflowViewFields = core::Fields<WorkflowView>(
    "WorkflowView", core::Field("workflow", &WorkflowView::workflow).NoColumn(),
    core::Field("tasks", &WorkflowView::tasks).NoColumn(), core::Field("subtasks", &WorkflowView::subtasks).NoColumn(),
    core::Field("dependencies", &WorkflowView::dependencies).NoColumn(),
    core::Field("subtask_dependencies", &WorkflowView::subtask_dependencies).NoColumn());

// A view's workflow with the view's JSON form: exactly what ToJson(view)
// writes, but each task and subtask is its row's JSON text (a raw value),
// unless that row holds text that is not valid UTF-8 (then its tree, so
// that a strict writer refuses it as it would refuse the tree).
struct WorkflowViewJson {
  Workflow workflow;
  core::Json json;
};

// ---- plan drafts ----

// True when a raw JSON field holds nothing (was not given): a plain null or
// an empty raw value. A raw "null" is a value, not empty.
bool IsEmptyRaw(const core::Json& value);
// The text of a raw JSON field, or fallback when it is empty.
std::string RawOr(const core::Json& value, std::string_view fallback);
// The raw JSON field, or fallback as a raw value when it is empty.
core::Json RawOrJson(const core::Json& value, std::string_view fallback);

struct SubTaskDraft {
  std::string id;    // filled in by validation when empty
  std::string kind;  // "robot_skill" or "agent_step"
  std::string goal;
  core::Json spec_json;                 // raw JSON, empty = not given
  core::Json completion_criteria;       // raw JSON
  std::vector<std::string> depends_on;  // subtasks of the same task
};

// The draft tables are JSON only. Their raw fields keep the text they were
// given (see ParseWorkflowDraft) and are left out when not given.
inline constexpr auto kSubTaskDraftFields = core::Fields<SubTaskDraft>(
    "SubTaskDraft", core::Field("id", &SubTaskDraft::id).NoColumn().OmitEmpty(),
    core::Field("kind", &SubTaskDraft::kind).NoColumn().OmitEmpty(),
    core::Field("goal", &SubTaskDraft::goal).NoColumn(),
    core::Field("spec", &SubTaskDraft::spec_json).NoColumn().OmitWhen(IsEmptyRaw),
    core::Field("completion_criteria", &SubTaskDraft::completion_criteria).NoColumn().OmitWhen(IsEmptyRaw),
    core::Field("depends_on", &SubTaskDraft::depends_on).NoColumn().OmitEmpty());

struct TaskDraft {
  std::string id;  // filled in by validation when empty
  std::string required_role;
  core::Json required_capabilities;  // raw JSON
  core::Json resource_requirements;  // raw JSON
  std::string goal;
  core::Json input;                // raw JSON
  core::Json completion_criteria;  // raw JSON
  std::vector<SubTaskDraft> subtasks;
};

inline constexpr auto kTaskDraftFields = core::Fields<TaskDraft>(
    "TaskDraft", core::Field("id", &TaskDraft::id).NoColumn().OmitEmpty(),
    core::Field("required_role", &TaskDraft::required_role).NoColumn().OmitEmpty(),
    core::Field("required_capabilities", &TaskDraft::required_capabilities).NoColumn().OmitWhen(IsEmptyRaw),
    core::Field("resource_requirements", &TaskDraft::resource_requirements).NoColumn().OmitWhen(IsEmptyRaw),
    core::Field("goal", &TaskDraft::goal).NoColumn(),
    core::Field("input", &TaskDraft::input).NoColumn().OmitWhen(IsEmptyRaw),
    core::Field("completion_criteria", &TaskDraft::completion_criteria).NoColumn().OmitWhen(IsEmptyRaw),
    core::Field("subtasks", &TaskDraft::subtasks).NoColumn().OmitEmpty());

struct WorkflowDraft {
  std::string goal;
  core::Json constraints;          // raw JSON
  core::Json completion_criteria;  // raw JSON
  core::Json map_scope;            // raw JSON
  std::vector<TaskDraft> tasks;
  std::vector<TaskDependency> dependencies;  // by draft task identifier
};

inline constexpr auto kWorkflowDraftFields = core::Fields<WorkflowDraft>(
    "WorkflowDraft", core::Field("goal", &WorkflowDraft::goal).NoColumn(),
    core::Field("constraints", &WorkflowDraft::constraints).NoColumn().OmitWhen(IsEmptyRaw),
    core::Field("completion_criteria", &WorkflowDraft::completion_criteria).NoColumn().OmitWhen(IsEmptyRaw),
    core::Field("map_scope", &WorkflowDraft::map_scope).NoColumn().OmitWhen(IsEmptyRaw),
    core::Field("tasks", &WorkflowDraft::tasks).NoColumn().OmitEmpty(),
    core::Field("dependencies", &WorkflowDraft::dependencies).NoColumn().OmitEmpty());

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
// Read a parsed JSON form through the tables; raw fields take the parsed
// values as they are (the Parse* functions below keep their text).
core::Status FromJson(const core::Json& value, TaskDependency& d);
core::Status FromJson(const core::Json& value, SubTaskDraft& d);
core::Status FromJson(const core::Json& value, TaskDraft& d);

// Decodes a plan draft from its JSON text. Raw JSON fields keep their text
// as given; unknown keys are ignored; null counts as not given; a value of
// the wrong type fails naming the record and the key
// ("WorkflowDraft.goal: expected a string, got the number 5").
core::Result<WorkflowDraft> ParseWorkflowDraft(std::string_view text);
// The same from an already decoded value.
core::Result<WorkflowDraft> WorkflowDraftFromJson(const core::Json& value);
core::Result<TaskDraft> ParseTaskDraft(std::string_view text);
core::Result<SubTaskDraft> ParseSubTaskDraft(std::string_view text);
core::Result<SubTaskDraft> SubTaskDraftFromJson(const core::Json& value);
// A JSON list of subtask drafts.
core::Result<std::vector<SubTaskDraft>> ParseSubTaskDrafts(std::string_view text);

// ---- reading rows ----

// Rows are read with the tables (record_rows.h): Scan(kTaskFields, row)
// after selecting ColumnList(kTaskFields). The task forms below serve code
// that selects tasks by the column list.
extern const std::string kTaskColumns;  // ColumnList(kTaskFields)
Task scanTask(const Row& row);          // Scan(kTaskFields, row)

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
core::Status SaveWorkflowRevisionTx(Conn& tx, const std::string& workflow_id, int64_t revision, core::Time now);
// Replaces the workflow's tasks, subtasks and dependencies with the
// draft's (which must have passed validateDraft). Identifiers already
// taken elsewhere get new ones. Writes nothing to the workflow row and no
// snapshot; the caller rolls back on failure.
core::Status ReplacePlanTx(Conn& tx, const Workflow& workflow, const WorkflowDraft& draft, core::Time now);
// The pending row a draft subtask becomes: trimmed goal, "{}" for a
// definition and "[]" for criteria not given, created and updated at now.
SubTask NewSubTask(const SubTaskDraft& draft, const std::string& id, const std::string& task_id, int64_t position,
                   core::Time now);
// Insert a new row; the columns a new row does not set (assignment, waiting
// reason, result, evidence, execution, revision, end time) take their
// defaults. Failures are returned as they are.
core::Status InsertNewTaskTx(Conn& tx, const Task& task);
core::Status InsertNewSubTaskTx(Conn& tx, const SubTask& subtask);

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
  // ErrNotFound when the workflow does not exist. Only the rows changed
  // since the view was last read are read again (workflow_view_cache.h).
  core::Result<WorkflowView> GetWorkflowView(const std::string& workflow_id);
  // The view's workflow and its JSON form (ToJson of the view), each task
  // and subtask as the JSON text made once per version of its row.
  core::Result<WorkflowViewJson> GetWorkflowViewJson(const std::string& workflow_id);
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
  // A paused workflow stays paused with another reason, at the expected
  // revision; writes the revision snapshot. ErrInvalidState when it is not
  // paused.
  core::Result<Workflow> RepauseWorkflow(const std::string& id, int64_t expected_revision, const std::string& reason,
                                         core::Time now);
  // The same with an empty reason.
  core::Result<Workflow> TransitionWorkflow(const std::string& id, int64_t expected_revision, const std::string& target,
                                            core::Time now);
  // Guarded by the expected revision; empty evidence is stored as [].
  core::Result<Task> TransitionTask(const std::string& id, int64_t expected_revision, const std::string& target,
                                    const std::string& reason, const std::string& result_summary,
                                    const core::Json& evidence, core::Time now);
  // Guarded by the expected revision; an empty result is stored as {}.
  core::Result<SubTask> TransitionSubTask(const std::string& id, int64_t expected_revision, const std::string& target,
                                          const std::string& reason, const core::Json& result, core::Time now);
  // Records the robot execution of a running or paused subtask, once.
  core::Result<SubTask> AttachSubTaskExecution(const std::string& id, int64_t expected_revision,
                                               const std::string& execution_id, core::Time now);

 private:
  // The view's rows through the cache, the connection let go of on return.
  core::Result<WorkflowViewRows> ReadWorkflowViewRows(const std::string& workflow_id);

  Store& store_;
};

}  // namespace talveron::store
