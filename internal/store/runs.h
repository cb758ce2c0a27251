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
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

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
  std::string id;             // "run-" + UUID, chosen by the caller
  std::string project_id;      // defaults to the conversation's
  std::string conversation_id;  // the conversation (JSON "conversation_id")
  std::string workflow_id;     // task runs and the workflow's summary run
  std::string task_id;         // task runs
  std::string source_interaction_id;  // never part of the JSON form
  std::string kind;                 // default "conversation"
  std::string context_id;            // default "leader:" + conversation id
  std::string agent_id;
  std::string robot_id;  // set by robot admission only
  std::string agent_name;
  std::string provider;
  std::string endpoint;
  std::string model;
  std::string trace_id;
  std::string status;
  std::string error;
  int64_t revision = 0;  // 1 at creation, +1 on every change
  core::Time started_at;  // default: now
  core::Time updated_at;  // default: started_at
  std::optional<core::Time> ended_at;
};

// {"id", "project_id", "conversation_id", "workflow_id"?, "task_id"?,
// "kind", "context_id", "agent_id", "robot_id"?, "agent_name", "provider"?,
// "endpoint"?, "model"?, "trace_id"?, "status", "error"?, "revision",
// "started_at", "updated_at", "ended_at"?} (? = left out when empty).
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

// The twenty-one columns of a run in the order ScanRunSession reads them.
inline constexpr std::string_view kRunSessionColumns =
    "id, project_id, chat_session_id, workflow_id, task_id, source_interaction_id, kind, context_id, agent_id, "
    "robot_id, agent_name, provider, endpoint, model, trace_id, status, error, revision, started_at, updated_at, "
    "ended_at";
// Reads a run from the twenty-one columns starting at first. Every read of
// a run goes through it.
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

}  // namespace talveron::store
