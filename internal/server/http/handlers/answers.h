// Shared pieces of handler answers.
#pragma once

#include <string_view>

#include "internal/server/http/response.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::server::http::handlers {

// The text as a raw JSON value when it is non-empty valid JSON, else the
// fallback's JSON (for stored metadata, payloads and schemas).
core::Json RawJSONOr(std::string_view text, std::string_view fallback_json);

// Answers the refusals of a conversation write and returns true, or writes
// nothing and returns false:
//   session_not_found (the agent runtime's)  404 CHAT_SESSION_NOT_FOUND "会话不存在"
//   the store's conversation archived       409 CONVERSATION_ARCHIVED "Conversation 已归档，只能查看历史"
//   the store's project archived            409 PROJECT_ARCHIVED "Project 已归档，不能修改 Conversation"
//   the store's project inactive            409 PROJECT_INACTIVE "请先激活 Conversation 所属 Project"
// Errors are recognised through their wrap chain.
bool WriteConversationWriteError(ResponseWriter& w, const core::Error& err, const core::Error& session_not_found);

}  // namespace talveron::server::http::handlers
