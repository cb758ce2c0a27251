/*
 * Resolves a project and instance id in three steps, each feeding the next and ending the search
 * on failure: the recorded state, the installation, then its binding.
 */
#include "internal/simulation/active_instance.h"

#include <utility>

#include "internal/simulation/errors.h"
#include "internal/simulation/project_lifecycle.h"
#include "internal/simulation/registry.h"

namespace talveron::simulation {

core::Result<ActiveInstance> FindActiveInstance(RuntimeStateStore& states, ProjectRuntimeLifecycle& lifecycle,
                                                const RuntimeRegistry& registry, const std::string& project_id,
                                                const std::string& instance_id) {
  auto state = states.LoadRuntimeState(project_id);
  if (!state) return core::Fail(state.error());
  // Without the empty test, an empty instance_id would match a project that has no recorded
  // instance.
  if (state->instance_id.empty() || state->instance_id != instance_id) return core::Fail(ErrNotFound);
  std::string installation = state->runtime_installation_id;
  if (installation.empty()) {
    auto chosen = lifecycle.RuntimeIdentity(project_id, state->runtime_profile_id, "");
    if (!chosen) return core::Fail(chosen.error());
    // Used only for the lookup below; the returned state keeps its empty runtime_installation_id.
    installation = *chosen;
  }
  auto binding = registry.Binding(installation);
  if (!binding) return core::Fail(binding.error());
  return ActiveInstance{std::move(*state), std::move(*binding)};
}

}  // namespace talveron::simulation
