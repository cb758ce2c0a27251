// Test stand-ins for what the robot service tells the server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/app/robot_execution_observer.h"
#include "internal/robot/sinks.h"
#include "internal/store/robots.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/timeutil.h"

namespace talveron::robot {

// One call of PublishRobotEvent.
struct RecordedRobotEvent {
  std::string project_id;
  std::string resource_type;
  std::string resource_id;
  std::string type;
  int64_t revision = 0;
  core::Json payload;
};

// Keeps every project event it is given.
class RecordingEventSink final : public EventSink {
 public:
  void PublishRobotEvent(const std::string& project_id, const std::string& resource_type,
                         const std::string& resource_id, const std::string& event_type, int64_t revision,
                         const core::Json& payload) override EXCLUDES(mu_);
  std::vector<RecordedRobotEvent> Events() const EXCLUDES(mu_);
  // The types in publication order.
  std::vector<std::string> Types() const EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  std::vector<RecordedRobotEvent> events_ GUARDED_BY(mu_);
};

// Keeps the robot ids it is told about.
class RecordingAvailabilityObserver final : public AvailabilityObserver {
 public:
  void OnRobotAvailabilityChanged(const core::Context& ctx, const std::string& robot_id) override EXCLUDES(mu_);
  std::vector<std::string> Robots() const EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  std::vector<std::string> robots_ GUARDED_BY(mu_);
};

// One call of OnRobotExecutionChanged.
struct RecordedExecutionChange {
  store::RobotExecution execution;
  std::string event_type;
  core::Json payload;
};

// Keeps every execution change it is told about and answers each with the
// error set (none by default).
class RecordingExecutionObserver final : public app::RobotExecutionObserver {
 public:
  core::Status OnRobotExecutionChanged(const core::Context& ctx, const store::RobotExecution& execution,
                                       const std::string& event_type, const core::Json& payload) override EXCLUDES(mu_);
  std::vector<RecordedExecutionChange> Changes() const EXCLUDES(mu_);
  // Each change as "<execution id> <event type> <payload as JSON>".
  std::vector<std::string> Calls() const EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);
  // The answer to later calls; empty for success.
  void SetError(std::string message) EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  std::vector<RecordedExecutionChange> changes_ GUARDED_BY(mu_);
  std::string error_ GUARDED_BY(mu_);
};

// A pilot of robot_id ready for work: "idle", its ability framework "ready".
store::RobotPilot ReadyPilot(const std::string& pilot_instance_id, const std::string& robot_id);

// An execution of the robot's pilot at revision 1, part-way through: stage
// "grip", progress 0.2, result {"r":0} and error {"code":"E0"}; created and
// updated at. The caller stores it.
store::RobotExecution ExecutionUnderWay(const std::string& id, const std::string& status, const std::string& project_id,
                                        const std::string& robot_id, const std::string& pilot_instance_id,
                                        core::Time at);

}  // namespace talveron::robot
