// The robot records the robot service hands to the transports (the
// robot routes and the pilot gateway), named here so that they need no
// store name, and the robot reads the robot routes share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/store/artifacts.h"
#include "internal/store/enrollments.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robots.h"
#include "pkg/core/error.h"

namespace talveron::app {

using RobotPilot = store::RobotPilot;
using RobotPilotSkill = store::RobotPilotSkill;
using RobotDesiredSkill = store::RobotDesiredSkill;
using RobotExecution = store::RobotExecution;
using Artifact = store::Artifact;
using ArtifactFile = store::ArtifactFile;
inline constexpr std::string_view kArtifactSynced = store::kArtifactSynced;
inline constexpr std::string_view kArtifactRefPrefix = store::kArtifactRefPrefix;

}  // namespace talveron::app
