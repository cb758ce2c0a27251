// What talveron-pilot takes from its robot deployment document besides the
// robot's identity: the desired ability roles of ability discovery, and the
// device configuration and desired skills it reports to the server in its
// RobotPilot record. Each only reads the record and cannot fail.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/pilotproto/records.h"
#include "pkg/robotdeploy/deployment.h"

namespace talveron::robotdeploy {

// One desired ability role.
struct AbilityDeployment {
  std::string instance_id;  // the instance that must serve the role; "" for whichever is the only candidate
};

// The document's abilities: role name -> its deployment (instance_id as a
// text, "" when absent).
std::map<std::string, AbilityDeployment> DesiredAbilities(const RobotDeployment& deployment);

// The device configuration: always the seven keys; providers, options,
// frames, tools, kinematics and safety are null when the document has none.
pilotproto::DeviceConfiguration DeviceConfiguration(const RobotDeployment& deployment);

// One desired skill per robot_skills entry, in document order, skipping
// entries whose name or version is blank. robot_id is the document's robot
// id; name, version and enabled are copied as written; updated_at stays the
// zero time.
std::vector<pilotproto::RobotDesiredSkill> DesiredSkills(const RobotDeployment& deployment);

}  // namespace talveron::robotdeploy
