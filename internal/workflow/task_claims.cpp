/*
 * Keeps the attempt, run and resource tables of TaskClaims, each method taking mu_ for its own
 * lookup or change. An attempt begins in Reserve with an empty cancel function, gets a real one
 * from BindCancel or BindRun and ends in Release. Resource keys go their own way, from
 * ClaimResources to ReleaseResources, and can outlive the attempt.
 */
#include "internal/workflow/task_claims.h"

#include <utility>

#include "pkg/core/json.h"
#include "pkg/core/mutex.h"

namespace talveron::workflow {

std::vector<std::string> TaskResourceKeys(const store::Workflow& workflow, const store::Task& task) {
  if (store::IsEmptyRaw(task.resource_requirements)) return {};
  auto parsed = core::Parse(core::RawText(task.resource_requirements));
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("workspace_write");
  if (it == parsed->end() || !it->is_boolean() || !it->get<bool>()) return {};
  // Project proj-a gives workspace:proj-a, so two tasks of one project that write the workspace
  // compete for the same key.
  return {"workspace:" + workflow.project_id};
}

bool TaskClaims::Reserve(const std::string& task_id) {
  core::MutexLock lock(mu_);
  // try_emplace leaves an existing entry untouched, so a refused Reserve never loses a cancel
  // function already bound.
  return active_tasks_.try_emplace(task_id, nullptr).second;
}

bool TaskClaims::BindCancel(const std::string& task_id, core::CancelFunc cancel) {
  {
    core::MutexLock lock(mu_);
    auto it = active_tasks_.find(task_id);
    if (it != active_tasks_.end()) {
      it->second = std::move(cancel);
      return true;
    }
  }
  if (cancel) cancel();
  return false;
}

bool TaskClaims::BindRun(const std::string& task_id, const std::string& run_id, core::CancelFunc cancel) {
  {
    core::MutexLock lock(mu_);
    auto it = active_tasks_.find(task_id);
    if (it != active_tasks_.end()) {
      it->second = std::move(cancel);
      // A run is recorded only for a reserved task and erased with it, so active_runs_ never names
      // a task that active_tasks_ lacks.
      active_runs_[task_id] = run_id;
      return true;
    }
  }
  if (cancel) cancel();
  return false;
}

TaskClaims::Attempt TaskClaims::CurrentAttempt(const std::string& task_id) const {
  core::MutexLock lock(mu_);
  Attempt attempt;
  if (auto it = active_tasks_.find(task_id); it != active_tasks_.end()) attempt.cancel = it->second;
  if (auto it = active_runs_.find(task_id); it != active_runs_.end()) attempt.run_id = it->second;
  return attempt;
}

void TaskClaims::Release(const std::string& task_id) {
  core::MutexLock lock(mu_);
  if (auto it = active_tasks_.find(task_id); it != active_tasks_.end()) {
    // Runs with mu_ held, so a cancel function must not call back into TaskClaims.
    if (it->second) it->second();
    active_tasks_.erase(it);
  }
  active_runs_.erase(task_id);
}

bool TaskClaims::Reserved(const std::string& task_id) const {
  core::MutexLock lock(mu_);
  return active_tasks_.contains(task_id);
}

bool TaskClaims::ClaimResources(const std::vector<std::string>& keys, const std::string& task_id) {
  core::MutexLock lock(mu_);
  // Every key is checked before one is written, or a key held elsewhere would leave the earlier
  // ones claimed.
  for (const auto& key : keys) {
    auto it = active_resources_.find(key);
    if (it != active_resources_.end() && it->second != task_id) return false;
  }
  for (const auto& key : keys) active_resources_[key] = task_id;
  return true;
}

void TaskClaims::ReleaseResources(const std::string& task_id) {
  core::MutexLock lock(mu_);
  // The table is indexed by key, not by holder, so all of it is searched.
  std::erase_if(active_resources_, [&](const auto& entry) { return entry.second == task_id; });
}

std::optional<std::string> TaskClaims::ResourceOwner(const std::string& key) const {
  core::MutexLock lock(mu_);
  if (auto it = active_resources_.find(key); it != active_resources_.end()) return it->second;
  return std::nullopt;
}

void TaskClaims::Shutdown() {
  core::MutexLock lock(mu_);
  shutting_down_ = true;
}

bool TaskClaims::ShuttingDown() const {
  core::MutexLock lock(mu_);
  return shutting_down_;
}

}  // namespace talveron::workflow
