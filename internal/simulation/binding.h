// How an installation becomes a runtime binding: the client of its API and,
// for a runtime the server starts, what to launch with which environment.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/simulation/client.h"
#include "internal/simulation/installation.h"

namespace talveron::simulation {

// The process a binding's launcher starts: program, arguments, working
// folder and the entries added to the server's environment.
struct RuntimeLaunchSpec {
  std::string command;
  std::vector<std::string> args;
  std::string dir;
  std::vector<std::string> env;  // "NAME=value", sorted
  // Server variables the manifest names in environment_refs: the only
  // server secrets the runtime may inherit.
  std::set<std::string> named_server_variables;
};

struct RuntimeBinding {
  std::string installation_id;
  RuntimeProfile profile;
  std::shared_ptr<RuntimeClient> client;
  std::optional<RuntimeLaunchSpec> launch;  // none when the server does not start it
};

// The binding of an installation: an HTTP client of its endpoint, and a
// launch plan when it is enabled, has no diagnostic and is started by the
// server (launch mode uv or process).
RuntimeBinding Binding(const RuntimeInstallation& installation);

// PLUGIN_MUJOCO_HOST and PLUGIN_MUJOCO_PORT of an endpoint with a host and
// a port; nothing otherwise.
std::vector<std::string> RuntimeEndpointEnvironment(const std::string& endpoint);

// True for the server's own secrets: TALVERON_ADMIN_PASSWORD and the model
// keys TALVERON_LLM_API_KEY_*.
bool IsServerSecret(std::string_view name);

// The complete environment of a runtime process ("NAME=value", sorted):
// the server's environment without the server's secrets that the manifest
// does not name, then the plan's entries (which replace a server value).
std::vector<std::string> RuntimeProcessEnvironment(const std::map<std::string, std::string>& server_env,
                                                   const RuntimeLaunchSpec& plan);

}  // namespace talveron::simulation
