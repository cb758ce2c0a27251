/*
 * Fetches one visual file from the runtime that serves a project. Each step needs the one before
 * it: the tokens are checked first, then the installation is selected, its runtime ensured, its
 * binding looked up and the file requested. The first failure is returned unchanged and ends the
 * request.
 */
#include "internal/simulation/project_visual_assets.h"

#include "internal/simulation/errors.h"
#include "internal/simulation/project_runtime.h"
#include "internal/simulation/registry.h"
#include "internal/simulation/runtime_service.h"
#include "pkg/core/text.h"

namespace talveron::simulation {

core::Result<VisualAssetFile> ProjectVisualAssets::ProjectVisualAsset(const core::Context& ctx,
                                                                      const std::string& project_id,
                                                                      const std::string& visual_id,
                                                                      const std::string& version) {
  if (auto tokens = CheckVisualTokens(visual_id, version); !tokens) return core::Fail(tokens.error());
  auto installation = deps_.selection->Select(project_id, "", "");
  if (!installation) return core::Fail(installation.error());
  auto ensured = deps_.runtimes->EnsureRuntimeInstallation(ctx, installation->installation_id);
  if (!ensured) return core::Fail(ensured.error());
  auto binding = deps_.registry->Binding(installation->installation_id);
  if (!binding) return core::Fail(binding.error());
  // Visual files are an optional interface of a runtime client, so the cast tells whether this one
  // has it. The pointer is borrowed from binding, which must live until the call below returns.
  const auto* visuals = dynamic_cast<const RuntimeVisualAssetClient*>(binding->client.get());
  if (visuals == nullptr) {
    return core::Fail(WrapSentinel(ErrNotFound, "Runtime " + installation->installation_id + " 不提供浏览器视觉资源"));
  }
  return visuals->VisualAsset(ctx, std::string(core::TrimUnicodeSpace(visual_id)),
                              std::string(core::TrimUnicodeSpace(version)), deps_.max_bytes);
}

}  // namespace talveron::simulation
