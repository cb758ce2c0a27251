/*
 * Defines the fixed error values of the interaction service as namespace constants, so callers can
 * tell failures apart by value instead of by text.
 */
#include "internal/interaction/errors.h"

#include "internal/interaction/answer_router.h"

namespace talveron::interaction {

const core::Error ErrNotFound = core::Error::New("交互不存在");
const core::Error ErrNotPending = core::Error::New("交互已终结，无法应答");
const core::Error ErrAnswerKept = core::Error::New("Interaction 的答复已保留，稍后继续");
const core::Error ErrNoAnswerRouter = core::Error::New("Interaction AnswerRouter is not configured");

}  // namespace talveron::interaction
