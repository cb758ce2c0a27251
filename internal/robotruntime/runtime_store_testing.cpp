/*
 * Backs orchestrator tests with an instance store, a port leaser and an event sink that live in
 * plain containers. A test scripts failures and seeds state, lets the code under test call the
 * interface methods, then reads back leases, saves, read counts or events. Each method holds its
 * object's mutex for the whole body, so setup, calls and inspection may come from different
 * threads, and the inspectors hand out copies. While no failure is scripted, saves, releases and
 * publishing succeed.
 */
#include "internal/robotruntime/runtime_store_testing.h"

#include <algorithm>

#include "pkg/core/mutex.h"

namespace talveron::robotruntime {

void MemoryRuntimeStore::FailSavesWhen(std::function<std::optional<core::Error>(const RuntimeInstance&)> fail) {
  core::MutexLock lock(mu_);
  fail_save_ = std::move(fail);
}

void MemoryRuntimeStore::FailReleases(std::optional<core::Error> err) {
  core::MutexLock lock(mu_);
  fail_release_ = std::move(err);
}

// Checks neither the range nor whether another instance has the port. A later acquire by this id
// returns this port.
void MemoryRuntimeStore::Lease(const std::string& instance_id, int port) {
  core::MutexLock lock(mu_);
  leases_[instance_id] = port;
}

// Bypasses the failure script and is not recorded in saves_, so seeded instances do not show up in
// Saves().
void MemoryRuntimeStore::Put(const RuntimeInstance& instance) {
  core::MutexLock lock(mu_);
  instances_[instance.instance_id] = instance;
}

std::map<std::string, int> MemoryRuntimeStore::Leases() const {
  core::MutexLock lock(mu_);
  return leases_;
}

std::vector<RuntimeInstance> MemoryRuntimeStore::Saves() const {
  core::MutexLock lock(mu_);
  return saves_;
}

int MemoryRuntimeStore::Reads() const {
  core::MutexLock lock(mu_);
  return reads_;
}

core::Result<RuntimeInstance> MemoryRuntimeStore::GetActiveRuntimeByRobot(const core::Context&,
                                                                          const std::string& robot_id) {
  core::MutexLock lock(mu_);
  const RuntimeInstance* found = nullptr;
  for (const auto& [id, inst] : instances_) {
    if (inst.robot_id != robot_id || !inst.status.Active()) continue;
    // The strict comparison keeps the first of equally recent instances, which has the smallest id
    // because the map iterates in id order.
    if (found == nullptr || found->updated_at < inst.updated_at) found = &inst;
  }
  if (found == nullptr) return core::Fail(ErrInstanceNotFound);
  return *found;
}

core::Result<RuntimeInstance> MemoryRuntimeStore::GetRuntimeInstance(const core::Context&,
                                                                     const std::string& instance_id) {
  core::MutexLock lock(mu_);
  ++reads_;
  auto it = instances_.find(instance_id);
  if (it == instances_.end()) return core::Fail(ErrInstanceNotFound);
  return it->second;
}

core::Result<std::vector<RuntimeInstance>> MemoryRuntimeStore::ListRuntimeInstances(const core::Context&) {
  core::MutexLock lock(mu_);
  std::vector<RuntimeInstance> out;
  for (const auto& [id, inst] : instances_) out.push_back(inst);
  // Newest first; the stable sort leaves equal times in the map's id order.
  std::stable_sort(out.begin(), out.end(),
                   [](const RuntimeInstance& a, const RuntimeInstance& b) { return b.updated_at < a.updated_at; });
  return out;
}

core::Status MemoryRuntimeStore::SaveRuntimeInstance(const core::Context&, const RuntimeInstance& inst) {
  core::MutexLock lock(mu_);
  if (fail_save_) {
    // The script runs with mu_ held, so it must not call this store's methods, which exclude mu_.
    if (auto err = fail_save_(inst)) return core::Fail(*err);
  }
  instances_[inst.instance_id] = inst;
  saves_.push_back(inst);
  return core::Ok();
}

core::Result<int> MemoryRuntimeStore::AcquireAbilityFrameworkPort(const core::Context&, const std::string& instance_id,
                                                                  int first_port, int last_port) {
  core::MutexLock lock(mu_);
  // Comes before the argument check, so a repeated call ignores the new range: an instance holding
  // 9000 gets 9000 even when it asks for 9100 to 9200.
  if (auto it = leases_.find(instance_id); it != leases_.end()) return it->second;
  if (instance_id.empty() || first_port <= 0 || last_port < first_port) return core::Fail(ErrPortUnavailable);
  for (int port = first_port; port <= last_port; ++port) {
    // The lowest free port wins: with 9000 and 9001 leased, the range 9000 to 9002 gives 9002,
    // while 9000 to 9001 ends in the error.
    const bool taken = std::any_of(leases_.begin(), leases_.end(), [&](const auto& l) { return l.second == port; });
    if (!taken) {
      leases_[instance_id] = port;
      return port;
    }
  }
  return core::Fail(ErrPortUnavailable);
}

core::Status MemoryRuntimeStore::ReleaseAbilityFrameworkPort(const core::Context&, const std::string& instance_id) {
  core::MutexLock lock(mu_);
  // A scripted failure leaves the lease in place; releasing an id without a lease succeeds.
  if (fail_release_) return core::Fail(*fail_release_);
  leases_.erase(instance_id);
  return core::Ok();
}

void RecordingEventSink::FailWith(std::optional<core::Error> err) {
  core::MutexLock lock(mu_);
  fail_ = std::move(err);
}

std::vector<Event> RecordingEventSink::Events() const {
  core::MutexLock lock(mu_);
  return events_;
}

std::vector<std::string> RecordingEventSink::Types() const {
  core::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_) out.push_back(e.type);
  return out;
}

core::Status RecordingEventSink::PublishRuntimeEvent(const core::Context&, const Event& event) {
  core::MutexLock lock(mu_);
  events_.push_back(event);
  if (fail_) return core::Fail(*fail_);
  return core::Ok();
}

}  // namespace talveron::robotruntime
