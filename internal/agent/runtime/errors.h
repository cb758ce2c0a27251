// The error values of the agent runtime. Callers compare them with
// core::Is, also through wrapping.
#pragma once

#include "pkg/core/error.h"

namespace talveron::agent::runtime {

extern const core::Error ErrSessionNotFound;  // "会话不存在"
extern const core::Error ErrSessionBusy;      // "SESSION_BUSY": refused while the conversation has an active run
extern const core::Error ErrEmptyMessage;     // "消息文本不能为空"

}  // namespace talveron::agent::runtime
