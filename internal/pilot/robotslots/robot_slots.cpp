/*
 * Keeps a table with an entry for a robot exactly while its slot is held, so inserting takes the
 * slot and erasing frees it.
 */
#include "internal/pilot/robotslots/robot_slots.h"

#include "pkg/core/mutex.h"

namespace talveron::pilot::robotslots {

const core::Error ErrRobotBusy = core::Error::New("robot already has a foreground physical action");

core::Status RobotSlots::Take(std::string_view robot_id, const SlotHolder& holder) {
  core::MutexLock lock(mu_);
  // try_emplace leaves an existing entry untouched, so a refused take cannot change the holder.
  if (!held_.try_emplace(std::string(robot_id), holder).second) return core::Fail(ErrRobotBusy);
  return core::Ok();
}

bool RobotSlots::Release(std::string_view robot_id, const SlotHolder& holder) {
  core::MutexLock lock(mu_);
  auto it = held_.find(robot_id);
  if (it == held_.end() || !(it->second == holder)) return false;
  held_.erase(it);
  return true;
}

std::optional<SlotHolder> RobotSlots::Holder(std::string_view robot_id) const {
  core::MutexLock lock(mu_);
  auto it = held_.find(robot_id);
  if (it == held_.end()) return std::nullopt;
  return it->second;
}

}  // namespace talveron::pilot::robotslots
