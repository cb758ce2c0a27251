// Small predicates over the states of workflow records.
#pragma once

#include <string_view>

#include "internal/store/workflows.h"

namespace talveron::workflow {

// A task or subtask "paused" with the reason.
template <typename Record>
bool PausedWith(const Record& record, std::string_view reason) {
  return record.status == store::kWorkStatusPaused && record.waiting_reason == reason;
}

// A workflow "paused" by its user ("user_paused").
inline bool WorkflowPausedByUser(const store::Workflow& workflow) {
  return workflow.status == store::kWorkStatusPaused && workflow.reason == "user_paused";
}

}  // namespace talveron::workflow
