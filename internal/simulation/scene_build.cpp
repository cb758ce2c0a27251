/*
 * Turns one authored document into a registered and stored bundle in a single pass that stops at
 * the first failure. The authoring service supplies and checks the document, the runtimes object
 * supplies the profile, and both results are moved into the bundle before it is registered and
 * then saved. Build keeps no state between calls.
 */
#include "internal/simulation/scene_build.h"

#include <utility>

#include "internal/simulation/errors.h"
#include "internal/simulation/file_store.h"
#include "internal/simulation/project_bundles.h"
#include "internal/simulation/scene_authoring.h"
#include "pkg/core/ids.h"

namespace talveron::simulation {

core::Result<SceneBuild> SceneBuildService::Build(const core::Context& ctx, const std::string& project_id,
                                                  const std::string& document_id, const std::string& profile_id) const {
  auto document = authoring_->Get(project_id, document_id);
  if (!document) return core::Fail(document.error());
  ValidationResult validation = authoring_->ValidateForBuild(*document);
  if (!validation.valid) return core::Fail(ErrConflict);
  auto project_profile = runtimes_->ValidateProjectDocumentProfile(project_id, *document);
  if (!project_profile) return core::Fail(project_profile.error());
  // An empty profile_id skips this comparison, and the build takes the project's own profile.
  if (!profile_id.empty() && profile_id != *project_profile) return core::Fail(ErrConflict);

  SceneBuild build;
  RuntimeBundle& bundle = build.runtime_bundle;
  bundle.runtime_bundle_id = core::NewID(kRuntimeBundleIDPrefix);
  bundle.document_id = document->id;
  bundle.scene_key = document->id;
  bundle.revision = document->revision;
  // Document version 4 gives scene_version 5; the document itself keeps its version here.
  bundle.scene_version = document->version + 1;
  bundle.runtime_profile_id = std::move(*project_profile);
  bundle.document = RuntimeSceneDocumentOf(*document);
  bundle.validation = std::move(validation);
  bundle.created_at = clock_.Now();

  auto result = runtimes_->RegisterProjectRuntimeBundle(ctx, project_id, bundle);
  if (!result) return core::Fail(result.error());
  build.runtime_result = std::move(*result);
  if (auto saved = store_->SaveRuntimeBundle(project_id, bundle); !saved) return core::Fail(saved.error());
  return build;
}

}  // namespace talveron::simulation
