// HTTPRuntimeClient: the one client of a simulation runtime's HTTP API.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/simulation/client.h"
#include "internal/simulation/visual_asset_client.h"

namespace talveron::simulation {

class HTTPRuntimeClient final : public RuntimeClient, public RuntimeViewerSceneClient, public RuntimeVisualAssetClient {
 public:
  // Largest bodies read: a JSON answer, an error text, viewer content.
  static constexpr size_t kMaxAnswerBytes = 8 * 1024 * 1024;
  static constexpr size_t kMaxErrorBytes = 1024 * 1024;
  static constexpr size_t kMaxViewerBytes = 64 * 1024 * 1024;

  // endpoint: the runtime's base URL; trailing "/" are removed. Each request
  // lasts at most timeout in total (less when the caller's context ends
  // sooner).
  explicit HTTPRuntimeClient(std::string endpoint,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
  ~HTTPRuntimeClient() override;

  const std::string& endpoint() const { return endpoint_; }

  core::Status Health(const core::Context& ctx) const override;
  core::Result<RobotCommandRecord> HoldRobot(const core::Context& ctx, const std::string& robot_id,
                                             int64_t scene_generation) const override;
  core::Result<std::vector<SceneDescriptor>> ListScenes(const core::Context& ctx) const override;
  core::Result<RuntimeBundleResult> RegisterRuntimeBundle(const core::Context& ctx,
                                                          const core::Json& bundle) const override;
  core::Result<RobotCommandRecord> RobotCommand(const core::Context& ctx, const std::string& robot_id,
                                                const std::string& command_id) const override;
  core::Result<std::vector<SensorDescriptor>> RobotSensors(const core::Context& ctx,
                                                           const std::string& robot_id) const override;
  core::Result<RobotStateSnapshot> RobotState(const core::Context& ctx, const std::string& robot_id) const override;
  core::Result<std::vector<robotruntime::VirtualRobotDescriptor>> Robots(const core::Context& ctx,
                                                                         const std::string& instance_id) const override;
  core::Result<RuntimeInfo> Runtime(const core::Context& ctx) const override;
  core::Result<std::vector<RuntimeProfile>> RuntimeProfiles(const core::Context& ctx) const override;
  core::Result<SceneInstance> Scene(const core::Context& ctx, const std::string& instance_id) const override;
  core::Result<SceneEvaluation> GetSceneEvaluation(const core::Context& ctx,
                                                   const std::string& instance_id) const override;
  core::Result<SceneInstance> SceneOperation(const core::Context& ctx, const std::string& instance_id,
                                             const std::string& operation, const core::Json* body) const override;
  core::Result<SceneSnapshot> GetSceneSnapshot(const core::Context& ctx, const std::string& instance_id) const override;
  std::string SensorFramesURL(const std::string& robot_id, const std::string& sensor_id) const override;
  core::Result<SceneInstance> StartScene(const core::Context& ctx, const std::string& scene_key,
                                         SceneStartRequest request) const override;
  core::Result<RobotCommandRecord> StopRobotCommand(const core::Context& ctx, const std::string& robot_id,
                                                    const std::string& command_id) const override;
  core::Result<RobotCommandRecord> SubmitRobotCommand(const core::Context& ctx, const std::string& robot_id,
                                                      const RobotDebugCommand& command) const override;

  std::string ScenePoseURL(const std::string& instance_id) const override;
  core::Result<ViewerScene> GetViewerScene(const core::Context& ctx, const std::string& instance_id) const override;
  core::Result<ViewerSceneContent> GetViewerSceneContent(const core::Context& ctx,
                                                         const std::string& instance_id) const override;

  // GET /api/v1/visual-assets/<visual id>/<version>.glb.
  core::Result<VisualAssetFile> VisualAsset(const core::Context& ctx, const std::string& visual_id,
                                            const std::string& version, size_t max_bytes) const override;

 private:
  struct Shared;
  struct Answer;

  // One request; body_json null for none. The answer carries the status
  // line, media type and body (read up to the limit the status calls for).
  core::Result<Answer> Send(const core::Context& ctx, const char* method, const std::string& path,
                            const std::string* body_json, size_t ok_limit, const char* build_error) const;
  // The JSON exchange: the first JSON value of a 2xx answer (null for 204).
  core::Result<core::Json> Exchange(const core::Context& ctx, const char* method, const std::string& path,
                                    const core::Json* body) const;
  // The first JSON value of a 2xx answer (null for 204), or the error the
  // answer's status calls for.
  core::Result<core::Json> JsonAnswer(const Answer& answer) const;
  template <typename T>
  core::Result<T> ExchangeRecord(const core::Context& ctx, const char* method, const std::string& path,
                                 const core::Json* body) const;
  template <typename T>
  core::Result<std::vector<T>> ExchangeList(const core::Context& ctx, const char* method,
                                            const std::string& path) const;
  std::string StreamURL(const std::string& path) const;

  std::string endpoint_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Shared> shared_;
};

// A caller's id as one URL path segment: letters, digits and - . _ ~ $ & +
// : = @ stay; every other byte becomes %XX (upper-case hex).
std::string EscapePathSegment(std::string_view segment);

}  // namespace talveron::simulation
