// Conversation agent model snapshots and execution policies.
#include "internal/store/session_settings.h"

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/record_rows.h"
#include "internal/store/store.h"
#include "pkg/core/text.h"

namespace talveron::store {

using core::Error;
using core::Fail;

// ---- records ----

namespace {

// The columns come from the same field list that Scan is given, so the selection and the decoding
// stay in step. The where text goes into the SQL as it is, so callers pass fixed text and bind
// values through placeholders.
std::string SelectAgentModels(std::string_view where) {
  return "SELECT " + ColumnList(kSessionAgentModelFields) + " FROM session_agent_models " + std::string(where);
}

}  // namespace

core::Json ToJson(const SessionAgentModel& model) { return kSessionAgentModelFields.ToJson(model); }

core::Json ToJson(const SessionExecutionPolicy& policy) { return kSessionExecutionPolicyFields.ToJson(policy); }

// Compares whole strings with case, so "Ask" and an empty mode are refused.
bool IsExecutionMode(std::string_view mode) {
  return mode == kExecutionModeAsk || mode == kExecutionModeAuto || mode == kExecutionModeFull;
}

// ---- agent model snapshots ----

core::Result<SessionAgentModel> SessionSettings::GetSessionAgentModelTx(Conn& s, const std::string& session_id,
                                                                        const std::string& agent_id) {
  SessionAgentModel model;
  static const std::string sql = SelectAgentModels("WHERE session_id = ? AND agent_id = ?");
  auto found = s.QueryRow(sql, {session_id, agent_id}, [&](const Row& row) {
    model = Scan(kSessionAgentModelFields, row);
    return core::Ok();
  });
  if (!found) return Fail(Error::Wrap("查询会话 Agent 模型失败", found.error()));
  // A query that ran but matched nothing returns ErrNotFound unwrapped, while a failed query is
  // wrapped with context above.
  if (!*found) return Fail(ErrNotFound);
  return model;
}

core::Result<SessionAgentModel> SessionSettings::EnsureSessionAgentModel(const SessionAgentModel& model) {
  // The endpoint is required even when a snapshot already exists and the given one would go
  // unused. Effort and source may be empty because they have defaults.
  if (model.session_id.empty() || model.agent_id.empty() || model.endpoint_id.empty()) {
    return Fail("会话 Agent 模型快照缺少 session_id、agent_id 或 endpoint_id");
  }
  SessionAgentModel row = model;
  if (row.reasoning_effort.empty()) row.reasoning_effort = std::string(kReasoningEffortAuto);
  if (row.source.empty()) row.source = std::string(kAgentModelSourceSystemDefault);
  // One clock reading fills both times, so they are equal on a new row; times set by the caller
  // are overwritten.
  row.created_at = row.updated_at = store_.clock().Now();
  // The first snapshot of an agent in a conversation stays.
  static const auto insert = Insert(kSessionAgentModelFields, "session_agent_models").OrIgnore();
  auto s = store_.db().Acquire();
  auto r = s.Exec(insert.Sql(), insert.Args(row));
  if (!r) return Fail(Error::Wrap("创建会话 Agent 模型快照失败", r.error()));
  // Reads back on the connection already held, since the insert may have been ignored. If the
  // agent already has endpoint "m1", ensuring "m2" changes nothing and returns the "m1" row.
  return GetSessionAgentModelTx(s, model.session_id, model.agent_id);
}

core::Result<SessionAgentModel> SessionSettings::SetSessionAgentModel(const std::string& session_id,
                                                                      const std::string& agent_id,
                                                                      const std::string& endpoint_id,
                                                                      const std::string& reasoning_effort) {
  if (session_id.empty() || agent_id.empty() || endpoint_id.empty()) {
    return Fail("会话 Agent 模型覆盖缺少必要字段");
  }
  auto now = store_.clock().Now();
  // Initialised by position, so the values must follow the member order of SessionAgentModel;
  // swapping two of the strings would still compile.
  const SessionAgentModel row{session_id,
                              agent_id,
                              endpoint_id,
                              reasoning_effort.empty() ? std::string(kReasoningEffortAuto) : reasoning_effort,
                              std::string(kAgentModelSourceSessionOverride),
                              now,
                              now};
  static const auto insert = Insert(kSessionAgentModelFields, "session_agent_models");
  // created_at is left out of the update list on purpose of keeping the first one: a row created
  // at time 100 and overridden at 200 ends with created_at 100 and updated_at 200.
  static const std::string sql =
      insert.Sql() +
      " ON CONFLICT (session_id, agent_id) DO UPDATE SET endpoint_id = excluded.endpoint_id, "
      "reasoning_effort = excluded.reasoning_effort, source = excluded.source, updated_at = excluded.updated_at";
  auto s = store_.db().Acquire();
  auto r = s.Exec(sql, insert.Args(row));
  if (!r) return Fail(Error::Wrap("更新会话 Agent 模型失败", r.error()));
  // The local row carries the current time as created_at, which is wrong for an earlier snapshot,
  // so the stored row is returned instead.
  return GetSessionAgentModelTx(s, session_id, agent_id);
}

core::Result<SessionAgentModel> SessionSettings::GetSessionAgentModel(const std::string& session_id,
                                                                      const std::string& agent_id) {
  auto s = store_.db().Acquire();
  return GetSessionAgentModelTx(s, session_id, agent_id);
}

core::Result<std::vector<SessionAgentModel>> SessionSettings::ListSessionAgentModels(const std::string& session_id) {
  std::vector<SessionAgentModel> models;
  auto s = store_.db().Acquire();
  // A conversation without snapshots gives an empty vector, not ErrNotFound.
  static const std::string sql = SelectAgentModels("WHERE session_id = ? ORDER BY agent_id");
  auto st = s.Query(sql, {session_id}, [&](const Row& row) {
    models.push_back(Scan(kSessionAgentModelFields, row));
    return core::Ok();
  });
  if (!st) return Fail(Error::Wrap("查询会话 Agent 模型列表失败", st.error()));
  return models;
}

// ---- execution policy ----

core::Result<SessionExecutionPolicy> SessionSettings::GetSessionExecutionPolicy(const std::string& session_id) {
  SessionExecutionPolicy policy;
  // The defaults are set before the query. A matching row replaces the whole policy; without one
  // they are returned as they stand, and nothing is written.
  policy.session_id = session_id;
  policy.mode = std::string(kExecutionModeAsk);
  static const std::string sql =
      "SELECT " + ColumnList(kSessionExecutionPolicyFields) + " FROM session_execution_policies WHERE session_id = ?";
  auto s = store_.db().Acquire();
  auto found = s.QueryRow(sql, {session_id}, [&](const Row& row) {
    policy = Scan(kSessionExecutionPolicyFields, row);
    return core::Ok();
  });
  // Only a failed query is an error here; whether a row was found is not checked, because a
  // missing policy is a normal state.
  if (!found) {
    return Fail(Error::Wrap("查询会话 " + core::Quote(session_id) + " 执行策略失败", found.error()));
  }
  return policy;
}

core::Result<SessionExecutionPolicy> SessionSettings::SetSessionExecutionPolicy(const SessionExecutionPolicy& policy) {
  if (policy.session_id.empty()) return Fail("session_id 不能为空");
  if (!IsExecutionMode(policy.mode)) return Fail("执行模式仅支持 ask/auto/full");
  SessionExecutionPolicy stored = policy;
  // The time given by the caller is ignored.
  stored.updated_at = store_.clock().Now();
  auto s = store_.db().Acquire();
  static const auto insert = Insert(kSessionExecutionPolicyFields, "session_execution_policies");
  // The update covers each column but the key, so a policy that leaves host_execution_enabled at
  // its default of false switches it off.
  static const std::string sql = insert.Sql() +
                                 " ON CONFLICT (session_id) DO UPDATE SET mode = excluded.mode, "
                                 "host_execution_enabled = excluded.host_execution_enabled, "
                                 "updated_at = excluded.updated_at";
  auto r = s.Exec(sql, insert.Args(stored));
  if (!r) {
    return Fail(Error::Wrap("保存会话 " + core::Quote(stored.session_id) + " 执行策略失败", r.error()));
  }
  // Needs no read back, unlike SetSessionAgentModel: no earlier column value survives the update,
  // so this record matches what was written.
  return stored;
}

}  // namespace talveron::store
