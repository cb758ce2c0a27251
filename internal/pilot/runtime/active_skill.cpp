#include "internal/pilot/runtime/active_skill.h"

#include <utility>

namespace talveron::pilot::runtime {

std::shared_ptr<worker::WorkerProcess> ActiveSkill::CurrentWorker() const {
  std::lock_guard lock(mu);
  return worker_.lock();
}

void ActiveSkill::ReplaceWorker(std::shared_ptr<worker::WorkerProcess> worker) {
  std::lock_guard lock(mu);
  worker_ = worker;
}

bool ActiveSkill::HasStartedPhysicalAction() const {
  std::lock_guard lock(mu);
  return physical_action_started_;
}

void ActiveSkill::MarkPhysicalActionStarted() {
  std::lock_guard lock(mu);
  physical_action_started_ = true;
}

bool ActiveSkill::TakeRestart() {
  std::lock_guard lock(mu);
  if (restarts_ > 0) return false;
  ++restarts_;
  return true;
}

void ActiveSkill::StopDecisions() {
  core::CancelFunc cancel_decision;
  {
    std::lock_guard decisions(decision_mu);
    std::lock_guard lock(mu);
    stopping_ = true;
    cancel_decision = decision_cancel_;
  }
  if (cancel_decision) cancel_decision();
}

bool ActiveSkill::Stopping() const {
  std::lock_guard lock(mu);
  return stopping_;
}

bool ActiveSkill::SetDecisionCancel(core::CancelFunc cancel_decision) {
  std::lock_guard lock(mu);
  if (stopping_) return false;
  decision_cancel_ = std::move(cancel_decision);
  return true;
}

void ActiveSkill::ClearDecisionCancel() {
  std::lock_guard lock(mu);
  decision_cancel_ = nullptr;
}

void ActiveSkill::TrackAction(const std::string& key, const std::string& action_id) {
  std::lock_guard lock(mu);
  actions_[key] = action_id;
}

void ActiveSkill::ForgetAction(const std::string& action_id) {
  std::lock_guard lock(mu);
  std::erase_if(actions_, [&](const auto& entry) { return entry.second == action_id; });
}

std::map<std::string, std::string> ActiveSkill::Actions() const {
  std::lock_guard lock(mu);
  return actions_;
}

}  // namespace talveron::pilot::runtime
