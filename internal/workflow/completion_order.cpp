/*
 * Counts the completions under way per workflow in one locked table, whose entry lives from the
 * first Begin to the last matching End.
 */
#include "internal/workflow/completion_order.h"

#include "pkg/core/mutex.h"

namespace talveron::workflow {

void CompletionOrder::Begin(const std::string& workflow_id) {
  core::MutexLock lock(mu_);
  ++workflows_[workflow_id].under_way;
}

bool CompletionOrder::End(const std::string& workflow_id) {
  core::MutexLock lock(mu_);
  auto it = workflows_.find(workflow_id);
  if (it == workflows_.end()) return false;
  if (--it->second.under_way > 0) return false;
  // Copied before the erase destroys it. Two Begins and a refused MayComplete: the first End
  // returns false, the second true.
  const bool put_off = it->second.put_off;
  workflows_.erase(it);
  return put_off;
}

bool CompletionOrder::MayComplete(const std::string& workflow_id) {
  core::MutexLock lock(mu_);
  auto it = workflows_.find(workflow_id);
  if (it == workflows_.end()) return true;
  it->second.put_off = true;
  return false;
}

}  // namespace talveron::workflow
