// In-memory stand-ins for where the simulation service reads and keeps a
// project's runtime preference and its runtime state.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/simulation/errors.h"
#include "internal/simulation/file_store.h"
#include "internal/simulation/project_runtime.h"
#include "pkg/core/error.h"

namespace talveron::simulation::testing {

// Project preferences kept in memory, counting what is remembered.
class MemoryPreferences final : public ProjectRuntimePreferenceResolver {
 public:
  core::Result<StoredRuntimePreference> RuntimePreference(const std::string& project_id) override {
    auto it = stored.find(project_id);
    if (it == stored.end()) return core::Fail("no such project");
    return it->second;
  }
  core::Status RememberRuntimePreference(const std::string& project_id, const std::string& profile_id,
                                         const std::string& installation_id) override {
    ++remembered;
    stored[project_id] = {profile_id, installation_id};
    return core::Ok();
  }
  std::map<std::string, StoredRuntimePreference> stored;
  int remembered = 0;
};

// Runtime states kept in memory, counting the saves; loads fail with
// load_error when it is set. The service may load and save from several
// threads; a test reads the members once the service is idle.
class MemoryStates final : public RuntimeStateStore {
 public:
  core::Result<ProjectRuntimeState> LoadRuntimeState(const std::string& project_id) override {
    std::lock_guard lock(mu);
    if (load_error) return core::Fail(*load_error);
    auto it = states.find(project_id);
    if (it == states.end()) return core::Fail(ErrNotFound);
    return it->second;
  }
  core::Status SaveRuntimeState(const ProjectRuntimeState& state) override {
    std::lock_guard lock(mu);
    states[state.project_id] = state;
    saves++;
    return core::Ok();
  }
  std::mutex mu;
  std::map<std::string, ProjectRuntimeState> states;
  std::optional<core::Error> load_error;
  int saves = 0;
};

}  // namespace talveron::simulation::testing
