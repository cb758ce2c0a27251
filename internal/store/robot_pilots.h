// Robot pilots (the programs on the robots) and the skills each reports.
#pragma once

#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/robots.h"
#include "pkg/core/error.h"

namespace talveron::store {

class Store;

// Reads and writes on a connection the caller holds (a plain lease or a
// transaction), shared by the areas whose transactions need them.

core::Result<RobotPilot> ReadRobotPilot(Conn& s, const std::string& pilot_instance_id);
// The robot's pilot with the latest last_seen_at; ErrNotFound when none.
core::Result<RobotPilot> ReadActiveRobotPilot(Conn& s, const std::string& robot_id);

// Robot pilots and the skills they report.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class RobotPilots {
 public:
  explicit RobotPilots(Store& store) : store_(store) {}

  // Inserts, or replaces robot_id, status, last_seen_at and the body of the same pilot.
  core::Status SaveRobotPilot(const RobotPilot& pilot);
  core::Result<RobotPilot> GetRobotPilot(const std::string& pilot_instance_id);
  // The robot's most recently seen pilot, online or not.
  core::Result<RobotPilot> GetActiveRobotPilot(const std::string& robot_id);
  // Ordered by robot_id, then pilot_instance_id.
  core::Result<std::vector<RobotPilot>> ListRobotPilots();
  // Inserts, or replaces enabled and the body of the same (pilot, name, version).
  core::Status SaveRobotPilotSkill(const RobotPilotSkill& skill);
  // Replaces all skills of the pilot in one transaction; on any failure
  // (a duplicate name and version too) the previous skills remain.
  core::Status ReplaceRobotPilotSkills(const std::string& pilot_instance_id, std::vector<RobotPilotSkill> skills);
  core::Result<RobotPilotSkill> GetRobotPilotSkill(const std::string& pilot_instance_id, const std::string& name,
                                                   const std::string& version);
  // Ordered by name, then version.
  core::Result<std::vector<RobotPilotSkill>> ListRobotPilotSkills(const std::string& pilot_instance_id);

 private:
  Store& store_;
};

}  // namespace talveron::store
