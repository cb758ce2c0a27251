// The visual files of a project's scene assets, relayed from the runtime
// that serves the project. Nothing is stored or cached; a request may start
// the project's runtime.
#pragma once

#include <string>

#include "internal/simulation/visual_asset_client.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::simulation {

class ProjectRuntimeSelection;
class RuntimeInstallationRuntimes;
class RuntimeRegistry;

struct ProjectVisualAssetsDeps {
  ProjectRuntimeSelection* selection = nullptr;     // required
  RuntimeInstallationRuntimes* runtimes = nullptr;  // required
  RuntimeRegistry* registry = nullptr;              // required
  // The largest visual file taken from a runtime.
  size_t max_bytes = kMaxVisualAssetBytes;
};

class ProjectVisualAssets {
 public:
  // Everything named must outlive this object.
  explicit ProjectVisualAssets(ProjectVisualAssetsDeps deps) : deps_(deps) {}

  // Checks both tokens (ErrConflict "visual_id 或 version 非法", before any
  // runtime is touched), selects the project's installation, starts its
  // runtime when it is not running and fetches the file from it. A runtime
  // whose client offers no visual files is ErrNotFound "Runtime <id> 不提供
  // 浏览器视觉资源".
  core::Result<VisualAssetFile> ProjectVisualAsset(const core::Context& ctx, const std::string& project_id,
                                                   const std::string& visual_id, const std::string& version);

 private:
  ProjectVisualAssetsDeps deps_;
};

}  // namespace talveron::simulation
