// Scriptable stand-ins for the launcher of managed robot instances.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/robotruntime/launcher.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::robotruntime {

// Records every call and answers as scripted: by default starts succeed
// with "http://127.0.0.1:<port>" and stops give confirmed evidence.
class FakeLauncher : public InstanceLauncher {
 public:
  struct StopCall {
    RuntimeInstance instance;
    std::string reason;
  };

  // What later calls answer.
  void SetStartResult(core::Result<LaunchResult> result) EXCLUDES(mu_);
  void SetStopResult(core::Result<StopEvidence> result) EXCLUDES(mu_);
  // A held start waits, after telling WaitStartEntered, until
  // ReleaseStarts.
  void HoldStarts() EXCLUDES(mu_);
  void ReleaseStarts() EXCLUDES(mu_);
  // Waits until n starts have begun.
  void WaitStartEntered(size_t n = 1) EXCLUDES(mu_);

  std::vector<LaunchRequest> Starts() const EXCLUDES(mu_);
  std::vector<StopCall> Stops() const EXCLUDES(mu_);
  // Starts that were running when a stop came.
  int StopsDuringStart() const EXCLUDES(mu_);

  core::Result<LaunchResult> Start(const core::Context& ctx, const LaunchRequest& request) override EXCLUDES(mu_);
  core::Result<StopEvidence> Stop(const core::Context& ctx, const RuntimeInstance& instance,
                                  const std::string& reason) override EXCLUDES(mu_);

 protected:
  mutable core::Mutex mu_;

 private:
  core::CondVar changed_;
  std::optional<core::Result<LaunchResult>> start_result_ GUARDED_BY(mu_);
  core::Result<StopEvidence> stop_result_ GUARDED_BY(mu_) = StopEvidence{true, core::Json::object()};
  bool hold_ GUARDED_BY(mu_) = false;
  size_t entered_ GUARDED_BY(mu_) = 0;
  int running_ GUARDED_BY(mu_) = 0;
  int stops_during_start_ GUARDED_BY(mu_) = 0;
  std::vector<LaunchRequest> starts_ GUARDED_BY(mu_);
  std::vector<StopCall> stops_ GUARDED_BY(mu_);
};

// A FakeLauncher that also reclaims interrupted simulated instances,
// confirmed by default.
class FakeReclaimingLauncher final : public FakeLauncher, public InterruptedSimulationCleaner {
 public:
  void SetReclaimResult(core::Result<StopEvidence> result) EXCLUDES(mu_);
  std::vector<StopCall> Reclaims() const EXCLUDES(mu_);

  core::Result<StopEvidence> ReclaimInterruptedSimulation(const core::Context& ctx, const RuntimeInstance& instance,
                                                          const std::string& reason) override EXCLUDES(mu_);

 private:
  core::Result<StopEvidence> reclaim_result_ GUARDED_BY(mu_) = StopEvidence{true, core::Json::object()};
  std::vector<StopCall> reclaims_ GUARDED_BY(mu_);
};

}  // namespace talveron::robotruntime
