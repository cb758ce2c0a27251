// Runtime bundles and the runtimes that load them: the check that a scene
// document fits a runtime profile, the registration of a bundle with a
// runtime and the check of the runtime's answer.
//
// The project operations use the project's runtime profile and
// installation; without project resources (no installation catalog or no
// preference resolver) they fall back to the registry-wide operations of
// the registry's only profile. No state file is written here; registering
// may start the project's runtime.
#pragma once

#include <string>

#include "internal/simulation/runtime_bundle.h"
#include "internal/simulation/scene_document.h"
#include "internal/simulation/wire.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::simulation {

class RuntimeRegistry;
class RuntimeSupervisor;
class ProjectRuntimeSelection;
class ProjectRuntimePreferences;
class RuntimeInstallationRuntimes;

// The scene kind of a document: its scene_kind, or "scene_document".
std::string DocumentSceneKind(const SceneDocument& document);

// The runtime's answer to a registration against the bundle, in order:
// refused (ErrConflict "Runtime 拒绝场景构建: <issues>"), another identity
// (ErrRuntimeUnavailable "RuntimeBundle 注册结果与请求身份不一致"), no
// runtime_scene_key ("RuntimeBundle 注册结果缺少 runtime_scene_key") or a
// descriptor of another scene ("RuntimeBundle 注册结果包含错误的场景描述").
core::Status ValidateRuntimeBundleResult(const RuntimeBundle& bundle, const RuntimeBundleResult& result);

struct ProjectRuntimeBundlesDeps {
  RuntimeRegistry* registry = nullptr;               // required
  RuntimeSupervisor* supervisor = nullptr;           // required
  ProjectRuntimeSelection* selection = nullptr;      // null or unconfigured: the registry-wide operations
  ProjectRuntimePreferences* preferences = nullptr;  // required with a configured selection
  RuntimeInstallationRuntimes* runtimes = nullptr;   // required with a configured selection
};

class ProjectRuntimeBundles {
 public:
  // Everything named must outlive this object.
  explicit ProjectRuntimeBundles(ProjectRuntimeBundlesDeps deps) : deps_(deps) {}

  // The profile id a document of the project is built for: the project's
  // profile, which must have editable_scene (ErrConflict "Runtime Profile
  // <id> 不支持可编辑场景") and list the document's scene kind (ErrConflict
  // "场景类型 <kind> 与 Project Runtime 不兼容").
  core::Result<std::string> ValidateProjectDocumentProfile(const std::string& project_id,
                                                           const SceneDocument& document);

  // Sends the bundle to the project's installation of the bundle's profile
  // (started first when it is not running) and checks the answer
  // (ValidateRuntimeBundleResult). A bundle of another profile than the
  // installation's is ErrConflict "RuntimeBundle profile <p> 与 Project
  // Runtime <q> 不一致".
  core::Result<RuntimeBundleResult> RegisterProjectRuntimeBundle(const core::Context& ctx,
                                                                 const std::string& project_id,
                                                                 const RuntimeBundle& bundle);

  // The registry-wide check of a document against a profile: editable_scene
  // (ErrConflict "Runtime profile <id> 不支持可编辑场景") and a compatible
  // scene kind (ErrConflict "场景类型 <kind> 与 Runtime profile <id> 不兼容").
  core::Status ValidateDocumentProfile(const std::string& profile_id, const SceneDocument& document);
  // The registry-wide registration with the runtime of the bundle's profile.
  core::Result<RuntimeBundleResult> RegisterRuntimeBundle(const core::Context& ctx, const RuntimeBundle& bundle);

 private:
  bool ProjectResources() const;

  ProjectRuntimeBundlesDeps deps_;
};

}  // namespace talveron::simulation
