/*
 * Guards the in-memory state of one running skill with mu, held for short reads and writes. A
 * decision installs its cancellation and clears it when done, while StopDecisions sets the
 * stopping flag and fires whatever cancellation is installed at that moment.
 */
#include "internal/pilot/runtime/active_skill.h"

#include <utility>

#include "pkg/core/mutex.h"

namespace talveron::pilot::runtime {

std::shared_ptr<worker::WorkerProcess> ActiveSkill::CurrentWorker() const {
  core::MutexLock lock(mu);
  return worker_.lock();
}

void ActiveSkill::ReplaceWorker(std::shared_ptr<worker::WorkerProcess> worker) {
  core::MutexLock lock(mu);
  worker_ = worker;
}

bool ActiveSkill::HasStartedPhysicalAction() const {
  core::MutexLock lock(mu);
  return physical_action_started_;
}

void ActiveSkill::MarkPhysicalActionStarted() {
  core::MutexLock lock(mu);
  physical_action_started_ = true;
}

bool ActiveSkill::TakeRestart() {
  core::MutexLock lock(mu);
  // The first call finds 0, raises it to 1 and returns true; each later call finds 1 and returns
  // false.
  if (restarts_ > 0) return false;
  ++restarts_;
  return true;
}

void ActiveSkill::StopDecisions() {
  core::CancelFunc cancel_decision;
  {
    core::MutexLock decisions(decision_mu);
    core::MutexLock lock(mu);
    stopping_ = true;
    cancel_decision = decision_cancel_;
  }
  // Runs on a copy after both locks are released, so code woken by the cancellation can take them.
  if (cancel_decision) cancel_decision();
}

bool ActiveSkill::Stopping() const {
  core::MutexLock lock(mu);
  return stopping_;
}

bool ActiveSkill::SetDecisionCancel(core::CancelFunc cancel_decision) {
  core::MutexLock lock(mu);
  // Checked under the lock that StopDecisions holds to set the flag: a cancellation is either
  // installed in time to be fired or refused.
  if (stopping_) return false;
  decision_cancel_ = std::move(cancel_decision);
  return true;
}

void ActiveSkill::ClearDecisionCancel() {
  core::MutexLock lock(mu);
  decision_cancel_ = nullptr;
}

void ActiveSkill::TrackAction(const std::string& key, const std::string& action_id) {
  core::MutexLock lock(mu);
  actions_[key] = action_id;
}

void ActiveSkill::ForgetAction(const std::string& action_id) {
  core::MutexLock lock(mu);
  std::erase_if(actions_, [&](const auto& entry) { return entry.second == action_id; });
}

std::map<std::string, std::string> ActiveSkill::Actions() const {
  core::MutexLock lock(mu);
  return actions_;
}

}  // namespace talveron::pilot::runtime
