// The interfaces through which the server talks to a simulation runtime.
#pragma once

#include <string>
#include <vector>

#include "internal/robotruntime/records/virtual_robot.h"
#include "internal/simulation/installation.h"
#include "internal/simulation/wire.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::simulation {

// The JSON API of one runtime. A binding holds its client through this
// interface; errors wrap ErrConflict, ErrNotFound or ErrRuntimeUnavailable
// where the runtime's answer calls for them.
class RuntimeClient {
 public:
  virtual ~RuntimeClient() = default;

  virtual core::Status Health(const core::Context& ctx) const = 0;
  virtual core::Result<RobotCommandRecord> HoldRobot(const core::Context& ctx, const std::string& robot_id,
                                                     int64_t scene_generation) const = 0;
  virtual core::Result<std::vector<SceneDescriptor>> ListScenes(const core::Context& ctx) const = 0;
  // bundle: the runtime bundle's JSON form.
  virtual core::Result<RuntimeBundleResult> RegisterRuntimeBundle(const core::Context& ctx,
                                                                  const core::Json& bundle) const = 0;
  virtual core::Result<RobotCommandRecord> RobotCommand(const core::Context& ctx, const std::string& robot_id,
                                                        const std::string& command_id) const = 0;
  virtual core::Result<std::vector<SensorDescriptor>> RobotSensors(const core::Context& ctx,
                                                                   const std::string& robot_id) const = 0;
  virtual core::Result<RobotStateSnapshot> RobotState(const core::Context& ctx, const std::string& robot_id) const = 0;
  virtual core::Result<std::vector<robotruntime::VirtualRobotDescriptor>> Robots(
      const core::Context& ctx, const std::string& instance_id) const = 0;
  virtual core::Result<RuntimeInfo> Runtime(const core::Context& ctx) const = 0;
  virtual core::Result<std::vector<RuntimeProfile>> RuntimeProfiles(const core::Context& ctx) const = 0;
  virtual core::Result<SceneInstance> Scene(const core::Context& ctx, const std::string& instance_id) const = 0;
  virtual core::Result<SceneEvaluation> GetSceneEvaluation(const core::Context& ctx,
                                                           const std::string& instance_id) const = 0;
  // operation: "pause", "resume", "step", "reset" or "stop"; body may be
  // null for none.
  virtual core::Result<SceneInstance> SceneOperation(const core::Context& ctx, const std::string& instance_id,
                                                     const std::string& operation, const core::Json* body) const = 0;
  virtual core::Result<SceneSnapshot> GetSceneSnapshot(const core::Context& ctx,
                                                       const std::string& instance_id) const = 0;
  // The WebSocket address of a sensor's frame stream ("" when the endpoint
  // is not a URL); nothing is connected.
  virtual std::string SensorFramesURL(const std::string& robot_id, const std::string& sensor_id) const = 0;
  virtual core::Result<SceneInstance> StartScene(const core::Context& ctx, const std::string& scene_key,
                                                 SceneStartRequest request) const = 0;
  virtual core::Result<RobotCommandRecord> StopRobotCommand(const core::Context& ctx, const std::string& robot_id,
                                                            const std::string& command_id) const = 0;
  virtual core::Result<RobotCommandRecord> SubmitRobotCommand(const core::Context& ctx, const std::string& robot_id,
                                                              const RobotDebugCommand& command) const = 0;
};

// Viewer content of a scene: a restricted binary glTF file.
struct ViewerSceneContent {
  std::string bytes;
  std::string media_type;  // "model/gltf-binary"
};

// The viewer part of a runtime's API; callers find it on a binding's client
// with dynamic_cast.
class RuntimeViewerSceneClient {
 public:
  virtual ~RuntimeViewerSceneClient() = default;
  virtual std::string ScenePoseURL(const std::string& instance_id) const = 0;
  virtual core::Result<ViewerScene> GetViewerScene(const core::Context& ctx, const std::string& instance_id) const = 0;
  virtual core::Result<ViewerSceneContent> GetViewerSceneContent(const core::Context& ctx,
                                                                 const std::string& instance_id) const = 0;
};

}  // namespace talveron::simulation
