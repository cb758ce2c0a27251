#include "internal/robotruntime/robot_locks.h"

#include "pkg/core/mutex.h"

namespace talveron::robotruntime {

RobotLocks::Claim RobotLocks::Acquire(const std::string& robot_id) {
  bool waited = false;
  while (true) {
    {
      core::MutexLock lock(mu_);
      auto& slot = slots_[robot_id];
      if (!slot) slot = std::make_unique<Slot>();
      Slot& s = *slot;
      // Told once, before the first wait; later rounds only wait.
      if (!s.held || waited || !on_wait_) {
        s.released.Wait(lock, [&s] { return !s.held; });
        s.held = true;
        return Claim(this, robot_id);
      }
    }
    // Told outside the table's mutex; the claim is tried again after.
    waited = true;
    on_wait_(robot_id);
  }
}

void RobotLocks::Release(const std::string& robot_id) {
  core::MutexLock lock(mu_);
  auto it = slots_.find(robot_id);
  if (it == slots_.end()) return;
  it->second->held = false;
  it->second->released.NotifyAll();
}

}  // namespace talveron::robotruntime
