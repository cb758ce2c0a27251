// In-memory instance store, port leaser and event sink for tests of the
// orchestrator, with scriptable failures.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/robotruntime/records/event.h"
#include "internal/robotruntime/records/types.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::robotruntime {

// Instances by id and port leases, as the store keeps them.
class MemoryRuntimeStore final : public Store, public PortLeaser {
 public:
  // A save of an instance for which fail returns an error fails with it
  // and stores nothing.
  void FailSavesWhen(std::function<std::optional<core::Error>(const RuntimeInstance&)> fail) EXCLUDES(mu_);
  void FailReleases(std::optional<core::Error> err) EXCLUDES(mu_);
  // Leases a port to an instance the orchestrator does not know.
  void Lease(const std::string& instance_id, int port) EXCLUDES(mu_);
  // Stores an instance as it is.
  void Put(const RuntimeInstance& instance) EXCLUDES(mu_);

  // instance id → port.
  std::map<std::string, int> Leases() const EXCLUDES(mu_);
  // Every successful save, in order.
  std::vector<RuntimeInstance> Saves() const EXCLUDES(mu_);
  // Calls of GetRuntimeInstance so far.
  int Reads() const EXCLUDES(mu_);

  core::Result<RuntimeInstance> GetActiveRuntimeByRobot(const core::Context& ctx, const std::string& robot_id) override
      EXCLUDES(mu_);
  core::Result<RuntimeInstance> GetRuntimeInstance(const core::Context& ctx, const std::string& instance_id) override
      EXCLUDES(mu_);
  core::Result<std::vector<RuntimeInstance>> ListRuntimeInstances(const core::Context& ctx) override EXCLUDES(mu_);
  core::Status SaveRuntimeInstance(const core::Context& ctx, const RuntimeInstance& inst) override EXCLUDES(mu_);
  core::Result<int> AcquireAbilityFrameworkPort(const core::Context& ctx, const std::string& instance_id,
                                                int first_port, int last_port) override EXCLUDES(mu_);
  core::Status ReleaseAbilityFrameworkPort(const core::Context& ctx, const std::string& instance_id) override
      EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  std::map<std::string, RuntimeInstance> instances_ GUARDED_BY(mu_);
  std::map<std::string, int> leases_ GUARDED_BY(mu_);
  std::vector<RuntimeInstance> saves_ GUARDED_BY(mu_);
  std::function<std::optional<core::Error>(const RuntimeInstance&)> fail_save_ GUARDED_BY(mu_);
  std::optional<core::Error> fail_release_ GUARDED_BY(mu_);
  int reads_ GUARDED_BY(mu_) = 0;
};

// Keeps every event; a scripted failure is returned after recording.
class RecordingEventSink final : public EventSink {
 public:
  void FailWith(std::optional<core::Error> err) EXCLUDES(mu_);
  std::vector<Event> Events() const EXCLUDES(mu_);
  // The types of the events, in order.
  std::vector<std::string> Types() const EXCLUDES(mu_);

  core::Status PublishRuntimeEvent(const core::Context& ctx, const Event& event) override EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  std::vector<Event> events_ GUARDED_BY(mu_);
  std::optional<core::Error> fail_ GUARDED_BY(mu_);
};

}  // namespace talveron::robotruntime
