// The server link: the pilot's one WebSocket connection to talveron-server's
// /ws/pilot. It registers the pilot, sends a heartbeat every interval, reads
// the server's commands and answers each with an acknowledgement, and
// carries every event of the pilot to the server. A lost connection is
// dialled again after a fixed delay until the stop context ends.
//
// Threads: Run drives the connection as coroutines on its own I/O thread
// (the caller's). Commands run one at a time on the link's command thread,
// never on the I/O thread; the next command is read only after the previous
// one's acknowledgement went out. Heartbeats are built on a thread of their
// own, since they read the execution store. Every outgoing message goes
// through Write, which queues it on the current connection's single writer:
// one message at a time, each whole, each within 10 s (a write that takes
// longer closes the connection). Messages that arise while disconnected are
// not queued: Write fails "Pilot 尚未连接 Server".
//
// Lock order: mu_ is a leaf; no call out of the link (runtime, skill
// manager, artifact store, debug service, stores, the status function) is
// made while holding it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/pilot/actions/event_sink.h"
#include "internal/pilot/records/skill_execution.h"
#include "internal/pilot/runtime/skill_runtime.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"  // the configuration holds the pilot record
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/timeutil.h"
#include "pkg/log/log.h"

namespace boost::asio {
class io_context;  // NOLINT(readability-identifier-naming): Asio's own name
}

namespace talveron::pilot {
namespace abilitydebug {
class AbilityDebugService;
}
namespace artifacts {
class ArtifactStore;
class ArtifactService;
}  // namespace artifacts
namespace skills {
class InstalledSkillManager;
}
namespace store {
class SkillExecutionStore;
}
namespace runtime {
class RemoteAgentGateway;
}
}  // namespace talveron::pilot

namespace talveron::pilot::link {

inline constexpr std::string_view kErrNotConnected = "Pilot 尚未连接 Server";
// The defaults of a configuration's delays.
inline constexpr core::Duration kDefaultReconnectDelay = std::chrono::seconds(1);
inline constexpr core::Duration kDefaultHeartbeatInterval = std::chrono::seconds(2);
// The largest skill package a "skill.install" downloads.
inline constexpr std::uint64_t kMaxSkillPackageBytes = std::uint64_t{100} << 20;

// What ability discovery reports into every register and heartbeat.
struct AbilityStatusSnapshot {
  std::string status;
  int64_t revision = 0;
  core::Json abilities;  // list of ability view objects (null or [] for none)
};
using AbilityStatusFunc = std::function<AbilityStatusSnapshot()>;

struct RemoteClientConfig {
  std::string server_websocket_url;     // ws://host:port/ws/pilot
  std::string server_http_base_url;     // transfers; handed to the artifact store
  std::string access_token;             // sent as a bearer token, never logged
  core::Json pilot;                     // the fixed part of the RobotPilot record
  core::Duration reconnect_delay{};     // kDefaultReconnectDelay when zero or less
  core::Duration heartbeat_interval{};  // kDefaultHeartbeatInterval when zero or less
  AbilityStatusFunc ability_status;     // optional
};

// What the link needs of the skill runtime; SkillRuntimeAdapter gives the
// real one.
class SkillRuntimePort {
 public:
  virtual ~SkillRuntimePort() = default;
  virtual core::Result<records::SkillExecution> Start(const core::Context& ctx,
                                                      const runtime::SkillStartRequest& request) = 0;
  virtual core::Result<records::SkillExecution> Stop(const core::Context& ctx, std::string_view id,
                                                     std::string_view source, std::string_view reason,
                                                     std::string_view mode) = 0;
  virtual core::Result<core::Json> ValidateInput(const core::Context& ctx, const std::string& name,
                                                 const std::string& version, const core::Json& input) = 0;
  virtual void SetArtifactService(artifacts::ArtifactService* service) = 0;
};

class SkillRuntimeAdapter final : public SkillRuntimePort {
 public:
  explicit SkillRuntimeAdapter(runtime::SkillRuntime& runtime) : runtime_(runtime) {}
  core::Result<records::SkillExecution> Start(const core::Context& ctx,
                                              const runtime::SkillStartRequest& request) override;
  core::Result<records::SkillExecution> Stop(const core::Context& ctx, std::string_view id, std::string_view source,
                                             std::string_view reason, std::string_view mode) override;
  core::Result<core::Json> ValidateInput(const core::Context& ctx, const std::string& name, const std::string& version,
                                         const core::Json& input) override;
  void SetArtifactService(artifacts::ArtifactService* service) override;

 private:
  runtime::SkillRuntime& runtime_;
};

// The services the link carries commands to. runtime, executions and skills
// are required; the others may be absent. Everything outlives the client.
struct RemoteClientDeps {
  SkillRuntimePort& runtime;
  store::SkillExecutionStore& executions;
  skills::InstalledSkillManager* skills = nullptr;
  artifacts::ArtifactStore* artifacts = nullptr;
  runtime::RemoteAgentGateway* agent = nullptr;
  log::Logger logger;
  const core::Clock& clock;  // stamps what the link sends
};

class RemoteClient {
 public:
  // Applies the defaults; completes the artifact store (pilot instance id,
  // token, base URL, the "artifact.announce" sender) and makes it the
  // runtime's artifact service; gives the agent gateway the
  // "agent.requested" sender.
  RemoteClient(RemoteClientDeps deps, RemoteClientConfig config);
  ~RemoteClient();
  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

  // Attaches the debug service; its run changes go out as
  // "ability.debug.status" (write errors ignored).
  void SetAbilityDebugService(abilitydebug::AbilityDebugService* service) EXCLUDES(mu_);

  // The connection cycle; returns once stop has ended.
  void Run(const core::Context& stop) EXCLUDES(mu_);

  // Sends {"type":"event", event_type, payload}; the write error.
  core::Status SendEvent(std::string_view event_type, const core::Json& payload) EXCLUDES(mu_);

  // Encodes nothing: sends text as one text message on the current
  // connection; "Pilot 尚未连接 Server" while there is none.
  core::Status Write(std::string text) EXCLUDES(mu_);

  // The payload of a runtime event: a copy of fields with execution_id and
  // skill_status set and occurred_at added when absent.
  static core::Json RuntimeEventPayload(const records::SkillExecution& execution, const core::Json& fields,
                                        core::Time now);
  // The payload of a worker log line: a copy of fields with execution_id,
  // level and message set.
  static core::Json LogPayload(const records::SkillExecution& execution, std::string_view level,
                               std::string_view message, const core::Json& fields);

  const RemoteClientConfig& config() const { return config_; }

 private:
  struct Connection;
  struct Cycle;

  // Handles one command and writes its acknowledgement.
  void HandleIncoming(const core::Context& stop, const std::string& type, const std::string& command_id,
                      const core::Json* payload);
  core::Result<core::Json> HandleCommand(const core::Context& stop, const std::string& type, const core::Json& payload);
  core::Result<core::Json> ValidateSkillInput(const core::Context& stop, const core::Json& payload);
  core::Status StartExecution(const core::Context& stop, const core::Json& payload);
  core::Status InstallSkill(const core::Context& stop, const core::Json& payload);
  core::Status Reconcile();
  void ReportSkill(const std::string& name, const std::string& version, bool enabled, std::string_view status,
                   const std::string& error);

  core::Json PilotSnapshot() const;
  core::Json HeartbeatRecord() const;
  std::string RegisterText() const;

  // Queues text on conn and waits for its write.
  core::Status WriteTo(const std::shared_ptr<Connection>& conn, std::string text);

  RemoteClientDeps deps_;
  const RemoteClientConfig config_;
  // The connections' I/O; run by Run on its caller's thread.
  std::unique_ptr<boost::asio::io_context> ioc_;

  mutable core::Mutex mu_;
  std::shared_ptr<Connection> current_ GUARDED_BY(mu_);
  abilitydebug::AbilityDebugService* debug_ GUARDED_BY(mu_) = nullptr;
};

// The skill runtime's event sink on the link: every event and log line of
// an execution goes out as an "event" message; write errors are dropped.
class RemoteRuntimeEventSink final : public actions::RuntimeEventSink {
 public:
  RemoteRuntimeEventSink(RemoteClient& client, const core::Clock& clock) : client_(client), clock_(clock) {}
  void Log(const records::SkillExecution& execution, std::string_view level, std::string_view message,
           const core::Json& fields) override;
  void Report(const records::SkillExecution& execution, std::string_view event_type, const core::Json& fields) override;

 private:
  RemoteClient& client_;
  const core::Clock& clock_;
};

}  // namespace talveron::pilot::link
