// Data rewrites of migrations that need more than SQL: both decode or
// encode the agent kernel's message record.
#include <fmt/format.h>

#include <exception>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/migrate.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::store::migration {
namespace {

// The kernel's JSON form of a message that has only a role and a text
// content (every other field of the record empty, hence left out).
core::Result<std::string> EncodeLegacyMessage(const std::string& role, const std::string& content) {
  try {
    core::Json msg = core::Json::object();
    msg["role"] = role;
    msg["content"] = content;
    return core::Marshal(msg);
  } catch (const std::exception& e) {
    return core::Fail(e.what());
  }
}

}  // namespace

// Migration 11: chat messages move from (role, content) to the kernel's
// message record in message_json, with the run, trace, model and artifact
// columns of the final layout.
core::Status RebuildChatMessages(Conn& tx) {
  struct OldMessage {
    std::string id, session_id, role, content, run_id, metadata, created_at;
  };
  std::vector<OldMessage> rows;
  auto st =
      tx.Query("SELECT id, session_id, role, content, run_id, metadata, created_at FROM chat_messages ORDER BY id", {},
               [&](const Row& r) {
                 rows.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6)});
                 return core::Ok();
               });
  if (!st) return st;

  st = tx.ExecScript(R"sql(
CREATE TABLE chat_messages_v014 (
  id TEXT NOT NULL PRIMARY KEY,
  session_id TEXT NOT NULL,
  agent_id TEXT NOT NULL DEFAULT '',
  run_id TEXT NOT NULL DEFAULT '',
  trace_id TEXT NOT NULL DEFAULT '',
  provider TEXT NOT NULL DEFAULT '',
  endpoint TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  message_json TEXT NOT NULL,
  artifact_refs TEXT NOT NULL DEFAULT '[]',
  metadata TEXT NOT NULL DEFAULT '{}',
  created_at TIMESTAMP NOT NULL
);
)sql");
  if (!st) return st;

  for (const auto& row : rows) {
    auto encoded = EncodeLegacyMessage(row.role, row.content);
    if (!encoded) {
      return core::Fail(core::Error::Wrap(fmt::format("序列化旧消息 {} 失败", core::Quote(row.id)), encoded.error()));
    }
    auto r = tx.Exec(
        "INSERT INTO chat_messages_v014 (id, session_id, run_id, message_json, metadata, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {row.id, row.session_id, row.run_id, *encoded, row.metadata, row.created_at});
    if (!r) return core::Fail(r.error());
  }

  return tx.ExecScript(R"sql(
DROP TABLE chat_messages;
ALTER TABLE chat_messages_v014 RENAME TO chat_messages;
CREATE INDEX idx_chat_messages_session ON chat_messages (session_id, id);
)sql");
}

// Migration 28: the conversation's "workflow started" activity messages were
// written with the role "system"; they become "assistant" messages. Only
// messages whose metadata object says message_kind "workflow_started" are
// looked at.
core::Status NormalizeWorkflowActivityMessages(Conn& tx) {
  struct Message {
    std::string id, message_json, metadata;
  };
  std::vector<Message> rows;
  auto st = tx.Query("SELECT id, message_json, metadata FROM chat_messages ORDER BY id", {}, [&](const Row& r) {
    rows.push_back({r.Text(0), r.Text(1), r.Text(2)});
    return core::Ok();
  });
  if (!st) return st;

  std::vector<std::pair<std::string, std::string>> changed;  // id, new message_json
  for (const auto& row : rows) {
    auto meta = core::Json::parse(row.metadata, nullptr, false);
    if (meta.is_discarded() || !meta.is_object()) continue;
    auto kind = meta.find("message_kind");
    if (kind == meta.end() || !kind->is_string() || kind->get<std::string>() != "workflow_started") continue;

    auto msg = core::Parse(row.message_json);
    if (msg && !msg->is_object()) msg = core::Fail("JSON 不是对象");
    if (!msg) {
      return core::Fail(
          core::Error::Wrap(fmt::format("解析 Workflow 活动消息 {} 失败", core::Quote(row.id)), msg.error()));
    }
    auto role = msg->find("role");
    if (role == msg->end() || !role->is_string() || role->get<std::string>() != "system") continue;
    (*msg)["role"] = "assistant";
    std::string text;
    try {
      text = core::Marshal(*msg);
    } catch (const std::exception& e) {
      return core::Fail(core::Error::Wrap(fmt::format("序列化 Workflow 活动消息 {} 失败", core::Quote(row.id)),
                                          core::Error::New(e.what())));
    }
    changed.emplace_back(row.id, std::move(text));
  }

  for (const auto& [id, text] : changed) {
    auto r = tx.Exec("UPDATE chat_messages SET message_json = ? WHERE id = ?", {text, id});
    if (!r) return core::Fail(r.error());
  }
  return core::Ok();
}

}  // namespace talveron::store::migration
