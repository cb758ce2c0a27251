// The retry wrapper the agent runtime puts around every model it builds:
// before each call it drops empty assistant turns from the history, and it
// repeats a call once, after 250 ms, when the failure is transient (HTTP
// 408, 429 and 5xx except 501 and 505, or a network time-out). For a stream
// only the opening is repeated. The pause is taken through a RetryPause
// (retry_pause.h).
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "internal/agent/kernel/chat_model.h"
#include "internal/agent/model/retry_pause.h"
#include "pkg/core/context.h"

namespace talveron::agent::model {

inline constexpr std::chrono::milliseconds kModelRetryDelay{250};

// inner wrapped for retry, pausing through pause (which must outlive the
// model); a model that already is a retry wrapper is returned as it is.
std::shared_ptr<kernel::ChatModel> WithSafeRetry(std::shared_ptr<kernel::ChatModel> inner, RetryPause& pause);
// True for a model made by WithSafeRetry.
bool IsSafeRetryModel(const kernel::ChatModel& model);

// The history without empty assistant turns (role "assistant" with no
// content, no tool call and no multi-part content; reasoning does not
// count). Unchanged when it holds none.
std::vector<kernel::Message> ValidModelHistory(const std::vector<kernel::Message>& messages);

// Whether a failed call is worth one more try.
bool IsRetryableModelError(const core::Context& ctx, const core::Error& err);
// 408, 429, and 500 to 599 except 501 and 505.
bool RetryableHTTPStatus(int status);
// Waits kModelRetryDelay through pause, or fails with the context's error
// when it has ended or ends first.
core::Status WaitModelRetry(const core::Context& ctx, RetryPause& pause);

}  // namespace talveron::agent::model
