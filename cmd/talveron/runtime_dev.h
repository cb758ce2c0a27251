// The development installation of a simulation runtime: straight from a
// source checkout of the MuJoCo plug-in project (runtime install
// --dev-source <folder> --profile <profile>) instead of a verified pack.
// uv synchronises the project's locked environment in place, the runtime is
// smoke-tested with a built-in request, an optional scene catalog folder is
// copied into the server's catalogs folder and a manifest marked
// development is written. Such an installation must not be used for
// release acceptance.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cmd/talveron/runtime_install.h"
#include "cmd/talveron/runtime_smoke.h"
#include "internal/simulation/installation.h"
#include "pkg/core/error.h"

namespace talveron::simulation {
class SceneCatalogService;
}  // namespace talveron::simulation

namespace talveron::cli {

// The profile of a development installation. Unknown ids get the common
// values with the loader "libero".
simulation::RuntimeProfile DevelopmentRuntimeProfile(std::string_view profile_id);

// The built-in smoke test of a profile: the scene key and the request body,
// {"headless":true,"layout":"<layout>","request_id":"talveron-runtime-install-smoke","seed":7}.
// Unknown ids get the native MuJoCo scene and layout.
struct DevelopmentSmokeRequest {
  std::string scene_key;
  std::string body;
};
DevelopmentSmokeRequest DevelopmentSmoke(std::string_view profile_id);

// What a copied catalog must offer beyond loading; its error refuses it.
using CatalogCheck = std::function<core::Status(const simulation::SceneCatalogService& catalog)>;

// Copies the catalog folder source to target as a whole. The copy is
// assembled and checked (it must load as a scene catalog and pass check) in
// a stage ".dev-scene-catalog-*" inside work_dir, and only then renamed into
// place; a target it replaces is set aside as work_dir/<name>.previous
// until the new one is in place. A refused copy leaves target as it was.
// Fails "开发场景目录已存在；请先使用同一 installation 修复流程" when target
// exists and replace is off, "开发场景目录不能包含符号链接: <path>" and
// "开发场景目录包含不支持的文件: <path>" (paths relative to source; allowed:
// .yaml .yml .json .svg .png .webp, in any letter case).
core::Status CopyDevelopmentCatalog(const std::string& source, const std::string& target, bool replace,
                                    const std::string& work_dir, const CatalogCheck& check = nullptr);

// Installs from options.dev_source into the layout's folders (which exist);
// prints the success line. timing drives the smoke test (tests).
core::Status InstallDevelopmentRuntime(const RuntimeInstallLayout& layout, const RuntimeInstallOptions& options,
                                       const SmokeTiming& timing = {});

}  // namespace talveron::cli
