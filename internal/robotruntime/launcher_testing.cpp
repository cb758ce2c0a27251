/*
 * Stands in for a real launcher in tests: it records each call and answers with preset results.
 * One mutex guards the settings and records, and changed_ signals both that a start has entered
 * and that starts were released. A test can call HoldStarts, run Start on another thread, wait
 * with WaitStartEntered, act while the start is pending, then call ReleaseStarts.
 */
#include "internal/robotruntime/launcher_testing.h"

#include "pkg/core/mutex.h"

namespace talveron::robotruntime {

void FakeLauncher::SetStartResult(core::Result<LaunchResult> result) {
  core::MutexLock lock(mu_);
  start_result_ = std::move(result);
}

void FakeLauncher::SetStopResult(core::Result<StopEvidence> result) {
  core::MutexLock lock(mu_);
  stop_result_ = std::move(result);
}

void FakeLauncher::HoldStarts() {
  core::MutexLock lock(mu_);
  hold_ = true;
}

void FakeLauncher::ReleaseStarts() {
  core::MutexLock lock(mu_);
  hold_ = false;
  // Wakes the held starts, which check hold_ again under the lock.
  changed_.NotifyAll();
}

void FakeLauncher::WaitStartEntered(size_t n) {
  core::MutexLock lock(mu_);
  // entered_ counts starts since creation and is not lowered when one ends, so n is a running
  // total.
  changed_.Wait(lock, [&]() REQUIRES(mu_) { return entered_ >= n; });
}

std::vector<LaunchRequest> FakeLauncher::Starts() const {
  core::MutexLock lock(mu_);
  return starts_;
}

std::vector<FakeLauncher::StopCall> FakeLauncher::Stops() const {
  core::MutexLock lock(mu_);
  return stops_;
}

int FakeLauncher::StopsDuringStart() const {
  core::MutexLock lock(mu_);
  return stops_during_start_;
}

core::Result<LaunchResult> FakeLauncher::Start(const core::Context&, const LaunchRequest& request) {
  core::MutexLock lock(mu_);
  // Recorded before the wait, so a held request is already visible in Starts.
  starts_.push_back(request);
  ++entered_;
  ++running_;
  changed_.NotifyAll();
  // Waiting gives up the mutex, which is what lets Stop and the setters run during a held start.
  changed_.Wait(lock, [&]() REQUIRES(mu_) { return !hold_; });
  --running_;
  // Read after the hold, so a result set while the start was waiting still applies. The fallback
  // is a loopback URL ending in the instance's port.
  if (start_result_) return *start_result_;
  return LaunchResult{"http://127.0.0.1:" + std::to_string(request.instance.ability_framework_port)};
}

core::Result<StopEvidence> FakeLauncher::Stop(const core::Context&, const RuntimeInstance& instance,
                                              const std::string& reason) {
  core::MutexLock lock(mu_);
  stops_.push_back({instance, reason});
  // running_ is above zero here when a start is held or has not yet woken from its wait.
  if (running_ > 0) ++stops_during_start_;
  return stop_result_;
}

void FakeReclaimingLauncher::SetReclaimResult(core::Result<StopEvidence> result) {
  core::MutexLock lock(mu_);
  reclaim_result_ = std::move(result);
}

std::vector<FakeLauncher::StopCall> FakeReclaimingLauncher::Reclaims() const {
  core::MutexLock lock(mu_);
  return reclaims_;
}

core::Result<StopEvidence> FakeReclaimingLauncher::ReclaimInterruptedSimulation(const core::Context&,
                                                                                const RuntimeInstance& instance,
                                                                                const std::string& reason) {
  core::MutexLock lock(mu_);
  reclaims_.push_back({instance, reason});
  return reclaim_result_;
}

}  // namespace talveron::robotruntime
