/*
 * Two tables keyed by task id park decisions and recoveries separately, so one task can have both
 * at once. Keeping overwrites, taking removes, and one mutex covers both tables, which makes a
 * discard across them a single step for other callers.
 */
#include "internal/workflow/kept_results.h"

#include <utility>

#include "pkg/core/mutex.h"

namespace talveron::workflow {

void KeptResults::KeepDecision(const std::string& task_id, Decision decision) {
  core::MutexLock lock(mu_);
  decisions_.insert_or_assign(task_id, std::move(decision));
}

void KeptResults::KeepRecovery(const std::string& task_id, Recovery recovery) {
  core::MutexLock lock(mu_);
  recoveries_.insert_or_assign(task_id, std::move(recovery));
}

std::optional<KeptResults::Decision> KeptResults::TakeDecision(const std::string& task_id) {
  core::MutexLock lock(mu_);
  // Finding and removing are one step under the lock, so two callers cannot both get the same
  // result; an absent task gives an empty node.
  auto node = decisions_.extract(task_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::optional<KeptResults::Recovery> KeptResults::TakeRecovery(const std::string& task_id) {
  core::MutexLock lock(mu_);
  auto node = recoveries_.extract(task_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void KeptResults::DiscardWorkflow(const std::string& workflow_id) {
  core::MutexLock lock(mu_);
  std::erase_if(decisions_, [&](const auto& entry) { return entry.second.workflow_id == workflow_id; });
  std::erase_if(recoveries_, [&](const auto& entry) { return entry.second.task.workflow_id == workflow_id; });
}

size_t KeptResults::Size() const {
  core::MutexLock lock(mu_);
  return decisions_.size() + recoveries_.size();
}

}  // namespace talveron::workflow
