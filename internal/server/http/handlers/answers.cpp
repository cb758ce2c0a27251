/*
 * Builds stored JSON values and conversation refusals for handlers. After
 * WriteConversationWriteError returns true the answer is written and the handler must stop; after
 * false the error is still the handler's to answer.
 */
#include "internal/server/http/handlers/answers.h"

#include "internal/app/errors.h"
#include "internal/server/http/write.h"
#include "pkg/core/json.h"

namespace talveron::server::http::handlers {

core::Json RawJSONOr(std::string_view text, std::string_view fallback_json) {
  // The parse only tests validity; its result is dropped and the original text is passed on. The
  // fallback is not tested, so callers must give valid JSON.
  if (!text.empty() && core::Parse(text)) return core::RawJSON(text);
  return core::RawJSON(fallback_json);
}

bool WriteConversationWriteError(ResponseWriter& w, const core::Error& err, const core::Error& session_not_found) {
  struct Row {
    const core::Error& sentinel;
    int status;
    std::string_view code;
    std::string_view message;
  };
  const Row rows[] = {
      {session_not_found, 404, "CHAT_SESSION_NOT_FOUND", "会话不存在"},
      {app::ErrConversationArchived, 409, "CONVERSATION_ARCHIVED", "Conversation 已归档，只能查看历史"},
      {app::ErrProjectArchived, 409, "PROJECT_ARCHIVED", "Project 已归档，不能修改 Conversation"},
      {app::ErrProjectInactive, 409, "PROJECT_INACTIVE", "请先激活 Conversation 所属 Project"},
  };
  // The first match wins, so row order decides for an error that wraps two of these.
  for (const Row& row : rows) {
    if (core::Is(err, row.sentinel)) {
      WriteError(w, row.status, row.code, row.message);
      return true;
    }
  }
  return false;
}

}  // namespace talveron::server::http::handlers
