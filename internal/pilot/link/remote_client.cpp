/*
 * Keeps a WebSocket session with the server going while Run is active: dial, register, serve
 * commands, and redial after a delay once the session ends. The thread that calls Run is the I/O
 * thread and owns the socket and the queue of outgoing texts. Other threads hand text over through
 * Connection::Post and block until it is written or refused. Commands run one at a time on a
 * worker thread and heartbeats on another, because both wait for the I/O thread. RunConnection
 * publishes a connection in current_ only after the register message went out, and its Leave guard
 * withdraws it.
 */
#include "internal/pilot/link/remote_client.h"

#include <stdlib.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "internal/pilot/abilitydebug/debug_service.h"
#include "internal/pilot/artifacts/store.h"
#include "internal/pilot/records/ability_debug.h"
#include "internal/pilot/records/agent_request.h"
#include "internal/pilot/runtime/agent_gateway.h"
#include "internal/pilot/skills/installed.h"
#include "internal/pilot/store/interfaces.h"
#include "pkg/core/files.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/httpstream/request.h"
#include "pkg/pilotproto/pilotproto.h"

namespace talveron::pilot::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// With as_tuple a failed operation returns its error code as the first element instead of
// throwing, so the code after each co_await has to look at that element itself.
constexpr auto kAwait = asio::as_tuple(use_awaitable);
// How long a close handshake may take before the socket is simply closed.
constexpr core::Duration kCloseLimit = 2s;
// How long connecting and the upgrade may take.
constexpr core::Duration kDialLimit = 10s;

// The text at key, or "" when missing or of another kind.
std::string Text(const core::Json& payload, std::string_view key) {
  if (!payload.is_object()) return "";
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The pointer leads into payload and is valid only as long as payload is. A key that is present
// with a null value gives a pointer to that null, not nullptr, which is why callers that accept
// null test for both.
const core::Json* Member(const core::Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

std::string DescribeClose(const websocket::stream<beast::tcp_stream>& ws) {
  const auto& reason = ws.reason();
  if (reason.code == websocket::close_code::none) return "Server 关闭了连接";
  std::string text = fmt::format("Server 关闭了连接: {}", static_cast<int>(reason.code));
  if (!reason.reason.empty()) text += " " + std::string(reason.reason.c_str());
  return text;
}

// The fixed order of the RobotPilot record's keys, and which are left out
// when empty.
struct PilotKey {
  std::string_view key;
  bool omit_empty;
};
// The table also decides what the record may contain: OrderedPilot walks it and nothing else, so a
// key of the configured pilot that has no row here never reaches the server.
constexpr PilotKey kPilotKeys[] = {
    {"pilot_instance_id", false},
    {"robot_id", false},
    {"display_name", true},
    {"robot_model", false},
    {"backend", false},
    {"pilot_version", false},
    {"status", false},
    {"robot_status", false},
    {"ability_framework_status", false},
    {"skill_catalog_revision", false},
    {"ability_catalog_revision", false},
    {"current_execution_id", true},
    {"abilities", true},
    {"sensors", true},
    {"configuration", true},
    {"desired_skills", true},
    {"runtime_instance", true},
    {"revision", false},
    {"last_seen_at", false},
};

// Numbers and booleans never count as empty, so a 0 or false under an omit_empty key would still
// be written.
bool EmptyValue(const core::Json& value) {
  if (value.is_null()) return true;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

// base with overrides applied, in the record's key order; keys of neither
// get their zero value.
core::Json OrderedPilot(const core::Json& base, const core::Json& overrides) {
  core::Json out = core::Json::object();
  for (const auto& [key, omit_empty] : kPilotKeys) {
    const std::string k(key);
    core::Json value;
    // An override wins by being present, whatever its value: an empty text in overrides hides a
    // filled one in base.
    if (overrides.contains(k)) {
      value = overrides[k];
    } else if (base.is_object() && base.contains(k)) {
      value = base[k];
    }
    // Leaving out comes before the zero values below. A missing "sensors" is null and is skipped
    // here, while a missing "robot_id" is null too but stays in the record as "". The other way
    // round, absent optional keys would all appear as "".
    if (omit_empty && EmptyValue(value)) continue;
    if (value.is_null()) {
      if (k == "skill_catalog_revision" || k == "ability_catalog_revision" || k == "revision") {
        value = 0;
      } else if (k == "last_seen_at") {
        value = core::Time().FormatRFC3339Nano();
      } else {
        value = "";
      }
    }
    out[k] = std::move(value);
  }
  return out;
}

// One task at a time, in order, on a thread of its own.
class SerialWorker {
 public:
  // The thread starts inside the constructor and uses the other members at once. That works
  // because thread_ is declared last and so is initialized after the mutex, the condition
  // variable, the queue and the flag; keep it last.
  SerialWorker() : thread_([this] { Loop(); }) {}
  // Waits for the jobs already posted as well as the running one: Loop leaves only when the queue
  // is empty. A job that never returned would block this destructor, and with it the end of Run.
  ~SerialWorker() {
    {
      core::MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.NotifyAll();
    thread_.join();
  }
  void Post(std::function<void()> job) {
    {
      core::MutexLock lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.NotifyAll();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        core::MutexLock lock(mu_);
        cv_.Wait(lock, [this]() REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
        // Reached with an empty queue only when stopping_ is set, since the wait ends for one of
        // the two reasons. With jobs left, a stop is not acted on until they have run.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs without the lock, so that Post does not have to wait for a long job.
      job();
    }
  }
  core::Mutex mu_;
  core::CondVar cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

// ---------------------------------------------------------------------------
// One connection. Its queue and writer live on the I/O thread; other
// threads reach it only through Post, which refuses once the connection
// has ended (so nothing is posted after the I/O thread let it go).

struct RemoteClient::Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(asio::io_context& ioc) : ws(ioc), wake(ioc) {}

  using Done = std::function<void(core::Status)>;

  // Any thread: hands text to the writer; false once the connection ended.
  bool Post(std::string text, Done done) {
    // The lock covers the test and the post together. Otherwise EndPosts could come between them,
    // and text would be posted to a connection the I/O thread had already finished with. After a
    // true return, done is called exactly once, by Enqueue, Writer or FailQueued; after false it
    // is not called at all.
    core::MutexLock lock(post_mu);
    if (ended) return false;
    asio::post(ws.get_executor(),
               [self = shared_from_this(), text = std::move(text), done = std::move(done)]() mutable {
                 self->Enqueue(std::move(text), std::move(done));
               });
    return true;
  }
  // Any thread: no further posts.
  void EndPosts() {
    core::MutexLock lock(post_mu);
    ended = true;
  }

  // I/O thread.
  void Enqueue(std::string text, Done done) {
    // Covers a text that was posted before EndPosts but arrives after the writer stopped. Nobody
    // would take it from the queue any more, and the thread waiting in WriteTo would hang.
    if (closed) {
      done(core::Fail(std::string(kErrNotConnected)));
      return;
    }
    queue.emplace_back(std::move(text), std::move(done));
    // The cancel wakes a writer that is waiting. If the writer is busy sending, there is no wait
    // to cancel, and it finds the new entry when it looks at the queue before its next wait.
    wake.cancel();
  }
  // I/O thread: stops the writer and fails what waits.
  void Shut() {
    closed = true;
    wake.cancel();
  }
  void FailQueued() {
    while (!queue.empty()) {
      auto done = std::move(queue.front().second);
      queue.pop_front();
      done(core::Fail(std::string(kErrNotConnected)));
    }
  }
  // May run several times for one connection (write limit, failed write, stop, Leave); the error
  // code is dropped, so a repeated close has no effect. Pending operations on the socket end with
  // an error, which is how the coroutines are made to return.
  void CloseSocket() {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  // I/O thread: one text message within the write limit; a write that
  // outlasts it closes the socket.
  asio::awaitable<core::Status> WriteNow(const std::string& text) {
    // A WebSocket stream allows one write at a time. RunConnection awaits this for the register
    // message before Writer starts, and Writer awaits it for each later text, so two writes never
    // overlap.
    asio::steady_timer limit(ws.get_executor());
    limit.expires_after(pilotproto::kWriteLimit);
    // The timer's handler can run after this coroutine has returned, so it holds the connection
    // itself.
    auto self = shared_from_this();
    limit.async_wait([self](beast::error_code ec) {
      if (!ec) self->CloseSocket();
    });
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kAwait);
    (void)n;  // a whole message or an error
    limit.cancel();
    if (ec) co_return core::Fail(fmt::format("发送 Pilot 消息失败: {}", ec.message()));
    co_return core::Ok();
  }

  asio::awaitable<void> Writer() {
    for (;;) {
      // A loop rather than a single wait: the timer is only a signal, and what counts after waking
      // is the state of queue and closed.
      while (queue.empty() && !closed) {
        wake.expires_at(asio::steady_timer::time_point::max());
        (void)co_await wake.async_wait(kAwait);  // woken by Enqueue or Shut
      }
      // Tested before the next text is taken, so after Shut the message being sent is completed,
      // but the queued ones are failed by FailQueued instead of being sent.
      if (closed) break;
      // Taken out of the queue before the write, so that FailQueued cannot answer the same text a
      // second time.
      auto [text, done] = std::move(queue.front());
      queue.pop_front();
      auto written = co_await WriteNow(text);
      const bool failed = !written.has_value();
      done(std::move(written));
      if (failed) {
        closed = true;
        CloseSocket();  // the read loop ends with it
        break;
      }
    }
    FailQueued();
  }

  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer wake;
  std::deque<std::pair<std::string, Done>> queue;
  // Belongs to the I/O thread and stops the writer; ended below is the flag other threads see,
  // under post_mu. Once closed is set, texts that still arrive are refused in Enqueue; once ended
  // is set, they are refused in Post.
  bool closed = false;

  core::Mutex post_mu;
  bool ended = false;  // GUARDED_BY(post_mu)
};

// What one Run shares between its coroutines and threads.
struct RemoteClient::Cycle {
  Cycle(RemoteClient& c, const core::Context& s) : client(c), stop(s), reconnect(*c.ioc_) {}

  RemoteClient& client;
  const core::Context& stop;
  asio::steady_timer reconnect;
  bool stopping = false;               // I/O thread
  std::shared_ptr<Connection> active;  // I/O thread: the connection being dialled or up
  // One worker for the whole Run, not one per connection, so jobs of an old connection finish
  // before those of the next one start.
  SerialWorker commands;

  // The heartbeat task.
  core::Mutex hb_mu;
  core::CondVar hb_cv;
  std::shared_ptr<Connection> hb_conn;  // GUARDED_BY(hb_mu): the registered connection
  std::chrono::steady_clock::time_point hb_next;
  bool hb_stopping = false;
  std::thread hb_thread;

  // One connection; why it ended.
  asio::awaitable<std::string> RunConnection();
  // Reads commands until the connection ends; why it ended.
  asio::awaitable<std::string> ReadLoop(std::shared_ptr<Connection> conn);

  void StartHeartbeats() {
    hb_thread = std::thread([this] { HeartbeatLoop(); });
  }
  void StopHeartbeats() {
    {
      core::MutexLock lock(hb_mu);
      hb_stopping = true;
    }
    hb_cv.NotifyAll();
    if (hb_thread.joinable()) hb_thread.join();
  }
  void SetHeartbeatConnection(std::shared_ptr<Connection> conn) {
    {
      core::MutexLock lock(hb_mu);
      hb_conn = std::move(conn);
      // The first heartbeat comes one interval after registration, because the register message
      // has just carried the pilot's record.
      hb_next = std::chrono::steady_clock::now() + client.config_.heartbeat_interval;
    }
    hb_cv.NotifyAll();
  }
  void HeartbeatLoop() {
    core::MutexLock lock(hb_mu);
    for (;;) {
      if (hb_stopping) return;
      if (!hb_conn) {
        // No deadline while disconnected; SetHeartbeatConnection or StopHeartbeats wakes the
        // thread.
        hb_cv.Wait(lock);
        continue;
      }
      if (std::chrono::steady_clock::now() < hb_next) {
        hb_cv.WaitUntil(lock, hb_next);
        continue;
      }
      auto conn = hb_conn;
      // Beats keep a fixed rhythm, and missed ones are not made up. With a 10 s interval and a
      // beat due at 100, the next is due at 110; if the thread only gets here at 125, 110 is
      // already past and the next is set to 135.
      hb_next += client.config_.heartbeat_interval;
      const auto now = std::chrono::steady_clock::now();
      if (hb_next <= now) hb_next = now + client.config_.heartbeat_interval;
      // Must be released for the write: WriteTo blocks until the I/O thread has dealt with the
      // text, and that thread takes hb_mu in SetHeartbeatConnection. Holding it here could leave
      // each waiting for the other. The local conn keeps the connection alive meanwhile, and an
      // ended one simply refuses the text.
      lock.Unlock();
      (void)client.WriteTo(conn,
                           pilotproto::HeartbeatMessage(client.HeartbeatRecord()));  // a lost heartbeat is not retried
      lock.Lock();
    }
  }
};

// ---------------------------------------------------------------------------
// The skill runtime adapter.

core::Result<records::SkillExecution> SkillRuntimeAdapter::Start(const core::Context& ctx,
                                                                 const runtime::SkillStartRequest& request) {
  return runtime_.Start(ctx, request);
}
core::Result<records::SkillExecution> SkillRuntimeAdapter::Stop(const core::Context& ctx, std::string_view id,
                                                                std::string_view source, std::string_view reason,
                                                                std::string_view mode) {
  return runtime_.Stop(ctx, id, source, reason, mode);
}
core::Result<core::Json> SkillRuntimeAdapter::ValidateInput(const core::Context& ctx, const std::string& name,
                                                            const std::string& version, const core::Json& input) {
  return runtime_.ValidateInput(ctx, name, version, input);
}
void SkillRuntimeAdapter::SetArtifactService(artifacts::ArtifactService* service) {
  runtime_.SetArtifactService(service);
}

// ---------------------------------------------------------------------------
// The client.

namespace {
// Zero and negative durations both take the default; a zero reconnect delay would make Run redial
// without a pause. A pilot value that is not an object becomes {}, so the record is then built
// from zero values.
RemoteClientConfig WithDefaults(RemoteClientConfig config) {
  if (config.reconnect_delay <= core::Duration::zero()) config.reconnect_delay = kDefaultReconnectDelay;
  if (config.heartbeat_interval <= core::Duration::zero()) config.heartbeat_interval = kDefaultHeartbeatInterval;
  if (!config.pilot.is_object()) config.pilot = core::Json::object();
  return config;
}
}  // namespace

// The announcer and the reporter capture this, so the client must outlive their use by the
// artifact service and the agent gateway. Both callbacks go through SendEvent: they block until
// the text is written and return a failure while there is no registered connection.
RemoteClient::RemoteClient(RemoteClientDeps deps, RemoteClientConfig config)
    : deps_(std::move(deps)), config_(WithDefaults(std::move(config))), ioc_(std::make_unique<asio::io_context>()) {
  if (deps_.artifacts != nullptr) {
    deps_.artifacts->Configure(Text(config_.pilot, "pilot_instance_id"), config_.access_token,
                               config_.server_http_base_url);
    deps_.artifacts->SetAnnouncer(
        [this](const records::SkillExecution& execution, const artifacts::LocalArtifact& artifact) {
          core::Json payload = core::Json::object();
          payload["execution_id"] = execution.id;
          payload["local_artifact_id"] = artifact.local_artifact_id;
          payload["media_type"] = artifact.media_type;
          payload["summary"] = artifact.summary;
          payload["size_bytes"] = artifact.size_bytes;
          return SendEvent(pilotproto::kEventArtifactAnnounce, payload);
        });
    deps_.runtime.SetArtifactService(deps_.artifacts);
  }
  if (deps_.agent != nullptr) {
    deps_.agent->SetReporter([this](const records::AgentRequest& request) {
      core::Json payload = core::Json::object();
      payload["execution_id"] = request.execution_id;
      payload["skill_name"] = request.skill_name;
      payload["stage"] = request.stage;
      payload["decision_key"] = request.decision_key;
      payload["decision_revision"] = request.decision_revision;
      payload["reason"] = request.reason;
      payload["context"] = request.context;
      payload["response_model"] = request.response_model;
      payload["response_schema"] = request.response_schema;
      payload["status"] = "waiting_agent";
      return SendEvent(pilotproto::kEventAgentRequested, payload);
    });
  }
}

// Defined here because the unique_ptr holding the io_context needs the complete type to delete it.
RemoteClient::~RemoteClient() = default;

// A service set while a connection is up handles the debug commands from then on, but is asked for
// its current run only at the next registration, where RunConnection reads debug_.
void RemoteClient::SetAbilityDebugService(abilitydebug::AbilityDebugService* service) {
  {
    core::MutexLock lock(mu_);
    debug_ = service;
  }
  if (service != nullptr) {
    service->SetEvents([this](const records::AbilityDebugExecution& run) {
      (void)SendEvent(pilotproto::kEventAbilityDebugStatus,
                      core::Json{{"debug", records::ToJson(run)}});  // dropped while disconnected
    });
  }
}

core::Status RemoteClient::SendEvent(std::string_view event_type, const core::Json& payload) {
  return Write(pilotproto::EventMessage(event_type, 0, payload));
}

core::Status RemoteClient::Write(std::string text) {
  std::shared_ptr<Connection> conn;
  {
    core::MutexLock lock(mu_);
    // Only the pointer is copied under mu_; the blocking write happens outside it. The I/O thread
    // takes mu_ when a connection registers or leaves, so a writer holding it could stop the very
    // thread it is waiting for.
    conn = current_;
  }
  if (!conn) return core::Fail(std::string(kErrNotConnected));
  return WriteTo(conn, std::move(text));
}

// Blocks until the text is written or refused, so it must not be called on the I/O thread: the
// writer that settles the promise runs there. The promise is shared because std::function needs a
// copyable callable and a promise can only be moved.
core::Status RemoteClient::WriteTo(const std::shared_ptr<Connection>& conn, std::string text) {
  auto done = std::make_shared<std::promise<core::Status>>();
  auto result = done->get_future();
  if (!conn->Post(std::move(text), [done](core::Status status) { done->set_value(std::move(status)); })) {
    return core::Fail(std::string(kErrNotConnected));
  }
  return result.get();
}

// The configured pilot supplies the lasting values, and the changing ones are reset so that
// nothing old in the configuration is reported. "status" stays in the record as "", while the
// empty "current_execution_id" is left out by its omit_empty mark. Without an ability_status
// callback the ability keys come from the configuration. The callback is called on the I/O thread
// for registration and on the heartbeat thread for beats.
core::Json RemoteClient::PilotSnapshot() const {
  core::Json overrides = core::Json::object();
  overrides["status"] = "";
  overrides["robot_status"] = "";
  overrides["skill_catalog_revision"] = 0;
  overrides["revision"] = 0;
  overrides["last_seen_at"] = core::Time().FormatRFC3339Nano();
  overrides["current_execution_id"] = "";
  if (config_.ability_status) {
    AbilityStatusSnapshot snapshot = config_.ability_status();
    overrides["ability_framework_status"] = snapshot.status;
    overrides["ability_catalog_revision"] = snapshot.revision;
    overrides["abilities"] = snapshot.abilities;
  }
  return OrderedPilot(config_.pilot, overrides);
}

// Builds on the snapshot and replaces the live fields. With a recoverable execution "e7" first in
// the list the record says "busy" and names e7; with an empty or failed listing it says "idle" and
// the key "current_execution_id" is missing, because its override is "".
core::Json RemoteClient::HeartbeatRecord() const {
  core::Json record = PilotSnapshot();
  std::string busy;
  if (auto executions = deps_.executions.ListRecoverableSkillExecutions(); executions && !executions->empty()) {
    busy = executions->front().id;
  }
  core::Json overrides = core::Json::object();
  overrides["status"] = "online";
  overrides["robot_status"] = busy.empty() ? "idle" : "busy";
  overrides["current_execution_id"] = busy;
  overrides["last_seen_at"] = deps_.clock.Now().FormatRFC3339Nano();
  return OrderedPilot(record, overrides);
}

std::string RemoteClient::RegisterText() const {
  std::vector<pilotproto::SkillReport> skills;
  if (deps_.skills != nullptr) {
    for (const auto& installed : deps_.skills->ListInstalled()) {
      skills.push_back(
          pilotproto::InstalledSkillReport(installed.definition.name, installed.definition.version, installed.enabled));
    }
  }
  return pilotproto::RegisterMessage(PilotSnapshot(), skills);
}

// execution_id and skill_status replace keys of the same name in fields, so a skill cannot report
// under another execution. A given occurred_at is kept, and now only fills the gap.
core::Json RemoteClient::RuntimeEventPayload(const records::SkillExecution& execution, const core::Json& fields,
                                             core::Time now) {
  core::Json payload = fields.is_object() ? fields : core::Json::object();
  payload["execution_id"] = execution.id;
  payload["skill_status"] = execution.status;
  if (!payload.contains("occurred_at")) payload["occurred_at"] = now.FormatRFC3339Nano();
  return payload;
}

core::Json RemoteClient::LogPayload(const records::SkillExecution& execution, std::string_view level,
                                    std::string_view message, const core::Json& fields) {
  core::Json payload = fields.is_object() ? fields : core::Json::object();
  payload["execution_id"] = execution.id;
  payload["level"] = level;
  payload["message"] = message;
  return payload;
}

void RemoteRuntimeEventSink::Log(const records::SkillExecution& execution, std::string_view level,
                                 std::string_view message, const core::Json& fields) {
  (void)client_.SendEvent(pilotproto::kEventSkillLog,
                          RemoteClient::LogPayload(execution, level, message, fields));  // dropped while disconnected
}

void RemoteRuntimeEventSink::Report(const records::SkillExecution& execution, std::string_view event_type,
                                    const core::Json& fields) {
  (void)client_.SendEvent(event_type, RemoteClient::RuntimeEventPayload(execution, fields,
                                                                        clock_.Now()));  // dropped while disconnected
}

// ---------------------------------------------------------------------------
// The connection cycle.

namespace {

struct WsTarget {
  std::string host;
  std::string port;
  std::string target;
};

core::Result<WsTarget> ParseWebSocketURL(const std::string& text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return core::Fail(fmt::format("Server WebSocket 地址无效: {}", text));
  const std::string scheme(url->scheme());
  if (scheme == "wss") return core::Fail(fmt::format("Server WebSocket 地址 {} 使用 wss，此版本只支持 ws", text));
  if (scheme != "ws") return core::Fail(fmt::format("Server WebSocket 地址必须以 ws:// 开头: {}", text));
  WsTarget out;
  out.host = std::string(url->host());
  out.port = url->has_port() ? std::string(url->port()) : "80";
  out.target = std::string(url->encoded_path());
  if (out.target.empty()) out.target = "/";
  if (url->has_query()) out.target += "?" + std::string(url->encoded_query());
  if (out.host.empty()) return core::Fail(fmt::format("Server WebSocket 地址缺少主机: {}", text));
  return out;
}

}  // namespace

void RemoteClient::Run(const core::Context& stop) {
  Cycle cycle(*this, stop);
  cycle.StartHeartbeats();
  auto& ioc = *ioc_;
  // An io_context whose run() has returned stays stopped, and a second Run on this client would
  // return at once without this.
  ioc.restart();
  // The callback only posts, because stopping, reconnect and active belong to the I/O thread.
  auto watch = stop.OnDone([&cycle, &ioc] {
    asio::post(ioc, [&cycle] {
      cycle.stopping = true;
      cycle.reconnect.cancel();
      if (auto conn = cycle.active) conn->CloseSocket();  // ends dialling, the read loop and the writer at once
    });
  });

  asio::co_spawn(
      ioc,
      [this, &cycle]() -> asio::awaitable<void> {
        for (;;) {
          if (cycle.stopping || cycle.stop.Done()) break;
          std::string ended = co_await cycle.RunConnection();
          // Checked again so that a wanted stop is neither logged as a lost connection nor
          // followed by a wait. There is no suspension between this test and the wait below, so
          // the posted stop runs either before the test, which sees it, or during the wait, which
          // it cancels.
          if (cycle.stopping || cycle.stop.Done()) break;
          deps_.logger.Warn("Pilot 与 Server 连接中断，等待重连", {{"error", ended}});
          cycle.reconnect.expires_after(config_.reconnect_delay);
          (void)co_await cycle.reconnect.async_wait(kAwait);  // cancelled by the stop
        }
      },
      asio::detached);
  // Returns once the coroutine has ended and all posted handlers have run. By then each text
  // handed to a connection has been answered, so the heartbeat thread cannot still be stuck in a
  // write when it is joined below.
  ioc.run();
  watch.reset();
  cycle.StopHeartbeats();
  // A stop watcher's post that came after the cycle ended.
  ioc.restart();
  // Such a post refers to cycle, so it has to run now, while cycle still exists; left in the
  // context, it would run in the next Run on a dead object.
  ioc.poll();
}

asio::awaitable<std::string> RemoteClient::Cycle::RunConnection() {
  auto target = ParseWebSocketURL(client.config_.server_websocket_url);
  if (!target) co_return target.error().Message();

  auto conn = std::make_shared<Connection>(*client.ioc_);
  // Set before dialling, so that a stop can close the socket during the connect and the upgrade as
  // well.
  active = conn;
  // Undoes the registration on every way out, including failures before it took place. Posts are
  // ended first, so a thread that still holds the connection gets a refusal instead of waiting on
  // it. The comparisons make sure only this connection is withdrawn.
  struct Leave {
    Cycle& cycle;
    std::shared_ptr<Connection> conn;
    ~Leave() {
      conn->EndPosts();
      {
        core::MutexLock lock(cycle.client.mu_);
        if (cycle.client.current_ == conn) cycle.client.current_.reset();
      }
      cycle.SetHeartbeatConnection(nullptr);
      if (cycle.active == conn) cycle.active.reset();
      conn->CloseSocket();
    }
  } leave{*this, conn};

  auto& ws = conn->ws;
  tcp::resolver resolver(ws.get_executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(target->host, target->port, kAwait);
  if (rec) co_return fmt::format("解析 Server 地址 {} 失败: {}", target->host, rec.message());
  // Closing the socket does not end a name lookup. Without this test a stop during the lookup
  // would be followed by a connect that opens the socket again.
  if (stopping) co_return std::string("Pilot 正在停止");
  // Sets one deadline for the connect and the upgrade together, not 10 s for each; the name lookup
  // above is outside it.
  beast::get_lowest_layer(ws).expires_after(kDialLimit);
  auto [cec, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, kAwait);
  (void)endpoint;  // the first that answered
  if (cec) co_return fmt::format("连接 Server {}:{} 失败: {}", target->host, target->port, cec.message());
  const std::string authorization = "Bearer " + client.config_.access_token;
  // The decorator is applied while the upgrade request is built, so it must be set before
  // async_handshake. It holds its own copy of the header text.
  ws.set_option(websocket::stream_base::decorator(
      [authorization](websocket::request_type& req) { req.set(http::field::authorization, authorization); }));
  // A longer message fails the read, and ReadLoop then ends the connection.
  ws.read_message_max(pilotproto::kMaxMessageBytes);
  websocket::response_type upgrade;
  auto [hec] = co_await ws.async_handshake(upgrade, target->host + ":" + target->port, target->target, kAwait);
  if (hec) {
    const unsigned status = upgrade.result_int();
    if (status != 0 && status != 101) {
      co_return fmt::format("Server 拒绝 WebSocket 连接: HTTP {} {}", status, core::TrimSpace(upgrade.body()));
    }
    co_return fmt::format("WebSocket 握手失败: {}", hec.message());
  }
  // Lifts the dial deadline, which would otherwise go on to cut the established connection while
  // it waits for commands.
  beast::get_lowest_layer(ws).expires_never();

  // Register is the first message; other writers see the connection only
  // after it went out.
  if (auto sent = co_await conn->WriteNow(client.RegisterText()); !sent) co_return sent.error().Message();
  abilitydebug::AbilityDebugService* debug = nullptr;
  {
    core::MutexLock lock(client.mu_);
    client.current_ = conn;
    debug = client.debug_;
  }
  SetHeartbeatConnection(conn);
  if (debug != nullptr) {
    // Posted to the worker because sending events blocks on the I/O thread, which is running this
    // coroutine. It is queued before ReadLoop starts, so it runs ahead of this connection's
    // commands.
    commands.Post([debug] { (void)debug->ReportCurrent(); });  // its sends are dropped while disconnected
  }

  // Completes when both have ended, and yields only ReadLoop's text since Writer returns nothing.
  // Each brings the other down: ReadLoop calls Shut, and a failed write closes the socket under
  // the read.
  std::string ended = co_await (ReadLoop(conn) && conn->Writer());
  conn->EndPosts();
  // Still open mainly when ReadLoop gave up on a message it could not accept; the server then gets
  // a proper close. On a stop the handshake is skipped so that Run returns promptly.
  if (ws.is_open() && !stopping) {
    asio::steady_timer limit(ws.get_executor());
    limit.expires_after(kCloseLimit);
    limit.async_wait([conn](beast::error_code ec) {
      if (!ec) conn->CloseSocket();
    });
    (void)co_await ws.async_close(websocket::close_code::normal, kAwait);  // best effort
    limit.cancel();
  }
  co_return ended;
}

asio::awaitable<std::string> RemoteClient::Cycle::ReadLoop(std::shared_ptr<Connection> conn) {
  auto& ws = conn->ws;
  std::string ended;
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, kAwait);
    (void)n;  // the whole message is in buffer
    if (ec) {
      ended =
          ec == websocket::error::closed ? DescribeClose(ws) : fmt::format("读取 Server 命令失败: {}", ec.message());
      break;
    }
    if (!ws.got_text()) {
      ended = "Server 命令不是 JSON 文本";
      break;
    }
    auto parsed = core::Parse(beast::buffers_to_string(buffer.data()));
    if (!parsed) {
      ended = parsed.error().Message();
      break;
    }
    if (!parsed->is_object()) {
      ended = "Server 命令不是 JSON 对象";
      break;
    }
    const core::Json* type = Member(*parsed, "type");
    const core::Json* id = Member(*parsed, "command_id");
    // A wrong kind ends the connection, but a missing key does not. {"type": 5} leads to a
    // reconnect, while {"command_id": "c1"} passes as type "" and is answered with a failed
    // acknowledgement for c1.
    if ((type != nullptr && !type->is_string()) || (id != nullptr && !id->is_string())) {
      ended = "Server 命令的 type 和 command_id 必须是文本";
      break;
    }
    // Shared so that the job below, a copyable std::function, owns the command: the payload
    // pointer given to HandleIncoming leads into it.
    auto command = std::make_shared<core::Json>(std::move(*parsed));

    // The command runs on the command thread; this coroutine waits for it
    // (and its acknowledgement) before it reads on.
    asio::steady_timer finished(ws.get_executor());
    finished.expires_at(asio::steady_timer::time_point::max());
    // Cancelling a timer nobody waits on leaves no trace, so the flag records that the command is
    // finished. The flag is set and the timer cancelled in one handler on the I/O thread, which
    // therefore cannot slip between the test of the flag and the wait.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto executor = ws.get_executor();
    // Handlers send events and the acknowledgement through Write, which blocks for the I/O
    // thread's writer, so running them in this coroutine would stop it for good. The reference to
    // finished stays valid because the coroutine does not leave this step until the handler posted
    // below has set done.
    commands.Post([this, command, done, executor, &finished] {
      client.HandleIncoming(stop, Text(*command, "type"), Text(*command, "command_id"), Member(*command, "payload"));
      asio::post(executor, [done, &finished] {
        done->store(true);
        finished.cancel();
      });
    });
    while (!done->load()) (void)co_await finished.async_wait(kAwait);
  }
  // Without this, Writer would wait on and RunConnection would never get past its co_await.
  conn->Shut();
  co_return ended;
}

// ---------------------------------------------------------------------------
// Commands.

void RemoteClient::HandleIncoming(const core::Context& stop, const std::string& type, const std::string& command_id,
                                  const core::Json* payload) {
  // Every command ends in one acknowledgement, failures and unknown types included. The answer
  // JSON is filled only by skill.validate_input; the other commands succeed with null.
  core::Result<core::Json> outcome = core::Json();
  // Takes its payload unchecked, because ValidateSkillInput does its own test of the kind; other
  // types must bring an object, null or nothing, and the latter two read as {}.
  if (type == pilotproto::kCmdSkillValidateInput) {
    outcome = ValidateSkillInput(stop, payload == nullptr ? core::Json() : *payload);
  } else if (payload != nullptr && !payload->is_null() && !payload->is_object()) {
    outcome = core::Fail(fmt::format("解析 {} payload 失败: payload 不是 JSON 对象", type));
  } else {
    const core::Json empty = core::Json::object();
    auto handled = HandleCommand(stop, type, payload == nullptr || payload->is_null() ? empty : *payload);
    if (!handled) outcome = core::Fail(handled.error());
  }
  std::string ack = outcome ? pilotproto::AckMessage(command_id, true, "", *outcome)
                            : pilotproto::AckMessage(command_id, false, outcome.error().Message(), nullptr);
  (void)Write(std::move(ack));  // an acknowledgement lost with the connection is not repeated
}

core::Result<core::Json> RemoteClient::ValidateSkillInput(const core::Context& stop, const core::Json& payload) {
  if (!payload.is_null() && !payload.is_object()) {
    return core::Fail("解析 skill.validate_input payload 失败: payload 不是 JSON 对象");
  }
  const core::Json* name = Member(payload, "name");
  const core::Json* version = Member(payload, "version");
  const core::Json* input = Member(payload, "input");
  // Wrong kinds are told apart from missing values. A "version" of 2 fails here, while no version
  // at all reads as "" and fails below as incomplete. An input of {} passes and is left to the
  // runtime to judge.
  if ((name != nullptr && !name->is_string()) || (version != nullptr && !version->is_string())) {
    return core::Fail("解析 skill.validate_input payload 失败: name 和 version 必须是文本");
  }
  const std::string name_text = Text(payload, "name");
  const std::string version_text = Text(payload, "version");
  if (name_text.empty() || version_text.empty() || input == nullptr || !input->is_object()) {
    return core::Fail("skill.validate_input参数不完整");
  }
  return deps_.runtime.ValidateInput(stop, name_text, version_text, *input);
}

core::Result<core::Json> RemoteClient::HandleCommand(const core::Context& stop, const std::string& type,
                                                     const core::Json& payload) {
  auto done = [](core::Status status) -> core::Result<core::Json> {
    if (!status) return core::Fail(status.error());
    return core::Json();
  };
  const std::string name = Text(payload, "name");
  const std::string version = Text(payload, "version");

  if (type == pilotproto::kCmdAgentReply) {
    if (deps_.agent == nullptr) return core::Fail("Agent Gateway 未装配");
    records::AgentReply reply;
    reply.execution_id = Text(payload, "execution_id");
    reply.skill_name = Text(payload, "skill_name");
    reply.stage = Text(payload, "stage");
    reply.decision_key = Text(payload, "decision_key");
    if (const core::Json* revision = Member(payload, "decision_revision");
        revision != nullptr && !revision->is_null()) {
      // A number written as 3.0 is refused as well, since it parses as a floating-point value. A
      // missing or null revision leaves the field at its default.
      if (!revision->is_number_integer()) return core::Fail("解析 agent.reply 失败: decision_revision 必须是整数");
      reply.decision_revision = revision->get<int64_t>();
    }
    if (const core::Json* answer = Member(payload, "payload"); answer != nullptr && !answer->is_null()) {
      if (!answer->is_object()) return core::Fail("解析 agent.reply 失败: payload 必须是 JSON 对象");
      reply.payload = *answer;
    } else {
      reply.payload = core::Json::object();
    }
    return done(deps_.agent->Resolve(reply));
  }
  if (type == pilotproto::kCmdSkillEnable || type == pilotproto::kCmdSkillDisable ||
      type == pilotproto::kCmdSkillUninstall) {
    if (deps_.skills == nullptr) return core::Fail("Skill 管理器未装配");
    if (type == pilotproto::kCmdSkillEnable) {
      auto enabled = deps_.skills->Enable(name, version);
      if (!enabled) return core::Fail(enabled.error());
      // Reports the name and version the store returned. The event is written before the
      // acknowledgement, because ReportSkill waits for its own send and HandleIncoming writes
      // afterwards.
      ReportSkill(enabled->name, enabled->version, true, "installed", "");
      return core::Json();
    }
    if (type == pilotproto::kCmdSkillDisable) {
      if (auto disabled = deps_.skills->Disable(name, version); !disabled) return core::Fail(disabled.error());
      ReportSkill(name, version, false, "installed", "");
      return core::Json();
    }
    if (auto removed = deps_.skills->Uninstall(name, version); !removed) return core::Fail(removed.error());
    ReportSkill(name, version, false, "uninstalled", "");
    return core::Json();
  }
  if (type == pilotproto::kCmdSkillInstall) return done(InstallSkill(stop, payload));
  if (type == pilotproto::kCmdExecutionStart) return done(StartExecution(stop, payload));
  if (type == pilotproto::kCmdExecutionStop) {
    auto stopped = deps_.runtime.Stop(stop, Text(payload, "execution_id"), "runtime", Text(payload, "reason"), "safe");
    if (!stopped) return core::Fail(stopped.error());
    return core::Json();
  }
  if (type == pilotproto::kCmdArtifactUpload) {
    if (deps_.artifacts == nullptr) return core::Fail("Pilot Artifact Store 未装配");
    auto uploaded = deps_.artifacts->Upload(stop, Text(payload, "local_artifact_id"), Text(payload, "upload_url"));
    if (!uploaded) return core::Fail(uploaded.error());
    return core::Json();
  }
  if (type == pilotproto::kCmdReconcileRequest) return done(Reconcile());
  if (type == pilotproto::kCmdReconcileResult) return core::Json();
  if (type == pilotproto::kCmdAbilityDebugStart || type == pilotproto::kCmdAbilityDebugStop) {
    abilitydebug::AbilityDebugService* debug = nullptr;
    {
      // Copied under the lock and used outside it: the service's events come back through
      // SendEvent, which takes mu_ itself.
      core::MutexLock lock(mu_);
      debug = debug_;
    }
    if (debug == nullptr) return core::Fail("Ability debug 未装配");
    abilitydebug::DebugOutcome outcome;
    if (type == pilotproto::kCmdAbilityDebugStart) {
      records::AbilityDebugExecution requested;
      if (auto decoded = records::FromJson(payload, requested); !decoded) return core::Fail(decoded.error());
      outcome = debug->Start(stop, std::move(requested));
    } else {
      outcome = debug->Stop(stop, Text(payload, "debug_id"), Text(payload, "reason"));
    }
    if (outcome.error) return core::Fail(*outcome.error);
    return core::Json();
  }
  return core::Fail(fmt::format("不支持的 Server 命令 {}", type));
}

core::Status RemoteClient::StartExecution(const core::Context& stop, const core::Json& payload) {
  const core::Json* execution = Member(payload, "execution");
  if (execution == nullptr || !execution->is_object()) return core::Fail("execution.start 缺少 execution");
  runtime::SkillStartRequest request;
  request.execution_id = Text(*execution, "execution_id");
  if (request.execution_id.empty()) request.execution_id = Text(*execution, "id");
  request.project_id = Text(*execution, "project_id");
  request.task_id = Text(*execution, "task_id");
  request.subtask_id = Text(*execution, "subtask_id");
  request.robot_id = Text(*execution, "robot_id");
  request.skill_name = Text(*execution, "skill_name");
  request.version = Text(*execution, "skill_version");
  if (const core::Json* input = Member(*execution, "input"); input != nullptr && input->is_object()) {
    request.input = *input;
  }
  // A "skill" object replaces both flat fields, even with empty text. With skill_version "1.2" and
  // skill {"name": "pick"}, the name is "pick" and the version is "", not "1.2".
  if (const core::Json* skill = Member(*execution, "skill"); skill != nullptr && skill->is_object()) {
    request.skill_name = Text(*skill, "name");
    request.version = Text(*skill, "version");
  }
  if (deps_.artifacts != nullptr) {
    if (const core::Json* grants = Member(payload, "artifact_downloads"); grants != nullptr && grants->is_array()) {
      std::vector<core::Json> objects;
      for (const auto& grant : *grants) {
        if (grant.is_object()) objects.push_back(grant);
      }
      // Before Start, so that the grants are in place when the execution begins. Entries that are
      // not objects are dropped, and without an "artifact_downloads" list nothing is passed on.
      deps_.artifacts->Authorize(request.execution_id, objects);
    }
  }
  auto started = deps_.runtime.Start(stop, request);
  if (!started) return core::Fail(started.error());
  // Written before the command's acknowledgement, since SendEvent returns only after the text went
  // out; a failed send becomes the command's result.
  return SendEvent(pilotproto::kEventExecutionAccepted,
                   core::Json{{"execution_id", started->id}, {"status", started->status}});
}

core::Status RemoteClient::InstallSkill(const core::Context& stop, const core::Json& payload) {
  const std::string name = Text(payload, "name");
  const std::string version = Text(payload, "version");
  const std::string package_url = Text(payload, "package_url");
  if (name.empty() || version.empty() || package_url.empty()) return core::Fail("skill.install 参数不完整");
  if (deps_.artifacts == nullptr) return core::Fail("Pilot HTTP Transfer 未装配");
  if (deps_.skills == nullptr) return core::Fail("Skill 管理器未装配");

  std::string pattern = (std::filesystem::temp_directory_path() / "pilot-skill-download-XXXXXX").string();
  // mkdtemp writes the unique suffix into pattern itself, so pattern has to be a writable string,
  // and it holds the real folder name only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return core::Fail(fmt::format("创建 Skill 下载目录失败: {}", core::ErrnoText(errno)));
  }
  const std::filesystem::path folder = pattern;
  // Declared only after the folder exists, and removes it on every later return, after a
  // successful Install too. Nothing may rely on package.zip once this function has ended.
  struct RemoveFolder {
    std::filesystem::path path;
    ~RemoveFolder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);  // best effort: the system's temporary folder
    }
  } remove_folder{folder};

  httpstream::Request request;
  request.url = package_url;
  request.answer_file = folder / "package.zip";
  request.max_body_bytes = kMaxSkillPackageBytes;
  auto response = deps_.artifacts->SendTransfer(stop, std::move(request));
  if (!response) {
    // Gives the size limit a message of its own. The text states 100 MiB as a fixed figure, so it
    // has to change together with kMaxSkillPackageBytes.
    if (core::Is(response.error(), httpstream::ErrAnswerTooLarge)) {
      return core::Fail(core::Error::Wrap("下载 Skill 包失败", core::Error::New("Skill 包超过 100 MiB")));
    }
    return core::Fail(response.error());
  }
  // Only 200 counts; other success codes such as 204 or 206 do not promise a complete package.
  // Failures up to this point reach the server in the acknowledgement alone, while a failed
  // Install also sends a skill status event.
  if (response->status != 200) return core::Fail(fmt::format("下载 Skill 包失败: HTTP {}", response->status));

  auto installed = deps_.skills->Install(stop, (folder / "package.zip").string(), name, version);
  if (!installed) {
    ReportSkill(name, version, false, "failed", installed.error().Message());
    return core::Fail(installed.error());
  }
  ReportSkill(installed->name, installed->version, false, "installed", "");
  return core::Ok();
}

// The answer goes out as a message of its own, ahead of the acknowledgement of the request. Having
// nothing recoverable still sends an empty list. A checkpoint that is not an object and an empty
// set of cursors are both sent as null.
core::Status RemoteClient::Reconcile() {
  auto executions = deps_.executions.ListRecoverableSkillExecutions();
  if (!executions) return core::Fail(executions.error());
  core::Json entries = core::Json::array();
  for (const auto& execution : *executions) {
    core::Json entry = core::Json::object();
    entry["execution_id"] = execution.id;
    entry["status"] = execution.status;
    entry["checkpoint"] = execution.checkpoint.is_object() ? execution.checkpoint : core::Json();
    entry["feedback_cursors"] =
        execution.feedback_cursors.empty() ? core::Json() : records::FeedbackCursorsJson(execution.feedback_cursors);
    entries.push_back(std::move(entry));
  }
  return Write(pilotproto::ReconcileMessage(entries));
}

// The send result is ignored on purpose of the callers' contract: a skill change that has taken
// effect is acknowledged by its own outcome, not by whether this event arrived.
void RemoteClient::ReportSkill(const std::string& name, const std::string& version, bool enabled,
                               std::string_view status, const std::string& error) {
  core::Json payload = core::Json::object();
  payload["name"] = name;
  payload["version"] = version;
  payload["enabled"] = enabled;
  payload["status"] = status;
  payload["error"] = error;
  (void)SendEvent(pilotproto::kEventSkillStatus, payload);  // dropped while disconnected
}

}  // namespace talveron::pilot::link
