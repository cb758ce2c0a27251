/*
 * Checks that scene documents suit a runtime profile, hands bundles to a runtime and vets its
 * answer before a caller sees it. The project operations branch first on ProjectResources: with a
 * configured selection they go by the project's profile and installation, otherwise by the
 * registry. Both registration paths keep one order: settle which runtime is meant, bring it up,
 * send the bundle as JSON, then pass the answer through ValidateRuntimeBundleResult. The first
 * failing step ends the call, so the steps after it do not run.
 */
#include "internal/simulation/project_bundles.h"

#include <algorithm>

#include "internal/simulation/errors.h"
#include "internal/simulation/project_preference.h"
#include "internal/simulation/project_runtime.h"
#include "internal/simulation/registry.h"
#include "internal/simulation/runtime_service.h"
#include "internal/simulation/supervisor.h"
#include "pkg/core/text.h"

namespace talveron::simulation {

std::string DocumentSceneKind(const SceneDocument& document) {
  return document.scene_kind.empty() ? "scene_document" : document.scene_kind;
}

core::Status ValidateRuntimeBundleResult(const RuntimeBundle& bundle, const RuntimeBundleResult& result) {
  // Refusal is tested before identity, so an answer that is both invalid and carries a foreign id
  // still reports the runtime's own issues as a conflict.
  if (!result.valid)
    return core::Fail(WrapSentinel(ErrConflict, "Runtime 拒绝场景构建: " + FormatIssues(result.issues)));
  // All three ids must echo the bundle; one left empty in the answer fails too, unless the
  // bundle's own is empty.
  if (result.runtime_bundle_id != bundle.runtime_bundle_id || result.scene_key != bundle.scene_key ||
      result.runtime_profile_id != bundle.runtime_profile_id) {
    return core::Fail(WrapSentinel(ErrRuntimeUnavailable, "RuntimeBundle 注册结果与请求身份不一致"));
  }
  // Blanks count as missing: a key of a space and a tab trims to nothing and fails.
  if (core::TrimUnicodeSpace(result.runtime_scene_key).empty()) {
    return core::Fail(WrapSentinel(ErrRuntimeUnavailable, "RuntimeBundle 注册结果缺少 runtime_scene_key"));
  }
  // The descriptor is optional: an absent one passes, and only a present one is compared.
  if (result.descriptor && result.descriptor->scene_key != bundle.scene_key) {
    return core::Fail(WrapSentinel(ErrRuntimeUnavailable, "RuntimeBundle 注册结果包含错误的场景描述"));
  }
  return core::Ok();
}

// The null test must come before Configured(). The preferences and runtimes pointers are
// dereferenced only after this has returned true, which is why they may be null without a
// configured selection.
bool ProjectRuntimeBundles::ProjectResources() const {
  return deps_.selection != nullptr && deps_.selection->Configured();
}

core::Result<std::string> ProjectRuntimeBundles::ValidateProjectDocumentProfile(const std::string& project_id,
                                                                                const SceneDocument& document) {
  if (!ProjectResources()) {
    auto profile_id = deps_.registry->DefaultProfileID();
    if (!profile_id) return core::Fail(profile_id.error());
    // The default profile goes through the registry checks as well, so its id is returned only for
    // a document it can take.
    if (auto fits = ValidateDocumentProfile(*profile_id, document); !fits) return core::Fail(fits.error());
    return std::move(*profile_id);
  }
  auto profile = deps_.preferences->ProjectRuntimeProfile(project_id);
  if (!profile) return core::Fail(profile.error());
  // Tested before the scene kind, so a profile failing on both counts is reported as not editable.
  if (!profile->capabilities.editable_scene) {
    return core::Fail(
        WrapSentinel(ErrConflict, "Runtime Profile " + profile->runtime_profile_id + " 不支持可编辑场景"));
  }
  const std::string kind = DocumentSceneKind(document);
  const auto& kinds = profile->scene_kinds;
  // An exact match against the profile's own list. A document with an empty scene_kind is looked
  // up as "scene_document", so a profile listing only "asset_scene" refuses it.
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
    return core::Fail(WrapSentinel(ErrConflict, "场景类型 " + kind + " 与 Project Runtime 不兼容"));
  }
  return std::move(profile->runtime_profile_id);
}

core::Result<RuntimeBundleResult> ProjectRuntimeBundles::RegisterProjectRuntimeBundle(const core::Context& ctx,
                                                                                      const std::string& project_id,
                                                                                      const RuntimeBundle& bundle) {
  if (!ProjectResources()) return RegisterRuntimeBundle(ctx, bundle);
  // The empty last argument names no installation and leaves that choice to the selection.
  auto installation = deps_.selection->Select(project_id, bundle.runtime_profile_id, "");
  if (!installation) return core::Fail(installation.error());
  if (auto available = ValidateInstallationAvailable(*installation); !available) {
    return core::Fail(available.error());
  }
  const std::string& installed_profile = installation->profile.runtime_profile_id;
  // Compared before the runtime is ensured, so a mismatching bundle starts nothing.
  if (bundle.runtime_profile_id != installed_profile) {
    return core::Fail(WrapSentinel(ErrConflict, "RuntimeBundle profile " + bundle.runtime_profile_id +
                                                    " 与 Project Runtime " + installed_profile + " 不一致"));
  }
  if (auto ensured = deps_.runtimes->EnsureRuntimeInstallation(ctx, installation->installation_id); !ensured) {
    return core::Fail(ensured.error());
  }
  // The lookup key here is the installation id, while ValidateDocumentProfile passes a profile id
  // to the same method.
  auto binding = deps_.registry->Binding(installation->installation_id);
  if (!binding) return core::Fail(binding.error());
  auto result = binding->client->RegisterRuntimeBundle(ctx, ToJson(bundle));
  if (!result) return core::Fail(result.error());
  // A reply that arrived is not yet a success: one that fails these checks is dropped and only the
  // error is returned.
  if (auto checked = ValidateRuntimeBundleResult(bundle, *result); !checked) return core::Fail(checked.error());
  return result;
}

core::Status ProjectRuntimeBundles::ValidateDocumentProfile(const std::string& profile_id,
                                                            const SceneDocument& document) {
  auto binding = deps_.registry->Binding(profile_id);
  if (!binding) return core::Fail(binding.error());
  if (!binding->profile.capabilities.editable_scene) {
    return core::Fail(WrapSentinel(ErrConflict, "Runtime profile " + profile_id + " 不支持可编辑场景"));
  }
  const std::string kind = DocumentSceneKind(document);
  if (!deps_.registry->Compatible(profile_id, kind)) {
    return core::Fail(WrapSentinel(ErrConflict, "场景类型 " + kind + " 与 Runtime profile " + profile_id + " 不兼容"));
  }
  return core::Ok();
}

core::Result<RuntimeBundleResult> ProjectRuntimeBundles::RegisterRuntimeBundle(const core::Context& ctx,
                                                                               const RuntimeBundle& bundle) {
  const std::string& profile_id = bundle.runtime_profile_id;
  auto binding = deps_.registry->Binding(profile_id);
  if (!binding) return core::Fail(binding.error());
  // Both conditions share one message, so the error does not tell which of them failed. They are
  // tested before Ensure, so an unsuitable bundle starts no runtime.
  if (!binding->profile.capabilities.editable_scene ||
      !deps_.registry->Compatible(profile_id, bundle.document.scene_kind)) {
    return core::Fail(WrapSentinel(ErrConflict, "RuntimeBundle 场景类型与 profile 不兼容"));
  }
  // The binding's key: the supervisor knows runtimes by installation.
  if (auto ensured = deps_.supervisor->Ensure(ctx, binding->installation_id); !ensured) {
    return core::Fail(ensured.error());
  }
  auto result = binding->client->RegisterRuntimeBundle(ctx, ToJson(bundle));
  if (!result) return core::Fail(result.error());
  if (auto checked = ValidateRuntimeBundleResult(bundle, *result); !checked) return core::Fail(checked.error());
  return result;
}

}  // namespace talveron::simulation
