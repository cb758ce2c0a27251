/*
 * Guards one exit report and two flags with a single mutex, so that exit, readiness and stop are
 * ordered against each other. Whichever comes second sees what the first one set.
 */
#include "internal/bootstrap/managed_robot_process.h"

#include <utility>

#include "pkg/core/mutex.h"

namespace talveron::bootstrap {

bool ManagedRobotProcess::SendExit(std::optional<core::Error> result) {
  std::vector<core::CancelFunc> wake;
  bool unexpected = false;
  {
    core::MutexLock lock(mu_);
    // The first result stays; a later one is dropped and wakes nobody.
    if (done_) return false;
    done_ = std::move(result);
    wake.swap(on_exit_);
    unexpected = ready_ && !stopping_;
  }
  // Called after the lock is released, so a cancel may call back into this object.
  for (auto& cancel : wake) cancel();
  return unexpected;
}

std::optional<std::optional<core::Error>> ManagedRobotProcess::Done() const {
  core::MutexLock lock(mu_);
  return done_;
}

void ManagedRobotProcess::OnExit(core::CancelFunc cancel) {
  {
    core::MutexLock lock(mu_);
    if (!done_) {
      on_exit_.push_back(std::move(cancel));
      return;
    }
  }
  cancel();
}

bool ManagedRobotProcess::MarkReady() {
  core::MutexLock lock(mu_);
  if (done_) return false;
  ready_ = true;
  return true;
}

void ManagedRobotProcess::MarkStopping() {
  core::MutexLock lock(mu_);
  stopping_ = true;
}

}  // namespace talveron::bootstrap
