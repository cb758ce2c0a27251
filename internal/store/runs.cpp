// Runs: creation with its ownership checks, reads by key, guarded status
// changes, the start-up settlement and checkpoints.
#include "internal/store/runs.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "internal/store/conversations.h"
#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/record_rows.h"
#include "internal/store/store.h"
#include "pkg/core/text.h"

namespace talveron::store {
namespace {

// The active and terminal lists share no constant name, and IsRunStatus accepts their union.
// Several SQL texts below spell statuses as literals instead of using these arrays, so a new
// active status has to be added to those queries as well.
constexpr std::array<std::string_view, 4> kActiveRunStatuses = {kRunQueued, kRunRunning, kRunWaitingInput,
                                                                kRunCancelling};
constexpr std::array<std::string_view, 3> kTerminalStatuses = {kRunCompleted, kRunFailed, kRunCancelled};

template <size_t N>
bool OneOf(std::string_view value, const std::array<std::string_view, N>& set) {
  for (auto v : set) {
    if (v == value) return true;
  }
  return false;
}

// The one run selected by sql (kRunSessionColumns first); ErrNotFound when
// no row matched, other failures as they are.
core::Result<RunSession> QueryOneRun(Conn& s, const std::string& sql, const std::vector<Arg>& args) {
  // The callback fills run while QueryRow is still on the row. The result then has two layers: an
  // error means the query failed, and a false value means it worked but matched nothing. The error
  // must be tested first, because *found is readable only on success.
  RunSession run;
  auto found = s.QueryRow(sql, args, [&](const Row& r) {
    run = ScanRunSession(r);
    return core::Ok();
  });
  if (!found) return core::Fail(found.error());
  if (!*found) return core::Fail(ErrNotFound);
  return run;
}

}  // namespace

bool IsActiveRunStatus(std::string_view status) { return OneOf(status, kActiveRunStatuses); }
bool IsTerminalRunStatus(std::string_view status) { return OneOf(status, kTerminalStatuses); }
bool IsRunStatus(std::string_view status) { return IsActiveRunStatus(status) || IsTerminalRunStatus(status); }
bool IsRunKind(std::string_view kind) {
  return kind == kRunKindConversation || kind == kRunKindTaskPlanning || kind == kRunKindTaskExecution;
}

core::Json ToJson(const RunSession& run) { return kRunSessionFields.ToJson(run); }

// The column list and ScanRunSession both come from kRunSessionFields, so the selected columns and
// the order in which they are read stay in step when a field is added.
const std::string kRunSessionColumns = ColumnList(kRunSessionFields);

// first is the index of the run's first column in the row, for a query that selects other columns
// ahead of kRunSessionColumns.
RunSession ScanRunSession(const Row& row, int first) { return Scan(kRunSessionFields, row, first); }

// Builds the inside of a status IN (...) list. Marks and args grow together, one mark for each
// value: {"queued", "running"} gives "?,?" and two args. An unknown status fails here, before any
// SQL runs.
core::Result<StatusPlaceholders> statusPlaceholders(const std::vector<std::string>& statuses) {
  StatusPlaceholders out;
  auto add = [&](std::string_view status) {
    if (!out.marks.empty()) out.marks += ',';
    out.marks += '?';
    out.args.emplace_back(std::string(status));
  };
  // An empty list stands for the four active statuses and gives "?,?,?,?". A caller that passes no
  // list therefore leaves finished runs alone.
  if (statuses.empty()) {
    for (auto s : kActiveRunStatuses) add(s);
    return out;
  }
  for (const auto& s : statuses) {
    if (!IsRunStatus(s)) return core::Fail(ErrInvalidState);
    add(s);
  }
  return out;
}

// ---- creating ----

core::Status Runs::CreateRunSession(const RunSession& in) {
  // Defaults are filled into a copy, so the caller's object does not change. A caller that needs
  // the resolved project, context or times must read the run back.
  RunSession run = in;
  run.revision = 1;
  run.robot_id.clear();

  // 1. There is no default status.
  if (!IsRunStatus(run.status)) return core::Fail(ErrInvalidState);

  // The checks and the insert run on one connection lease, so no other statement of
  // this process runs between them.
  auto s = store_.db().Acquire();

  // 2. The conversation decides the project.
  auto conversation = GetChatSessionTx(s, run.conversation_id);
  // A missing conversation is accepted only when the run names no project; the run then goes to
  // the system default project. With project_id "p1" the same missing conversation is an error,
  // and a read failure other than ErrNotFound is an error in both cases.
  if (!conversation) {
    if (core::Is(conversation.error(), ErrNotFound) && run.project_id.empty()) {
      run.project_id = std::string(kSystemDefaultProjectID);
    } else {
      return core::Fail(core::Error::Wrap("创建 Run 的 Conversation 不存在", conversation.error()));
    }
  } else if (run.project_id.empty()) {
    // The run inherits the conversation's project; a project given by the caller must equal it.
    run.project_id = conversation->project_id;
  } else if (run.project_id != conversation->project_id) {
    return core::Fail(core::Error::Wrap("Run 与 Conversation 的 Project 不一致", ErrInvalidState));
  }

  // 3. Defaults.
  if (run.context_id.empty()) run.context_id = std::string(kLeaderContextPrefix) + run.conversation_id;
  // Agent id and name stand in for each other: with only the name "planner" given, both become
  // "planner". If both are empty they stay empty.
  if (run.agent_id.empty()) run.agent_id = run.agent_name;
  if (run.agent_name.empty()) run.agent_name = run.agent_id;
  // started_at is settled first because updated_at copies it, so a run created without times
  // carries one and the same instant in both.
  if (run.started_at.IsZero()) run.started_at = store_.clock().Now();
  if (run.updated_at.IsZero()) run.updated_at = run.started_at;
  // A task run that leaves kind empty also becomes a conversation run here, and step 5 then
  // rejects it.
  if (run.kind.empty()) run.kind = std::string(kRunKindConversation);

  // 4. Kind.
  if (!IsRunKind(run.kind)) return core::Fail(ErrInvalidState);

  // 5. A task run belongs to its task and to the task's workflow.
  if (!run.task_id.empty()) {
    std::string task_workflow, task_context, task_agent;
    auto task = s.QueryRow("SELECT workflow_id, context_id, assigned_agent_id FROM tasks WHERE id = ?", {run.task_id},
                           [&](const Row& r) {
                             task_workflow = r.Text(0);
                             task_context = r.Text(1);
                             task_agent = r.Text(2);
                             return core::Ok();
                           });
    // A failed read is a database failure, not a mismatch: keep its cause.
    if (!task) return core::Fail(core::Error::Wrap("读取 Task Run 归属失败", task.error()));
    // All three values are compared after the defaults were applied. A task run sent without
    // context_id therefore passes only if its task carries the leader context of that
    // conversation.
    if (!*task || task_workflow != run.workflow_id || task_context != run.context_id || task_agent != run.agent_id) {
      return core::Fail(core::Error::Wrap("Task Run 归属不一致", ErrInvalidState));
    }
    std::string wf_project, wf_conversation;
    auto workflow = s.QueryRow("SELECT project_id, conversation_id FROM workflows WHERE id = ?", {run.workflow_id},
                               [&](const Row& r) {
                                 wf_project = r.Text(0);
                                 wf_conversation = r.Text(1);
                                 return core::Ok();
                               });
    if (!workflow) return core::Fail(core::Error::Wrap("读取 Task Run 的 Workflow 归属失败", workflow.error()));
    // The workflow closes the chain: the run's project, as resolved in step 2, and its
    // conversation must both be the workflow's own.
    if (!*workflow || wf_project != run.project_id || wf_conversation != run.conversation_id) {
      return core::Fail(core::Error::Wrap("Task Run 的 Workflow 归属不一致", ErrInvalidState));
    }
    if (run.kind != kRunKindTaskPlanning && run.kind != kRunKindTaskExecution) {
      return core::Fail(core::Error::Wrap("Task Run kind 非法", ErrInvalidState));
    }
  } else if (run.kind == kRunKindTaskPlanning || run.kind == kRunKindTaskExecution) {
    // The reverse rule: task kinds cannot exist without a task. A run with a workflow_id but no
    // task_id may still have the conversation kind, which is the shape GetWorkflowSummaryRun looks
    // up.
    return core::Fail(core::Error::Wrap("Task Run 必须关联 task_id", ErrInvalidState));
  }

  // 6. Insert; robot_id and checkpoint keep their defaults.
  static const auto insert = Insert(kRunSessionFields, "run_sessions").Skip("robot_id").Set("revision", 1);
  // The statement object is static and built on the first call; the values come from the completed
  // copy, not from in.
  auto r = s.Exec(insert.Sql(), insert.Args(run));
  if (!r) return core::Fail(core::Error::Wrap("创建 run session " + core::Quote(run.id) + " 失败", r.error()));
  return core::Ok();
}

// ---- reading ----

core::Result<RunSession> Runs::GetRunSessionTx(Conn& s, const std::string& run_id) {
  // Works on the caller's connection, so a method that already holds a lease can read back its own
  // write without acquiring a second one. ErrNotFound passes through unwrapped; other failures
  // gain the run id.
  auto run = QueryOneRun(s, fmt::format("SELECT {} FROM run_sessions WHERE id = ?", kRunSessionColumns), {run_id});
  if (!run && !core::Is(run.error(), ErrNotFound)) {
    return core::Fail(core::Error::Wrap("查询 run session " + core::Quote(run_id) + " 失败", run.error()));
  }
  return run;
}

core::Result<RunSession> Runs::GetRunSession(const std::string& run_id) {
  auto s = store_.db().Acquire();
  return GetRunSessionTx(s, run_id);
}

core::Result<RunSession> Runs::GetRunSessionBySourceInteraction(const std::string& interaction_id) {
  // A blank key is answered without a query, so it can never match rows whose column is blank.
  if (core::TrimSpace(interaction_id).empty()) return core::Fail(ErrNotFound);
  auto s = store_.db().Acquire();
  // An active run wins over a finished one even if it started earlier: a running one from 10:00 is
  // returned before a completed one from 11:00. Within each group the latest start comes first,
  // and id breaks ties.
  return QueryOneRun(s,
                     fmt::format("SELECT {} FROM run_sessions WHERE source_interaction_id = ? "
                                 "ORDER BY CASE WHEN status IN ('queued', 'running', 'waiting_input', 'cancelling') "
                                 "THEN 0 ELSE 1 END, started_at DESC, id DESC LIMIT 1",
                                 kRunSessionColumns),
                     {interaction_id});
}

core::Result<RunSession> Runs::GetWorkflowSummaryRun(const std::string& workflow_id) {
  if (core::TrimSpace(workflow_id).empty()) return core::Fail(ErrNotFound);
  auto s = store_.db().Acquire();
  // The empty task_id together with the conversation kind keeps out the workflow's task runs. Of
  // several matches the latest started is returned.
  return QueryOneRun(s,
                     fmt::format("SELECT {} FROM run_sessions WHERE workflow_id = ? AND task_id = '' "
                                 "AND kind = 'conversation' ORDER BY started_at DESC, id DESC LIMIT 1",
                                 kRunSessionColumns),
                     {workflow_id});
}

core::Result<RunSession> Runs::GetRunSessionByTraceID(const std::string& trace_id) {
  auto s = store_.db().Acquire();
  auto run = QueryOneRun(s,
                         fmt::format("SELECT {} FROM run_sessions WHERE trace_id = ? ORDER BY started_at DESC LIMIT 1",
                                     kRunSessionColumns),
                         {trace_id});
  if (!run && !core::Is(run.error(), ErrNotFound)) {
    return core::Fail(core::Error::Wrap("按 Trace 查询 Run 失败", run.error()));
  }
  return run;
}

core::Result<RunSessionPage> Runs::ListRunSessions(const RunFilter& filter, int64_t limit, int64_t offset) {
  // An unknown status is an error rather than an empty page.
  if (!filter.status.empty() && !IsRunStatus(filter.status)) return core::Fail(ErrInvalidState);
  std::vector<std::string> conds;
  std::vector<Arg> args;
  // Each filter adds its condition and its value together, which keeps the order of the ? marks
  // equal to the order of args.
  if (!filter.project_id.empty()) {
    conds.emplace_back("project_id = ?");
    args.emplace_back(filter.project_id);
  }
  if (!filter.conversation_id.empty()) {
    conds.emplace_back("chat_session_id = ?");
    args.emplace_back(filter.conversation_id);
  }
  if (!filter.status.empty()) {
    conds.emplace_back("status = ?");
    args.emplace_back(filter.status);
  }
  std::string where;
  // With a project and a status set this gives " WHERE project_id = ? AND status = ?"; with no
  // filter it stays empty and the query covers every run.
  for (size_t i = 0; i < conds.size(); ++i) where += (i == 0 ? " WHERE " : " AND ") + conds[i];

  RunSessionPage page;
  auto s = store_.db().Acquire();
  // The count must run before the paging values are appended to args, since its SQL has no marks
  // for them. total therefore counts all matches, not just those on this page.
  auto counted = s.QueryRow("SELECT COUNT(*) FROM run_sessions" + where, args, [&](const Row& r) {
    page.total = r.Int(0);
    return core::Ok();
  });
  if (!counted) return core::Fail(core::Error::Wrap("统计 Run 失败", counted.error()));

  std::string sql =
      fmt::format("SELECT {} FROM run_sessions{} ORDER BY started_at DESC, id DESC", kRunSessionColumns, where);
  // Limit 20 with offset 40 returns matches 41 to 60. A limit of zero or less returns all matches,
  // and offset is then ignored.
  if (limit > 0) {
    sql += " LIMIT ? OFFSET ?";
    args.emplace_back(limit);
    args.emplace_back(offset);
  }
  auto st = QueryRows(
      s, sql, args,
      [&](const Row& r) {
        page.runs.push_back(ScanRunSession(r));
        return core::Ok();
      },
      "查询 Run 列表失败", "扫描 Run 失败", "遍历 Run 失败");
  if (!st) return core::Fail(st.error());
  return page;
}

// ---- execution metadata ----

core::Result<RunSession> Runs::UpdateRunExecutionMetadata(const std::string& run_id, const std::string& provider,
                                                          const std::string& endpoint, const std::string& model,
                                                          const std::string& trace_id, core::Time at) {
  if (core::TrimSpace(trace_id).empty()) return core::Fail(ErrInvalidState);
  auto s = store_.db().Acquire();
  // The status test is part of the UPDATE, so metadata changes only while the run is queued or
  // running, with no gap between check and write.
  auto r = s.Exec(
      "UPDATE run_sessions SET provider = ?, endpoint = ?, model = ?, trace_id = ?, revision = revision + 1, "
      "updated_at = ? WHERE id = ? AND status IN ('queued', 'running')",
      {provider, endpoint, model, trace_id, at, run_id});
  if (!r) return core::Fail(core::Error::Wrap("更新 Run 执行信息失败", r.error()));
  // No row changed: a missing run and a run in another status both give ErrInvalidState here,
  // unlike in GuardedRunUpdate.
  if (*r == 0) return core::Fail(ErrInvalidState);
  return GetRunSessionTx(s, run_id);
}

// ---- status changes ----

core::Result<RunSession> Runs::GuardedRunUpdate(const std::string& run_id, const std::string& assignments,
                                                std::vector<Arg> args, const std::vector<std::string>& allowed,
                                                const std::string& failure) {
  // The bound values must follow the SQL text: those for assignments, then run_id, then the
  // statuses. TransitionRunStatus with allowed {"queued"} binds status, at, run_id, "queued".
  auto marks = statusPlaceholders(allowed);
  if (!marks) return core::Fail(marks.error());
  args.emplace_back(run_id);
  for (auto& a : marks->args) args.push_back(std::move(a));

  auto s = store_.db().Acquire();
  // assignments goes into the SQL as text, so callers pass fixed column expressions and bind their
  // values through args.
  auto r = s.Exec(fmt::format("UPDATE run_sessions SET {} WHERE id = ? AND status IN ({})", assignments, marks->marks),
                  args);
  if (!r) return core::Fail(core::Error::Wrap(failure, r.error()));
  // The read-back serves two purposes: it returns the row with its new revision, and after an
  // update that changed nothing it tells a missing run, reported as ErrNotFound, from one in the
  // wrong status.
  auto run = GetRunSessionTx(s, run_id);
  if (*r > 0 || !run) return run;
  // The run exists but was not in an allowed status.
  return core::Fail(ErrInvalidState);
}

core::Result<RunSession> Runs::TransitionRunStatus(const std::string& run_id, const std::vector<std::string>& allowed,
                                                   const std::string& status, core::Time at) {
  // Only active targets are accepted. Terminal ones have to go through FinishRunSession, which
  // also sets error and ended_at.
  if (!IsActiveRunStatus(status)) return core::Fail(ErrInvalidState);
  return GuardedRunUpdate(run_id, "status = ?, revision = revision + 1, updated_at = ?", {status, at}, allowed,
                          "迁移 Run " + core::Quote(run_id) + " 状态失败");
}

core::Result<RunSession> Runs::FinishRunSession(const std::string& run_id, const std::vector<std::string>& allowed,
                                                const std::string& status, const std::string& error_text,
                                                core::Time at) {
  if (!IsTerminalRunStatus(status)) return core::Fail(ErrInvalidState);
  // at is bound twice, so ended_at and updated_at are equal. With an empty allowed list a second
  // finish matches no row and returns ErrInvalidState, which preserves the first outcome.
  return GuardedRunUpdate(run_id, "status = ?, error = ?, ended_at = ?, updated_at = ?, revision = revision + 1",
                          {status, error_text, at, at}, allowed, "结束 Run " + core::Quote(run_id) + " 失败");
}

core::Status Runs::EndRunSession(const std::string& run_id, const std::string& status, core::Time at) {
  // The empty list lets the run end from any active status; the error column is written as empty
  // text.
  auto run = FinishRunSession(run_id, {}, status, "", at);
  if (!run) return core::Fail(run.error());
  return core::Ok();
}

core::Status Runs::UpdateRunSessionStatus(const std::string& run_id, const std::string& status) {
  auto run = TransitionRunStatus(run_id, {}, status, store_.clock().Now());
  if (!run) return core::Fail(run.error());
  return core::Ok();
}

core::Result<InterruptedRuns> Runs::MarkInterruptedRuns(core::Time at) {
  // Both updates share one transaction, and Commit is reached only when both succeeded. Their
  // status sets do not overlap and together cover the four active statuses, so no run is counted
  // twice and none found active stays so.
  auto tx = store_.db().Begin();
  if (!tx) return core::Fail(core::Error::Wrap("开启 Run 恢复事务失败", tx.error()));
  InterruptedRuns out;
  auto failed = tx->Exec(
      "UPDATE run_sessions SET status = 'failed', error = ?, ended_at = ?, updated_at = ?, revision = revision + 1 "
      "WHERE status IN ('queued', 'running', 'waiting_input')",
      {kRunInterruptedByRestart, at, at});
  if (!failed) return core::Fail(core::Error::Wrap("收敛中断 Run 失败", failed.error()));
  out.failed = *failed;
  // A run that was already being cancelled ends as cancelled, not failed, and its error column is
  // left as it was.
  auto cancelled = tx->Exec(
      "UPDATE run_sessions SET status = 'cancelled', ended_at = ?, updated_at = ?, revision = revision + 1 "
      "WHERE status = 'cancelling'",
      {at, at});
  if (!cancelled) return core::Fail(core::Error::Wrap("收敛取消中 Run 失败", cancelled.error()));
  out.cancelled = *cancelled;
  if (auto c = tx->Commit(); !c) return core::Fail(core::Error::Wrap("提交 Run 恢复事务失败", c.error()));
  return out;
}

// ---- checkpoints ----

core::Status Runs::SaveRunCheckpoint(const std::string& run_id, std::string_view bytes) {
  std::string msg = "保存 run session " + core::Quote(run_id) + " 的断点失败";
  auto s = store_.db().Acquire();
  // Only the checkpoint column is written: revision and updated_at do not move, and the run's
  // status is not tested.
  auto r = s.Exec("UPDATE run_sessions SET checkpoint = ? WHERE id = ?", {Blob{std::string(bytes)}, run_id});
  if (!r) return core::Fail(core::Error::Wrap(msg, r.error()));
  if (*r == 0) return core::Fail(core::Error::Wrap(msg, ErrNotFound));
  return core::Ok();
}

core::Result<std::optional<std::string>> Runs::GetRunCheckpoint(const std::string& run_id) {
  std::optional<std::string> bytes;
  auto s = store_.db().Acquire();
  auto found = s.QueryRow("SELECT checkpoint FROM run_sessions WHERE id = ?", {run_id}, [&](const Row& r) {
    if (!r.IsNull(0)) bytes = r.Text(0);
    return core::Ok();
  });
  if (!found) {
    return core::Fail(core::Error::Wrap("读取 run session " + core::Quote(run_id) + " 的断点失败", found.error()));
  }
  // An empty checkpoint is reported like a NULL one, as no value. A run that does not exist gives
  // the same result rather than ErrNotFound, because only a failed query is treated as an error.
  if (bytes && bytes->empty()) bytes.reset();
  return bytes;
}

}  // namespace talveron::store
