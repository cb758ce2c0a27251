// The final answer of an agent step, read strictly as the task outcome
// {"kind":"result","summary":string,"evidence":any}: no other member, and
// nothing but white space around the one JSON object.
#pragma once

#include <string_view>

#include "internal/workflow/collaborators.h"
#include "pkg/core/error.h"

namespace talveron::agent::tasks {

// The outcome's summary (as written) and evidence. Fails
//   "Worker Task 结果必须是结构化 JSON: <cause>"
//   "Worker Task 结果 kind 非法: <ErrInvalidState>"
//   "Worker Task 结果缺少 summary: <ErrInvalidState>" (empty after trimming)
core::Result<workflow::TaskResult> ReadTaskOutcome(std::string_view text);

}  // namespace talveron::agent::tasks
