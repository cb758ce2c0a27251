// Conversation agent model snapshots and execution policies.
#include "internal/store/session_settings.h"

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"
#include "pkg/core/text.h"

namespace talveron::store {

using core::Error;
using core::Fail;

// ---- records ----

core::Json ToJson(const SessionAgentModel& model) {
  core::Json j = core::Json::object();
  j["session_id"] = model.session_id;
  j["agent_id"] = model.agent_id;
  j["endpoint_id"] = model.endpoint_id;
  j["reasoning_effort"] = model.reasoning_effort;
  j["source"] = model.source;
  j["created_at"] = model.created_at.FormatRFC3339Nano();
  j["updated_at"] = model.updated_at.FormatRFC3339Nano();
  return j;
}

core::Json ToJson(const SessionExecutionPolicy& policy) {
  core::Json j = core::Json::object();
  j["session_id"] = policy.session_id;
  j["mode"] = policy.mode;
  j["host_execution_enabled"] = policy.host_execution_enabled;
  j["updated_at"] = policy.updated_at.FormatRFC3339Nano();
  return j;
}

bool IsExecutionMode(std::string_view mode) {
  return mode == kExecutionModeAsk || mode == kExecutionModeAuto || mode == kExecutionModeFull;
}

SessionAgentModel ScanSessionAgentModel(const Row& row) {
  SessionAgentModel m;
  m.session_id = row.Text(0);
  m.agent_id = row.Text(1);
  m.endpoint_id = row.Text(2);
  m.reasoning_effort = row.Text(3);
  m.source = row.Text(4);
  m.created_at = row.Time(5);
  m.updated_at = row.Time(6);
  return m;
}

// ---- agent model snapshots ----

core::Result<SessionAgentModel> SessionSettings::getSessionAgentModelTx(Conn& s, const std::string& session_id,
                                                              const std::string& agent_id) {
  SessionAgentModel model;
  auto found = s.QueryRow(std::string("SELECT ") + std::string(kSessionAgentModelColumns) +
                              " FROM session_agent_models WHERE session_id = ? AND agent_id = ?",
                          {session_id, agent_id}, [&](const Row& row) {
                            model = ScanSessionAgentModel(row);
                            return core::Ok();
                          });
  if (!found) return Fail(Error::Wrap("查询会话 Agent 模型失败", found.error()));
  if (!*found) return Fail(ErrNotFound);
  return model;
}

core::Result<SessionAgentModel> SessionSettings::EnsureSessionAgentModel(const SessionAgentModel& model) {
  if (model.session_id.empty() || model.agent_id.empty() || model.endpoint_id.empty()) {
    return Fail("会话 Agent 模型快照缺少 session_id、agent_id 或 endpoint_id");
  }
  std::string effort = model.reasoning_effort.empty() ? std::string(kReasoningEffortAuto) : model.reasoning_effort;
  std::string source = model.source.empty() ? std::string(kAgentModelSourceSystemDefault) : model.source;
  auto now = store_.clock().Now();
  auto s = store_.db().Acquire();
  // The first snapshot of an agent in a conversation stays.
  auto r = s.Exec(
      "INSERT OR IGNORE INTO session_agent_models "
      "(session_id, agent_id, endpoint_id, reasoning_effort, source, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {model.session_id, model.agent_id, model.endpoint_id, effort, source, now, now});
  if (!r) return Fail(Error::Wrap("创建会话 Agent 模型快照失败", r.error()));
  return getSessionAgentModelTx(s, model.session_id, model.agent_id);
}

core::Result<SessionAgentModel> SessionSettings::SetSessionAgentModel(const std::string& session_id,
                                                            const std::string& agent_id,
                                                            const std::string& endpoint_id,
                                                            const std::string& reasoning_effort) {
  if (session_id.empty() || agent_id.empty() || endpoint_id.empty()) {
    return Fail("会话 Agent 模型覆盖缺少必要字段");
  }
  std::string effort = reasoning_effort.empty() ? std::string(kReasoningEffortAuto) : reasoning_effort;
  auto now = store_.clock().Now();
  auto s = store_.db().Acquire();
  auto r = s.Exec(
      "INSERT INTO session_agent_models "
      "(session_id, agent_id, endpoint_id, reasoning_effort, source, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (session_id, agent_id) DO UPDATE SET endpoint_id = excluded.endpoint_id, "
      "reasoning_effort = excluded.reasoning_effort, source = excluded.source, updated_at = excluded.updated_at",
      {session_id, agent_id, endpoint_id, effort, std::string(kAgentModelSourceSessionOverride), now, now});
  if (!r) return Fail(Error::Wrap("更新会话 Agent 模型失败", r.error()));
  return getSessionAgentModelTx(s, session_id, agent_id);
}

core::Result<SessionAgentModel> SessionSettings::GetSessionAgentModel(const std::string& session_id,
                                                            const std::string& agent_id) {
  auto s = store_.db().Acquire();
  return getSessionAgentModelTx(s, session_id, agent_id);
}

core::Result<std::vector<SessionAgentModel>> SessionSettings::ListSessionAgentModels(const std::string& session_id) {
  std::vector<SessionAgentModel> models;
  auto s = store_.db().Acquire();
  auto st = s.Query(std::string("SELECT ") + std::string(kSessionAgentModelColumns) +
                        " FROM session_agent_models WHERE session_id = ? ORDER BY agent_id",
                    {session_id}, [&](const Row& row) {
                      models.push_back(ScanSessionAgentModel(row));
                      return core::Ok();
                    });
  if (!st) return Fail(Error::Wrap("查询会话 Agent 模型列表失败", st.error()));
  return models;
}

// ---- execution policy ----

core::Result<SessionExecutionPolicy> SessionSettings::GetSessionExecutionPolicy(const std::string& session_id) {
  SessionExecutionPolicy policy;
  policy.session_id = session_id;
  policy.mode = std::string(kExecutionModeAsk);
  auto s = store_.db().Acquire();
  auto found = s.QueryRow(
      "SELECT mode, host_execution_enabled, updated_at FROM session_execution_policies WHERE session_id = ?",
      {session_id}, [&](const Row& row) {
        policy.mode = row.Text(0);
        policy.host_execution_enabled = row.Bool(1);
        policy.updated_at = row.Time(2);
        return core::Ok();
      });
  if (!found) {
    return Fail(Error::Wrap("查询会话 " + core::Quote(session_id) + " 执行策略失败", found.error()));
  }
  return policy;
}

core::Result<SessionExecutionPolicy> SessionSettings::SetSessionExecutionPolicy(const SessionExecutionPolicy& policy) {
  if (policy.session_id.empty()) return Fail("session_id 不能为空");
  if (!IsExecutionMode(policy.mode)) return Fail("执行模式仅支持 ask/auto/full");
  SessionExecutionPolicy stored = policy;
  stored.updated_at = store_.clock().Now();
  auto s = store_.db().Acquire();
  auto r = s.Exec(
      "INSERT INTO session_execution_policies (session_id, mode, host_execution_enabled, updated_at) "
      "VALUES (?, ?, ?, ?) "
      "ON CONFLICT (session_id) DO UPDATE SET mode = excluded.mode, "
      "host_execution_enabled = excluded.host_execution_enabled, updated_at = excluded.updated_at",
      {stored.session_id, stored.mode, stored.host_execution_enabled, stored.updated_at});
  if (!r) {
    return Fail(Error::Wrap("保存会话 " + core::Quote(stored.session_id) + " 执行策略失败", r.error()));
  }
  return stored;
}

}  // namespace talveron::store
