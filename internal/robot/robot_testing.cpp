/*
 * Records what the robot service reports to its sink and observers so that a test can read it
 * back, and builds two sample records. Each recorder appends calls to a list under its own mutex
 * and hands out copies, so a caller can go through a result while more reports arrive. The
 * execution recorder can also answer with an error, to drive its caller's failure path.
 */
#include "internal/robot/robot_testing.h"

#include <utility>

#include "pkg/core/mutex.h"

namespace talveron::robot {

void RecordingEventSink::PublishRobotEvent(const std::string& project_id, const std::string& resource_type,
                                           const std::string& resource_id, const std::string& event_type,
                                           int64_t revision, const core::Json& payload) {
  core::MutexLock lock(mu_);
  // The braces fill RecordedRobotEvent in field order, so a field moved there must move here too;
  // event_type lands in type.
  events_.push_back({project_id, resource_type, resource_id, event_type, revision, payload});
}

std::vector<RecordedRobotEvent> RecordingEventSink::Events() const {
  core::MutexLock lock(mu_);
  return events_;
}

std::vector<std::string> RecordingEventSink::Types() const {
  core::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_) out.push_back(e.type);
  return out;
}

void RecordingEventSink::Clear() {
  core::MutexLock lock(mu_);
  events_.clear();
}

void RecordingAvailabilityObserver::OnRobotAvailabilityChanged(const core::Context&, const std::string& robot_id) {
  core::MutexLock lock(mu_);
  robots_.push_back(robot_id);
}

std::vector<std::string> RecordingAvailabilityObserver::Robots() const {
  core::MutexLock lock(mu_);
  return robots_;
}

core::Status RecordingExecutionObserver::OnRobotExecutionChanged(const core::Context&,
                                                                 const store::RobotExecution& execution,
                                                                 const std::string& event_type,
                                                                 const core::Json& payload) {
  core::MutexLock lock(mu_);
  // The change is kept before the answer is chosen, so a call answered with an error still shows
  // in Changes and Calls.
  changes_.push_back({execution, event_type, payload});
  if (!error_.empty()) return core::Fail(error_);
  return core::Ok();
}

std::vector<RecordedExecutionChange> RecordingExecutionObserver::Changes() const {
  core::MutexLock lock(mu_);
  return changes_;
}

std::vector<std::string> RecordingExecutionObserver::Calls() const {
  core::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : changes_) out.push_back(c.execution.id + " " + c.event_type + " " + core::Marshal(c.payload));
  return out;
}

// Drops the changes only: an error set earlier is still returned until SetError gets an empty
// message.
void RecordingExecutionObserver::Clear() {
  core::MutexLock lock(mu_);
  changes_.clear();
}

void RecordingExecutionObserver::SetError(std::string message) {
  core::MutexLock lock(mu_);
  error_ = std::move(message);
}

// Does not set status. Service::PilotAvailable also asks for "online", which registration fills
// in, so the record is completed by Connect.
store::RobotPilot ReadyPilot(const std::string& pilot_instance_id, const std::string& robot_id) {
  store::RobotPilot p;
  p.pilot_instance_id = pilot_instance_id;
  p.robot_id = robot_id;
  p.robot_status = "idle";
  p.ability_framework_status = "ready";
  return p;
}

store::RobotExecution ExecutionUnderWay(const std::string& id, const std::string& status, const std::string& project_id,
                                        const std::string& robot_id, const std::string& pilot_instance_id,
                                        core::Time at) {
  store::RobotExecution exec;
  exec.id = id;
  exec.project_id = project_id;
  exec.robot_id = robot_id;
  exec.pilot_instance_id = pilot_instance_id;
  // The id doubles as the request key, so executions built with different ids have different keys.
  exec.request_key = id;
  exec.status = status;
  // Stage and progress do not follow the status: an execution built as "completed" still has
  // progress 0.2.
  exec.stage = "grip";
  exec.progress = 0.2;
  exec.result = core::Json{{"r", 0}};
  exec.error = core::Json{{"code", "E0"}};
  exec.revision = 1;
  exec.created_at = exec.updated_at = at;
  return exec;
}

}  // namespace talveron::robot
