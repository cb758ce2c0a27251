/*
 * Keeps one immutable binding map per robot and answers lookups against it. A write builds a new
 * map and swaps the pointer under the lock; a lookup copies the pointer under the shared lock and
 * searches the map after letting the lock go.
 */
#include "internal/pilot/bindings/catalog.h"

#include <utility>

#include "pkg/core/mutex.h"

namespace talveron::pilot::bindings {

const core::Error ErrRobotNotFound = core::Error::New("robot profile not found");
const core::Error ErrActionNotBound = core::Error::New("action is not bound to robot");
const core::Error ErrInterfaceMismatch = core::Error::New("action schema version mismatch");

void Catalog::Upsert(const RobotProfile& profile) {
  // Copied before the lock is taken, so readers wait only for the pointer swap.
  auto bindings = std::make_shared<const Bindings>(profile.bindings);
  core::MutexLock lock(mu_);
  profiles_.insert_or_assign(profile.robot_id, std::move(bindings));
}

void Catalog::Replace(const RobotProfile& profile) { Upsert(profile); }

std::shared_ptr<const Catalog::Bindings> Catalog::Find(const std::string& robot_id) const {
  core::ReaderLock lock(mu_);
  auto it = profiles_.find(robot_id);
  return it == profiles_.end() ? nullptr : it->second;
}

core::Result<AbilityBinding> Catalog::Resolve(const std::string& robot_id, const ActionRef& action) const {
  auto bindings = Find(robot_id);
  if (!bindings) return core::Fail(ErrRobotNotFound);
  if (auto it = bindings->find(action.Key()); it != bindings->end() && !it->second.instance_id.empty()) {
    return it->second;
  }
  // The key gave no usable binding. One of the same type makes it a mismatch: with only pick@1
  // stored, pick@2 fails here, while place@1 falls through.
  for (const auto& [key, binding] : *bindings) {
    if (binding.action.type == action.type) return core::Fail(ErrInterfaceMismatch);
  }
  return core::Fail(ErrActionNotBound);
}

core::Status Catalog::ValidateRequired(const std::string& robot_id, const std::vector<ActionRef>& actions) const {
  for (const auto& action : actions) {
    if (auto binding = Resolve(robot_id, action); !binding) return core::Fail(binding.error());
  }
  return core::Ok();
}

}  // namespace talveron::pilot::bindings
