// Builds scene documents into runtime bundles: validates the document for
// the build and for the project's runtime profile, registers the new
// bundle with the project's runtime and stores it. A bundle is stored only
// after the runtime accepted it; several builds of one revision give
// several bundles.
#pragma once

#include <string>

#include "internal/simulation/runtime_bundle.h"
#include "internal/simulation/wire.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::simulation {

class FileStore;
class ProjectRuntimeBundles;
class SceneAuthoringService;

// A stored bundle and the runtime's answer to its registration.
struct SceneBuild {
  RuntimeBundle runtime_bundle;
  RuntimeBundleResult runtime_result;
};

class SceneBuildService {
 public:
  // All must outlive the service.
  SceneBuildService(const SceneAuthoringService* authoring, ProjectRuntimeBundles* runtimes, const FileStore* store,
                    const core::Clock& clock)
      : authoring_(authoring), runtimes_(runtimes), store_(store), clock_(clock) {}

  // Builds the document's current revision. profile_id, when not empty,
  // must be the project's profile. A document that fails ValidateForBuild,
  // or another profile, is ErrConflict itself (the issues come from
  // ValidateForBuild). Errors of the document read, the profile check, the
  // registration and the save pass through; a failed registration stores
  // nothing, and a failed save leaves the bundle registered but not stored.
  core::Result<SceneBuild> Build(const core::Context& ctx, const std::string& project_id,
                                 const std::string& document_id, const std::string& profile_id) const;

 private:
  const SceneAuthoringService* authoring_;
  ProjectRuntimeBundles* runtimes_;
  const FileStore* store_;
  const core::Clock& clock_;
};

}  // namespace talveron::simulation
