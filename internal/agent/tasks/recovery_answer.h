// The answer of a task recovery run: one JSON object with "decision"
// ("revise_pending" or "fail_task"), "summary" and "replacements" (subtask
// drafts) and nothing else, read strictly.
#pragma once

#include <string_view>

#include "internal/workflow/collaborators.h"
#include "pkg/core/error.h"

namespace talveron::agent::tasks {

// The decision the final text holds, or
//   "Task recovery 返回非法结构: <reading error>"
//   "fail_task 不得携带替代步骤: <ErrInvalidState>"
//   "Task recovery 缺少替代步骤: <ErrInvalidState>"   (revise_pending without replacements)
//   "Task recovery decision 非法: <ErrInvalidState>"  (any other decision, letter case counting)
// The replacements themselves are not judged here: the store validates
// them when the workflow applies them.
core::Result<workflow::TaskRecoveryDecision> ReadTaskRecoveryAnswer(std::string_view text);

}  // namespace talveron::agent::tasks
