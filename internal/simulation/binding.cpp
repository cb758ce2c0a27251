/*
 * Builds what is needed to reach a runtime and, where the server launches it, to start its
 * process. The installation record yields a client first, then a launch plan whose environment
 * comes either from content references and the endpoint or from server variables the manifest
 * names. That plan later meets the server's environment, where secrets are filtered before the
 * plan's entries are laid on top. The set of named variables links the two steps: it decides which
 * secrets pass the filter.
 */
#include "internal/simulation/binding.h"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "internal/simulation/http_client.h"
#include "internal/simulation/manifest.h"
#include "pkg/core/env.h"

namespace talveron::simulation {

RuntimeBinding Binding(const RuntimeInstallation& r) {
  RuntimeBinding binding;
  binding.installation_id = r.installation_id;
  binding.profile = r.profile;
  binding.client = std::make_shared<HTTPRuntimeClient>(r.endpoint);
  bool started_here = r.launch_mode == kLaunchModeUV || r.launch_mode == kLaunchModeProcess;
  if (!r.enabled || !r.diagnostic.empty() || !started_here) return binding;

  RuntimeLaunchSpec plan;
  if (!r.command.empty()) {
    plan.command = r.command.front();
    plan.args.assign(r.command.begin() + 1, r.command.end());
  }
  plan.dir = r.workdir;
  // Schema version 2 leaves named_server_variables empty, so the process gets no server secret by
  // inheritance.
  if (r.schema_version == 2) {
    if (auto content = RuntimeContentEnvironment(r.content_refs)) plan.env = std::move(*content);
    for (auto& entry : RuntimeEndpointEnvironment(r.endpoint)) plan.env.push_back(std::move(entry));
  } else {
    for (const auto& [name, server_name] : r.environment_refs) {
      // The name is recorded before the value is read, so a variable that is unset or empty still
      // counts as named.
      plan.named_server_variables.insert(server_name);
      std::string value = core::env::Get(server_name);
      if (!value.empty()) plan.env.push_back(name + "=" + value);
    }
  }
  std::sort(plan.env.begin(), plan.env.end());
  binding.launch = std::move(plan);
  return binding;
}

std::vector<std::string> RuntimeEndpointEnvironment(const std::string& endpoint) {
  auto u = boost::urls::parse_uri_reference(endpoint);
  if (!u || !u->has_authority()) return {};
  std::string host(u->host_address());
  std::string port(u->port());
  if (host.empty() || port.empty()) return {};
  return {"PLUGIN_MUJOCO_HOST=" + host, "PLUGIN_MUJOCO_PORT=" + port};
}

bool IsServerSecret(std::string_view name) {
  return name == "TALVERON_ADMIN_PASSWORD" || name.starts_with("TALVERON_LLM_API_KEY_");
}

std::vector<std::string> RuntimeProcessEnvironment(const std::map<std::string, std::string>& server_env,
                                                   const RuntimeLaunchSpec& plan) {
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : server_env) {
    if (IsServerSecret(name) && !plan.named_server_variables.contains(name)) continue;
    env[name] = value;
  }
  for (const auto& entry : plan.env) {
    size_t eq = entry.find('=');
    // Entries without a name or an equals sign are skipped. The split is at the first sign, so
    // "A=b=c" sets A to "b=c".
    if (eq == std::string::npos || eq == 0) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace talveron::simulation
