// Runs (run_sessions): one execution of an agent, a reply of the leader in
// a conversation, the planning or execution of a workflow task, or the
// leader's summary at the end of a workflow.
//
// A run is created in any of the seven statuses; guarded updates move it
// between the active statuses or end it. The row also holds the agent
// kernel's resumable checkpoint bytes, read and written on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/db.h"
#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;

// Active statuses.
inline constexpr std::string_view kRunQueued = "queued";
inline constexpr std::string_view kRunRunning = "running";
inline constexpr std::string_view kRunWaitingInput = "waiting_input";
inline constexpr std::string_view kRunCancelling = "cancelling";
// Terminal statuses.
inline constexpr std::string_view kRunCompleted = "completed";
inline constexpr std::string_view kRunFailed = "failed";
inline constexpr std::string_view kRunCancelled = "cancelled";

// Kinds.
inline constexpr std::string_view kRunKindConversation = "conversation";
inline constexpr std::string_view kRunKindTaskPlanning = "task_planning";
inline constexpr std::string_view kRunKindTaskExecution = "task_execution";

// The context of a conversation's leader is this prefix + conversation id.
inline constexpr std::string_view kLeaderContextPrefix = "leader:";

// The error text of runs ended by the start-up settlement.
inline constexpr std::string_view kRunInterruptedByRestart = "Server 重启，原运行已结束";

// True for one of the seven statuses.
bool IsRunStatus(std::string_view status);
// "queued", "running", "waiting_input" or "cancelling".
bool IsActiveRunStatus(std::string_view status);
// "completed", "failed" or "cancelled".
bool IsTerminalRunStatus(std::string_view status);
// True for one of the three kinds.
bool IsRunKind(std::string_view kind);

// One row of run_sessions (without the checkpoint).
struct RunSession {
  std::string id;                     // "run-" + UUID, chosen by the caller
  std::string project_id;             // defaults to the conversation's
  std::string conversation_id;        // the conversation (JSON "conversation_id")
  std::string workflow_id;            // task runs and the workflow's summary run
  std::string task_id;                // task runs
  std::string source_interaction_id;  // never part of the JSON form
  std::string kind;                   // default "conversation"
  std::string context_id;             // default "leader:" + conversation id
  std::string agent_id;
  std::string robot_id;  // set by robot admission only
  std::string agent_name;
  std::string provider;
  std::string endpoint;
  std::string model;
  std::string trace_id;
  std::string status;
  std::string error;
  int64_t revision = 0;   // 1 at creation, +1 on every change
  core::Time started_at;  // default: now
  core::Time updated_at;  // default: started_at
  std::optional<core::Time> ended_at;
};

// The JSON form and the columns (conversation_id is column chat_session_id);
// the empty texts marked OmitEmpty and an unset ended_at are left out.
inline constexpr auto kRunSessionFields = core::Fields<RunSession>(
    "RunSession", core::Field("id", &RunSession::id), core::Field("project_id", &RunSession::project_id),
    core::Field("conversation_id", &RunSession::conversation_id).Column("chat_session_id"),
    core::Field("workflow_id", &RunSession::workflow_id).OmitEmpty(),
    core::Field("task_id", &RunSession::task_id).OmitEmpty(),
    core::Field("source_interaction_id", &RunSession::source_interaction_id).NoJson(),
    core::Field("kind", &RunSession::kind), core::Field("context_id", &RunSession::context_id),
    core::Field("agent_id", &RunSession::agent_id), core::Field("robot_id", &RunSession::robot_id).OmitEmpty(),
    core::Field("agent_name", &RunSession::agent_name), core::Field("provider", &RunSession::provider).OmitEmpty(),
    core::Field("endpoint", &RunSession::endpoint).OmitEmpty(), core::Field("model", &RunSession::model).OmitEmpty(),
    core::Field("trace_id", &RunSession::trace_id).OmitEmpty(), core::Field("status", &RunSession::status),
    core::Field("error", &RunSession::error).OmitEmpty(), core::Field("revision", &RunSession::revision),
    core::Field("started_at", &RunSession::started_at), core::Field("updated_at", &RunSession::updated_at),
    core::Field("ended_at", &RunSession::ended_at));

// The JSON form (kRunSessionFields).
core::Json ToJson(const RunSession& run);

// The filter of ListRunSessions; empty fields set no condition.
struct RunFilter {
  std::string project_id;
  std::string conversation_id;
  std::string status;
};

// A page of runs and the number of all runs matching the filter.
struct RunSessionPage {
  std::vector<RunSession> runs;
  int64_t total = 0;
};

// What the start-up settlement changed.
struct InterruptedRuns {
  int64_t failed = 0;     // queued, running or waiting_input -> failed
  int64_t cancelled = 0;  // cancelling -> cancelled
};

// The columns of a run in the order ScanRunSession reads them
// (ColumnList(kRunSessionFields)).
extern const std::string kRunSessionColumns;
// Reads a run from the columns of kRunSessionColumns starting at first.
// Every read of a run goes through it.
RunSession ScanRunSession(const Row& row, int first = 0);

// The status condition of a guarded update: "?,?,?" with one mark per
// status, and the statuses as arguments in the same order. An empty list
// stands for the four active statuses; an unknown status gives
// ErrInvalidState.
struct StatusPlaceholders {
  std::string marks;
  std::vector<Arg> args;
};
core::Result<StatusPlaceholders> statusPlaceholders(const std::vector<std::string>& statuses);

// Runs: creation, lookups, guarded status changes, start-up settlement and checkpoints.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class Runs {
 public:
  explicit Runs(Store& store) : store_(store) {}

  // Checks the run against its conversation, task and workflow, fills the
  // defaults and inserts it at revision 1 (revision and robot_id of run are
  // ignored). An empty or unknown status or kind gives ErrInvalidState;
  // ownership mismatches wrap it; a broken uniqueness rule fails
  // "创建 run session <id> 失败: <constraint>".
  core::Status CreateRunSession(const RunSession& run);
  // ErrNotFound when absent.
  core::Result<RunSession> GetRunSession(const std::string& run_id);
  // The interaction's active run, else its newest; ErrNotFound when none
  // (also for a blank id).
  core::Result<RunSession> GetRunSessionBySourceInteraction(const std::string& interaction_id);
  // The workflow's one summary run; ErrNotFound when none.
  core::Result<RunSession> GetWorkflowSummaryRun(const std::string& workflow_id);
  // The newest run with exactly this trace; ErrNotFound when none.
  core::Result<RunSession> GetRunSessionByTraceID(const std::string& trace_id);
  // Records model and trace of a queued or running run (ErrInvalidState
  // otherwise, and for a blank trace id); returns the run as updated.
  core::Result<RunSession> UpdateRunExecutionMetadata(const std::string& run_id, const std::string& provider,
                                                      const std::string& endpoint, const std::string& model,
                                                      const std::string& trace_id, core::Time at);
  // Newest first; limit > 0 pages with offset, otherwise all. Total counts
  // every match. An unknown status filter gives ErrInvalidState.
  core::Result<RunSessionPage> ListRunSessions(const RunFilter& filter, int64_t limit, int64_t offset);
  // Moves the run to an active status while its status is one of allowed
  // (empty: the four active ones). A terminal target, an unknown status or
  // a run outside allowed gives ErrInvalidState; an unknown run ErrNotFound.
  core::Result<RunSession> TransitionRunStatus(const std::string& run_id, const std::vector<std::string>& allowed,
                                               const std::string& status, core::Time at);
  // Ends the run in "completed", "failed" or "cancelled" with error_text
  // (empty clears it), under the same guard as TransitionRunStatus.
  core::Result<RunSession> FinishRunSession(const std::string& run_id, const std::vector<std::string>& allowed,
                                            const std::string& status, const std::string& error_text, core::Time at);
  // FinishRunSession of an active run with an empty error text.
  core::Status EndRunSession(const std::string& run_id, const std::string& status, core::Time at);
  // TransitionRunStatus of an active run, stamped now.
  core::Status UpdateRunSessionStatus(const std::string& run_id, const std::string& status);
  // Start-up settlement in one transaction: queued, running and
  // waiting_input runs fail with the restart text, cancelling runs are
  // cancelled keeping their error. Afterwards no run is active.
  core::Result<InterruptedRuns> MarkInterruptedRuns(core::Time at);
  // Replaces the run's checkpoint bytes (nothing else changes); an unknown
  // run fails wrapping ErrNotFound.
  core::Status SaveRunCheckpoint(const std::string& run_id, std::string_view bytes);
  // The stored bytes; none (no error) for an unknown run or no checkpoint.
  core::Result<std::optional<std::string>> GetRunCheckpoint(const std::string& run_id);

 private:
  // GetRunSession on a connection the caller holds.
  core::Result<RunSession> GetRunSessionTx(Conn& s, const std::string& run_id);
  // One guarded UPDATE "SET <assignments>" (args bind them) of the run while
  // its status is in allowed (empty: the active ones); returns the run read
  // back, or ErrNotFound / ErrInvalidState when no row changed.
  core::Result<RunSession> GuardedRunUpdate(const std::string& run_id, const std::string& assignments,
                                            std::vector<Arg> args, const std::vector<std::string>& allowed,
                                            const std::string& failure);

  Store& store_;
};

}  // namespace talveron::store
