// The simulation side of a project's life as the project routes see it: the
// check of a runtime preference before a project is created with it, and
// the release of a project's runtime once the project is archived.
#pragma once

#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::server::projectapi {

class ProjectSimulationLifecycle {
 public:
  virtual ~ProjectSimulationLifecycle() = default;

  // Stops what the project holds of the simulation (its active scene, its
  // runtime process); a project that never ran succeeds at once.
  virtual core::Status ReleaseProject(const core::Context& ctx, const std::string& project_id) = 0;
  // Whether a project may be created with this profile and installation
  // (the installation may be empty); the error's text is shown to the
  // user.
  virtual core::Status ValidateRuntimePreference(const std::string& profile_id, const std::string& installation_id) = 0;
};

}  // namespace talveron::server::projectapi
