// Starting a robot execution: the request, its digest and the result of
// Service::Run, and the robot as Service::GetRobot reads it
// (execution_start.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/robots.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::robot {

// What Run is asked for. A workflow request sets workflow, task and
// subtask; a direct request sets run and agent ("robot:" + robot id); a free
// request (the skill debug route) sets neither. No field is trimmed.
struct RunRequest {
  std::string project_id;
  std::string workflow_id;
  std::string task_id;
  std::string subtask_id;
  std::string run_id;
  std::string agent_id;
  std::string robot_id;
  std::string skill_name;
  std::string skill_version;
  std::string request_key;
  std::optional<core::Json> input;  // an object when given
  std::vector<std::string> artifact_refs;
};

// What Run answers: the error, and the execution when one was stored or
// found (its id is empty otherwise), also with several errors.
struct RunResult {
  store::RobotExecution execution;
  std::optional<core::Error> error;
};

// What GetRobot answers: the robot's active pilot and that pilot's skills.
struct RobotWithSkills {
  store::RobotPilot pilot;
  std::vector<store::RobotPilotSkill> skills;
};

// The failure codes Run stores in an execution's "error".
inline constexpr std::string_view kArtifactDownloadFailed = "ARTIFACT_DOWNLOAD_FAILED";
inline constexpr std::string_view kCancelledBeforeDispatch = "CANCELLED_BEFORE_DISPATCH";
inline constexpr std::string_view kPilotCommandFailed = "PILOT_COMMAND_FAILED";

// The SHA-256 (64 lower-case hexadecimal digits) of the canonical JSON of
// [project, workflow, task, subtask, run (only without a task), robot,
// skill, version, input (null when absent)]. Stored with the execution and
// compared across restarts: agent, request key and artifact references
// are not part of it.
std::string RobotRequestDigest(const RunRequest& request);

// Whether a repeated request asks for the stored execution: by digest, or
// for an execution stored without one by robot, skill, version and input.
bool SameRunRequest(const store::RobotExecution& stored, const RunRequest& request);

// True for an empty list, else when some element equals the value, both
// trimmed of white space.
bool StringAllowed(const std::vector<std::string>& allowed, std::string_view value);

}  // namespace talveron::robot
