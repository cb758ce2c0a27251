// The error values of the interaction service. Callers compare them with
// core::Is, also through wrapping.
#pragma once

#include "pkg/core/error.h"

namespace talveron::interaction {

extern const core::Error ErrNotFound;    // "交互不存在"
extern const core::Error ErrNotPending;  // "交互已终结，无法应答"
// Our own text: a workflow or task interaction cannot be handed on.
extern const core::Error ErrNoAnswerRouter;  // "Interaction AnswerRouter is not configured"

}  // namespace talveron::interaction
