// The server's half of the 3D viewer relay: a browser cannot reach a
// runtime's own addresses, so the viewer scene of a project's active
// instance is handed out with its content and pose stream addresses
// replaced by the server's routes, the GLB content is fetched through the
// runtime client, and the stream relay learns where the runtime's pose
// stream is.
//
// The state file is read whole, without the state lock; nothing is changed
// and nothing is retried.
#pragma once

#include <string>

#include "internal/simulation/binding.h"
#include "internal/simulation/client.h"
#include "internal/simulation/file_store.h"
#include "internal/simulation/wire.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::simulation {

class ProjectRuntimeLifecycle;
class RuntimeRegistry;

// "/api/v1/projects/<project>/simulation/instances/<instance>/viewer-scene/content",
// both ids escaped as path segments.
std::string ViewerSceneContentRoute(const std::string& project_id, const std::string& instance_id);
// "/ws/simulation-stream?kind=pose&project_id=<project>&instance_id=<instance>",
// both ids escaped as query components (a space as "+").
std::string ScenePoseStreamRoute(const std::string& project_id, const std::string& instance_id);

struct ViewerSceneRelayDeps {
  RuntimeRegistry* registry = nullptr;           // required
  RuntimeStateStore* states = nullptr;           // required
  ProjectRuntimeLifecycle* lifecycle = nullptr;  // required: the runtime identity of a state without installation
};

class ViewerSceneRelay {
 public:
  // Everything named must outlive this object.
  explicit ViewerSceneRelay(ViewerSceneRelayDeps deps) : deps_(deps) {}

  // Each operation needs instance_id to be the project's active instance
  // (ErrNotFound otherwise) and a runtime client with viewer support
  // (ErrNotFound "当前 Runtime 不提供 GLB Physics Viewer", or "… Scene Pose
  // Stream" for the pose stream, before any runtime call).

  // The runtime's description of the instance with content_url and
  // pose_stream_url replaced by the server's routes; ErrConflict "Viewer
  // Scene generation 已失效" unless its generation is the recorded last
  // instance's.
  core::Result<ViewerScene> GetViewerScene(const core::Context& ctx, const std::string& project_id,
                                           const std::string& instance_id);
  // The GLB content as the runtime client returns it.
  core::Result<ViewerSceneContent> GetViewerSceneContent(const core::Context& ctx, const std::string& project_id,
                                                         const std::string& instance_id);
  // The runtime's WebSocket address of the instance's pose stream.
  core::Result<std::string> ScenePoseURL(const std::string& project_id, const std::string& instance_id);

 private:
  struct ActiveViewer {
    ProjectRuntimeState state;
    RuntimeBinding binding;
    const RuntimeViewerSceneClient* viewer = nullptr;
  };
  core::Result<ActiveViewer> Active(const std::string& project_id, const std::string& instance_id,
                                    const char* unsupported) const;

  ViewerSceneRelayDeps deps_;
};

}  // namespace talveron::simulation
