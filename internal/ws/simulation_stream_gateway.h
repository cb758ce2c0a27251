// /ws/simulation-stream: a live stream of the simulation runtime that
// serves one of the user's projects, relayed message by message: the pose
// stream of the project's scene instance (kind "pose", instance_id) or the
// frames of one sensor of a robot in it (kind "sensor", instance_id,
// robot_id, sensor_id).
//
// Before the upgrade the gateway checks the token (401 AUTH_INVALID
// "登录状态无效"), the project (project_id; 404 PROJECT_NOT_FOUND "Project
// 不存在") and the stream (400 SIMULATION_STREAM_INVALID "仿真流参数无效"),
// then opens its own WebSocket connection to the runtime's stream within
// 10 s (502 SIMULATION_STREAM_OFFLINE "仿真画面不可用"). From then on every
// message of the runtime reaches the client unchanged, text as text and
// binary as binary, each write within 5 s; the client's messages are read
// and thrown away. Either side ending ends both: a client that leaves
// closes the upstream at once, and an upstream that ends is logged at debug
// level ("仿真上游流已结束"). Each viewer has an upstream connection of its
// own; messages are at most 16 MiB from the runtime and 1 MiB from the
// client.
//
// Relays are tracked: CloseAll ends every one (both sides closed with
// 1001) and refuses new ones, so that the server's shutdown closes them
// before it stops the simulation runtimes.
//
// Each relay is two coroutines on the client connection's strand, which
// the upstream connection shares: the relay itself, the only writer to the
// client, and the reader of the client.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "internal/ws/timers.h"
#include "internal/ws/upgrade_gateway.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/timeutil.h"
#include "pkg/log/log.h"

namespace talveron::ws {

// Per message from the runtime and from the client.
inline constexpr size_t kSimulationUpstreamReadLimit = 16 * 1024 * 1024;
inline constexpr size_t kSimulationClientReadLimit = 1024 * 1024;
// The upstream connection's opening handshake, and each write to the
// client (also each closing handshake).
inline constexpr core::Duration kSimulationDialLimit = std::chrono::seconds(10);
inline constexpr core::Duration kSimulationWriteLimit = std::chrono::seconds(5);

// Whether a user may watch a project: no error for the user's own project
// that is not archived.
class SimulationStreamAccess {
 public:
  virtual ~SimulationStreamAccess() = default;
  virtual core::Status ProjectOwnedByUser(const std::string& user_id, const std::string& project_id) = 0;
};

// The runtime's stream addresses of a project's active scene instance: the
// simulation service. Either fails when the instance is not the project's
// active one, the runtime offers no such stream, or the robot or sensor is
// unknown. May call the runtime.
class SimulationStreamSources {
 public:
  virtual ~SimulationStreamSources() = default;
  virtual core::Result<std::string> ScenePoseURL(const std::string& project_id, const std::string& instance_id) = 0;
  virtual core::Result<std::string> SensorFramesURL(const std::string& project_id, const std::string& instance_id,
                                                    const std::string& robot_id, const std::string& sensor_id) = 0;
};

struct SimulationRelay;

class SimulationStreamGateway final : public UpgradeGateway {
 public:
  struct Options {
    Timers* timers = nullptr;               // SteadyTimers() when null
    boost::asio::any_io_executor blocking;  // worker pool for the checks; inline when empty
  };

  // access and sources must outlive the gateway.
  SimulationStreamGateway(TokenVerifier verify, SimulationStreamAccess& access, SimulationStreamSources& sources,
                          log::Logger logger, Options options);
  ~SimulationStreamGateway() override;

  // The token, the project and the stream (sourceURL), then the WebSocket
  // layer's own checks (400, 403 for another origin).
  std::expected<Admission, HttpRefusal> Admit(const UpgradeRequest& request) override;
  // The runtime's stream address of a request target's query: kind "pose"
  // or "sensor" (anything else: "未知仿真流类型"), an error of the sources,
  // or the address.
  core::Result<std::string> SourceURL(const std::string& project_id, std::string_view target);
  // Opens the upstream connection; refused when the runtime's stream cannot
  // be reached in time or the gateway is closing.
  boost::asio::awaitable<std::optional<HttpRefusal>> Prepare(Admission& admission,
                                                             boost::asio::any_io_executor executor) override;
  boost::asio::awaitable<void> Release(Admission& admission) override;
  boost::asio::awaitable<void> Serve(WebSocket ws, Admission admission, std::string remote) override;

  // Ends every relay (both sides closed with 1001) and refuses new ones.
  void CloseAll() EXCLUDES(mu_);
  // Waits until no relay is left; false when some are still there at
  // deadline.
  bool WaitEmpty(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);
  // Relays under way, for tests.
  size_t Relays() const EXCLUDES(mu_);

 private:
  // Registers a relay; false once CloseAll has run.
  bool Track(const std::shared_ptr<SimulationRelay>& relay) EXCLUDES(mu_);
  void Untrack(const std::shared_ptr<SimulationRelay>& relay) EXCLUDES(mu_);
  bool Closing() const EXCLUDES(mu_);
  static boost::asio::awaitable<void> Relay(SimulationStreamGateway* gateway, std::shared_ptr<SimulationRelay> relay,
                                            WebSocket ws, std::string remote);

  TokenVerifier verify_;
  SimulationStreamAccess& access_;
  SimulationStreamSources& sources_;
  const log::Logger logger_;
  Options options_;

  mutable core::Mutex mu_;
  core::CondVar emptied_;
  std::set<std::shared_ptr<SimulationRelay>> relays_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
};

}  // namespace talveron::ws
