/*
 * Builds the environments given to child processes, as lists of "NAME=value" strings that are
 * copied at each step and never shared. RuntimeEnvironment first filters the inherited entries and
 * then lays its settings over them through SetEnvironment, so a setting made here replaces an
 * inherited one. AbilityFrameworkEnvironment takes such a list and adds the temporary folder
 * variables to it; it is the one function here that creates something on disk.
 */
#include "internal/robotlauncher/runtime_environment.h"

#include <filesystem>
#include <optional>

#include "pkg/core/env.h"
#include "pkg/core/files.h"

namespace talveron::robotlauncher {

namespace {
namespace runtime_environment_detail {

// A prefix, not a whole name: whatever follows it is matched, even nothing, while
// TALVERON_LLM_API_BASE does not match.
constexpr std::string_view kModelKeyPrefix = "TALVERON_LLM_API_KEY_";
constexpr std::string_view kAdminPassword = "TALVERON_ADMIN_PASSWORD";
// The operator's one-time join code of "start" (read from the environment
// so that it never shows on a command line); spent by the claim.
constexpr std::string_view kJoinCode = "TALVERON_JOIN_CODE";
constexpr unsigned kTempFolderMode = 0750;

// With no '=' in the entry, find gives npos and the whole entry is the name, so a bare "PATH"
// counts as PATH. The result points into entry and must not outlive it.
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The value of the first entry named name, or nothing.
std::optional<std::string_view> Lookup(const std::vector<std::string>& environment, std::string_view name) {
  for (const auto& entry : environment) {
    const std::size_t equals = entry.find('=');
    // Unlike in NameOf, an entry without '=' is passed over, as it has no value to return. The
    // first '=' splits, so "A=b=c" gives "b=c"; the view stays valid only as long as the list's
    // strings do.
    if (equals != std::string::npos && std::string_view(entry).substr(0, equals) == name) {
      return std::string_view(entry).substr(equals + 1);
    }
  }
  return std::nullopt;
}

}  // namespace runtime_environment_detail
}  // namespace

// Takes the bare name: with "=value" still attached, the three exact comparisons would fail. Being
// exact, they let a longer name such as TALVERON_ADMIN_PASSWORD_HINT through.
bool WithheldFromChildren(std::string_view name) {
  return name.starts_with(runtime_environment_detail::kModelKeyPrefix) ||
         name == runtime_environment_detail::kAdminPassword || name == runtime_environment_detail::kJoinCode ||
         name == kPilotAccessTokenVariable;
}

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> out;
  for (const auto& [name, value] : core::env::Snapshot()) out.push_back(name + "=" + value);
  return out;
}

std::vector<std::string> SetEnvironment(const std::vector<std::string>& environment, std::string_view key,
                                        std::string_view value) {
  std::vector<std::string> out;
  out.reserve(environment.size() + 1);
  for (const auto& entry : environment) {
    if (runtime_environment_detail::NameOf(entry) != key) out.push_back(entry);
  }
  // Appending means that a replaced variable moves to the end and that duplicates shrink to one
  // entry. The new list is complete before it is returned, so callers may assign it over the list
  // they passed in.
  out.push_back(std::string(key) + "=" + std::string(value));
  return out;
}

std::vector<std::string> RuntimeEnvironment(const std::vector<std::string>& own, std::string_view instance_directory,
                                            std::string_view python, const robotinstance::Config& config,
                                            const robotinstance::Manifest& manifest) {
  const std::string instance(instance_directory);
  std::vector<std::string> env;
  for (const auto& entry : own) {
    if (!WithheldFromChildren(runtime_environment_detail::NameOf(entry))) env.push_back(entry);
  }
  env = SetEnvironment(env, "TALVERON_ROBOT_CONFIG", instance + "/robot-deployment.yaml");
  env = SetEnvironment(env, "TALVERON_ABILITY_EXECUTION_ROOT", instance + "/executions");
  env = SetEnvironment(env, "TALVERON_ABILITY_ARTIFACT_ROOT", instance + "/ability-framework/artifact-exchange");
  env = SetEnvironment(env, "TALVERON_ABILITY_PYTHON", python);
  env = SetEnvironment(env, "TALVERON_PILOT_STOP_REPORT", instance + "/pilot/stop-result.json");
  env = SetEnvironment(env, "PYTHONDONTWRITEBYTECODE", "1");
  // Python treats an empty PYTHONPATH as unset, so an inherited search path has no effect on the
  // children.
  env = SetEnvironment(env, "PYTHONPATH", "");
  env = SetEnvironment(env, "PYTHONNOUSERSITE", "1");
  env = SetEnvironment(env, "PYTHONPYCACHEPREFIX", instance + "/pilot/python-cache");
  if (!config.body.robot.sdk_endpoint.empty()) {
    env = SetEnvironment(env, "TALVERON_ROBOT_SDK_ENDPOINT", config.body.robot.sdk_endpoint);
  }
  if (!manifest.body.templates.model_registry.empty()) {
    env = SetEnvironment(env, "MODEL_REGISTRY_PATH", instance + "/model-registry.json");
  }
  const std::filesystem::path python_path(python);
  // A relative interpreter leaves the inherited PATH as it is. Otherwise its folder goes in front
  // and is searched first: "/b/py/python3" with "/usr/bin:/bin" gives "/b/py:/usr/bin:/bin".
  if (python_path.is_absolute()) {
    std::string path = python_path.parent_path().string();
    // An empty PATH entry would mean the working folder: none is added.
    const auto own_path = runtime_environment_detail::Lookup(own, "PATH");
    if (own_path && !own_path->empty()) path += ":" + std::string(*own_path);
    env = SetEnvironment(env, "PATH", path);
  }
  return env;
}

std::string AbilityFrameworkTempDirectory(std::string_view instance_directory) {
  return std::string(instance_directory) + "/ability-framework/tmp";
}

core::Result<std::vector<std::string>> AbilityFrameworkEnvironment(std::string_view instance_directory,
                                                                   const std::vector<std::string>& environment) {
  const std::string temp = AbilityFrameworkTempDirectory(instance_directory);
  // The folder has to exist before a child is pointed at it, since programs that read TMPDIR
  // expect a usable folder there and do not create it.
  if (auto made = core::MkdirAll(temp, runtime_environment_detail::kTempFolderMode); !made) {
    return core::Fail(made.error());
  }
  // Programs differ in which of the three names they read, so all get the same folder and
  // inherited values of each are replaced.
  std::vector<std::string> env = SetEnvironment(environment, "TMPDIR", temp);
  env = SetEnvironment(env, "TMP", temp);
  env = SetEnvironment(env, "TEMP", temp);
  return env;
}

}  // namespace talveron::robotlauncher
