/*
 * Defines the runtime's shared error values once, for callers to compare against.
 */
#include "internal/agent/runtime/errors.h"

namespace talveron::agent::runtime {

const core::Error ErrSessionNotFound = core::Error::New("会话不存在");
const core::Error ErrSessionBusy = core::Error::New("SESSION_BUSY");
const core::Error ErrEmptyMessage = core::Error::New("消息文本不能为空");

}  // namespace talveron::agent::runtime
