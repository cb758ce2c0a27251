// Device events and the device snapshot: the in-memory stream of robot
// changes that the device clients follow.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/robot/bounded_queue.h"
#include "internal/store/robots.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::robot {

// Backlog of one device subscriber; a full queue loses later events.
inline constexpr size_t kDeviceQueueSize = 128;
// Executions in a snapshot, and in one robot's view.
inline constexpr int kSnapshotExecutions = 200;
inline constexpr int kViewExecutions = 20;

// One numbered change of a robot, an execution, a runtime instance, an
// ability debug task or an artifact transfer.
struct DeviceEvent {
  std::string id;        // "device-event-" + UTC time "YYYYMMDDTHHMMSS.nnnnnnnnn" + "-" + sequence
  int64_t sequence = 0;  // 1 for the first event of the process
  std::string resource_type;
  std::string resource_id;
  int64_t resource_revision = 0;
  std::string type;
  core::Time occurred_at;
  core::Json payload;  // an object whose one key names the resource
};
// Every key, in this order: id, sequence, resource_type, resource_id,
// resource_revision, type, occurred_at, payload.
core::Json ToJson(const DeviceEvent& event);

// What a device client reads before it subscribes.
struct DeviceSnapshot {
  int snapshot_version = 1;
  int64_t event_sequence = 0;      // the device event counter when the snapshot began
  std::vector<core::Json> robots;  // device views, by robot_id
  std::vector<store::RobotSkillPackage> skill_packages;
  std::vector<store::RobotExecution> executions;  // the newest 200, newest first
};
// {"snapshot_version", "event_sequence", "robots", "skill_packages",
// "executions"}; empty lists as [].
core::Json ToJson(const DeviceSnapshot& snapshot);

using DeviceQueue = BoundedQueue<DeviceEvent>;

// A device subscription: its queue and the operation that ends it (removes
// and closes the queue; later calls do nothing).
struct DeviceSubscription {
  std::shared_ptr<DeviceQueue> events;
  std::function<void()> cancel;
};

}  // namespace talveron::robot
