// The environment of the launcher's children. Every child gets the
// launcher's own environment, without the secrets that only the server
// needs (the model endpoints' keys and the administrator's password: the
// server starts the launcher with its whole environment), without the
// operator's join code (spent by "start" before any child runs) and without
// a pilot credential (only the pilot gets one, set by the supervisor), plus
// the instance's paths and Python settings; the ability framework also gets
// its own temporary folder.
//
// Entries are "NAME=value"; names compare exactly (this platform's
// environment is case-sensitive) and PATH entries are joined with ":".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/robotinstance/config.h"
#include "pkg/robotinstance/manifest.h"

namespace talveron::robotlauncher {

// The variable that carries the pilot's credential into the pilot (never
// its command line, which every local user can read).
inline constexpr std::string_view kPilotAccessTokenVariable = "TALVERON_PILOT_ACCESS_TOKEN";

// Whether a variable stays out of every child's environment:
// TALVERON_LLM_API_KEY_*, TALVERON_ADMIN_PASSWORD, TALVERON_JOIN_CODE and
// TALVERON_PILOT_ACCESS_TOKEN.
bool WithheldFromChildren(std::string_view name);

// This process's environment as "NAME=value" entries.
std::vector<std::string> OwnEnvironment();

// A copy of environment without the entries named key, then "key=value"
// appended.
std::vector<std::string> SetEnvironment(const std::vector<std::string>& environment, std::string_view key,
                                        std::string_view value);

// own without the withheld variables, then, in this order:
//   TALVERON_ROBOT_CONFIG           <instance>/robot-deployment.yaml
//   TALVERON_ABILITY_EXECUTION_ROOT <instance>/executions
//   TALVERON_ABILITY_ARTIFACT_ROOT  <instance>/ability-framework/artifact-exchange
//   TALVERON_ABILITY_PYTHON         python
//   TALVERON_PILOT_STOP_REPORT      <instance>/pilot/stop-result.json
//   PYTHONDONTWRITEBYTECODE         1
//   PYTHONPATH                      (empty; the entry stays)
//   PYTHONNOUSERSITE                1
//   PYTHONPYCACHEPREFIX             <instance>/pilot/python-cache
//   TALVERON_ROBOT_SDK_ENDPOINT     the document's robot.sdkEndpoint, when set
//   MODEL_REGISTRY_PATH             <instance>/model-registry.json, when the bundle has a model registry
//   PATH                            python's folder, ":" and own PATH (python's folder alone when own
//                                   has no PATH), when python is absolute
// instance_directory is absolute; python is the bundle's interpreter.
std::vector<std::string> RuntimeEnvironment(const std::vector<std::string>& own, std::string_view instance_directory,
                                            std::string_view python, const robotinstance::Config& config,
                                            const robotinstance::Manifest& manifest);

// <instance>/ability-framework/tmp.
std::string AbilityFrameworkTempDirectory(std::string_view instance_directory);

// environment with TMPDIR, TMP and TEMP (in this order) set to the ability
// framework's temporary folder, which is created first (0750, parents
// included); that failure is returned.
core::Result<std::vector<std::string>> AbilityFrameworkEnvironment(std::string_view instance_directory,
                                                                   const std::vector<std::string>& environment);

}  // namespace talveron::robotlauncher
