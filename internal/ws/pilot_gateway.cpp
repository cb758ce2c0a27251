/*
 * Serves a pilot's WebSocket connection from the HTTP request to the closing handshake. The
 * credential is checked before the upgrade, and the first message must register the pilot that the
 * credential belongs to. After that a reader loop passes uplink messages to the robot service
 * while a second coroutine writes the session's queued commands. The two share one connection
 * object, whose flags are used on the connection's executor, and service calls go through a pool
 * so that they need not hold up that executor. At the end the session is disconnected, the writer
 * is stopped and awaited, and then the close is sent.
 */
#include "internal/ws/pilot_gateway.h"

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "internal/app/robots.h"
#include "internal/robot/enrollments.h"
#include "internal/robot/service.h"
#include "internal/ws/conn_io.h"
#include "internal/ws/upgrade.h"
#include "internal/ws/wakeup.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"
#include "pkg/pilotproto/pilotproto.h"

namespace talveron::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace proto = pilotproto;

namespace {

// Runs fn on pool and resumes the caller on its own executor. fn is a named
// callable that outlives the call (g++ 12 destroys temporaries of a
// co_await expression twice).
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> OnPool(const asio::any_io_executor& pool, F& fn) {
  using R = std::invoke_result_t<F&>;
  // An exception thrown by fn reaches the caller through the co_await, as if fn had been called
  // directly.
  return asio::co_spawn(pool, [&fn]() -> asio::awaitable<R> { co_return fn(); }, asio::use_awaitable);
}

// One upgraded pilot connection, shared by the reader and the writer.
struct PilotConn {
  // The initializers follow the declaration order of the members: ws takes the socket first, then
  // ex is read from ws, and both wakeups are made on ex. Reordering the fields would break this.
  explicit PilotConn(WebSocket socket)
      : ws(std::move(socket)), ex(ws.get_executor()), wake(Wakeup::New(ex)), writer_exit(Wakeup::New(ex)) {}

  // Drops the TCP connection without a closing handshake, which makes pending reads and writes
  // fail instead of waiting for the pilot.
  void Kill() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  WebSocket ws;
  asio::any_io_executor ex;
  std::shared_ptr<Wakeup> wake;         // a command was queued, or the writer must stop
  std::shared_ptr<Wakeup> writer_exit;  // the writer has stopped
  // Used only on ex.
  bool stopping = false;
  // Set before writer_exit is notified; the teardown loops on this flag, so a wakeup alone does
  // not count as the writer's end.
  bool writer_done = false;
  // Set by the writer when a write fails; the reader checks it before each read.
  std::optional<std::string> writer_error;
};

// Writes the session's commands in queue order until the connection stops
// or a write fails (its error is left for the reader).
asio::awaitable<void> WriteCommands(std::shared_ptr<PilotConn> c, std::shared_ptr<robot::PilotCommandQueue> queue,
                                    Timers* timers) {
  // The inner loop drains the queue and the outer one sleeps until a wakeup. Two commands queued
  // before one wakeup are both sent: TryReceive yields the first, then the second, then nothing,
  // and only then does the writer wait. Commands queued before the writer started are found the
  // same way, by the first pass.
  while (!c->stopping && !c->writer_error) {
    // Tested again after each write, because the reader can set stopping while the write is
    // suspended.
    while (!c->stopping && !c->writer_error) {
      auto command = queue->TryReceive();
      if (!command) break;
      // The buffer given to async_write does not own its bytes, so text has to live until the
      // write has completed.
      std::string text = core::Marshal(proto::ToJson(*command));
      // A pilot that stops reading could hold a write up indefinitely; past the limit the socket
      // is closed and the write ends with an error.
      WatchLimit watch(c->ex, *timers, proto::kWriteLimit, [c] { c->Kill(); });
      c->ws.text(true);
      auto [ec, n] = co_await c->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      watch.Done();
      if (ec) c->writer_error = ec.message();
    }
    if (c->stopping || c->writer_error) break;
    co_await c->wake->Wait();
  }
  c->writer_done = true;
  c->writer_exit->Notify();
}

// Reads one message; a message that is not text fails.
asio::awaitable<core::Result<std::string>> ReadText(std::shared_ptr<PilotConn> c) {
  // Reads a whole message, however many frames it came in. A close by the pilot also arrives as an
  // error, so callers see an orderly end and a broken connection alike as a failed result.
  beast::flat_buffer buffer;
  auto [ec, n] = co_await c->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return core::Fail(ec.message());
  // Known only once the message has been read, hence the check after the read.
  if (!c->ws.got_text()) co_return core::Fail("Pilot 只接受 JSON 文本消息");
  co_return beast::buffers_to_string(buffer.data());
}

// Closes with code and reason (cut to 123 bytes) unless the connection is
// closed already.
asio::awaitable<void> CloseWith(std::shared_ptr<PilotConn> c, Timers* timers, int code, std::string reason) {
  // False once the pilot's own close has been handled, so callers may come here after a failed
  // read.
  if (!c->ws.is_open()) co_return;
  // async_close also waits for the pilot's close frame, which may never come; the limit bounds
  // that wait.
  WatchLimit watch(c->ex, *timers, proto::kWriteLimit, [c] { c->Kill(); });
  // A control frame carries at most 125 bytes and the close code takes 2 of them, which leaves 123
  // for the reason.
  websocket::close_reason why(static_cast<websocket::close_code>(code), proto::CloseReason(reason));
  auto [ec] = co_await c->ws.async_close(why, asio::as_tuple(asio::use_awaitable));
  if (ec) c->Kill();
}

// Answers 401 in plain HTTP, so it can be used only before the stream is moved into the WebSocket.
asio::awaitable<void> Refuse(beast::tcp_stream& stream, unsigned version, std::string body) {
  http::response<http::string_body> res{http::status::unauthorized, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.keep_alive(false);
  // Computes Content-Length from the body, so it must follow the body's assignment.
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  (void)ec;  // the client went away: nothing more to do
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// The register message's records; an error when the pilot record does not
// decode.
struct Registration {
  app::RobotPilot pilot;
  std::vector<app::RobotPilotSkill> skills;
};
core::Result<Registration> ReadRegistration(const proto::Uplink& uplink) {
  Registration out;
  // A null record is no error here: pilot keeps its default values, and ServePilot's checks of the
  // message type and the pilot id decide what becomes of it.
  if (!uplink.pilot.is_null()) {
    if (auto read = FromJson(uplink.pilot, out.pilot); !read) return core::Fail(read.error());
  }
  for (const auto& s : uplink.skills) {
    app::RobotPilotSkill skill;
    skill.name = s.name;
    skill.version = s.version;
    skill.enabled = s.enabled;
    skill.status = s.status;
    skill.error = s.error;
    out.skills.push_back(std::move(skill));
  }
  return out;
}

}  // namespace

PilotGateway::PilotGateway(robot::Service& service, robot::PilotEnrollments& enrollments, log::Logger logger,
                           const core::Clock& clock, Options options)
    : service_(service),
      enrollments_(enrollments),
      logger_(std::move(logger)),
      clock_(clock),
      options_(std::move(options)) {
  // Connections use the timers without a null check, so the default is filled in here.
  if (options_.timers == nullptr) options_.timers = &SteadyTimers();
}

namespace {

// The whole connection. A function of this file only: its coroutine frame
// holds types of this file.
asio::awaitable<void> ServePilot(robot::Service* service_ptr, robot::PilotEnrollments* enrollments_ptr,
                                 const log::Logger* logger_ptr, const core::Clock* clock,
                                 const PilotGateway::Options* options_ptr, beast::tcp_stream stream,
                                 http::request<http::string_body> request, std::string remote) {
  robot::Service& service = *service_ptr;
  robot::PilotEnrollments& enrollments = *enrollments_ptr;
  const log::Logger& logger = *logger_ptr;
  const PilotGateway::Options& options = *options_ptr;
  // Without a pool the service calls run on the connection's own executor and occupy it while they
  // last.
  const asio::any_io_executor pool = options.blocking ? options.blocking : stream.get_executor();
  Timers* timers = options.timers;

  // The credential: "Bearer " exactly, then the rest without surrounding
  // blanks. It is never logged.
  const std::string header(request[http::field::authorization]);
  if (!header.starts_with("Bearer ")) {
    co_await Refuse(stream, request.version(), "Pilot 缺少访问令牌");
    co_return;
  }
  // "Bearer " is 7 characters long, so "Bearer  abc " gives "abc". The comparison above is
  // case-sensitive: "bearer abc" is refused.
  const std::string credential(core::TrimUnicodeSpace(std::string_view(header).substr(7)));
  // Captures by reference are sound in this and the later callables, because OnPool is awaited
  // while the captured variables are still in this frame.
  auto validate = [&enrollments, &credential] { return enrollments.ValidateCredential(credential); };
  // Texts from the pilot (errors quoting its messages, types, ids) are
  // logged with the credential masked, should a pilot ever send it.
  auto masked = [&credential](std::string text) {
    return credential.empty() ? text : MaskSecret(std::move(text), credential);
  };
  // Comes before the upgrade check, so a client without a valid credential gets a 401 even when
  // its upgrade request is malformed too. The result names the pilot that the credential stands
  // for.
  core::Result<std::string> pilot_id = co_await OnPool(pool, validate);
  if (!pilot_id) {
    co_await Refuse(stream, request.version(), "Pilot 访问令牌无效");
    co_return;
  }
  if (auto refused = CheckUpgrade(request.base())) {
    auto response = ErrorResponse(*refused, request.version(), false);
    auto [ec, n] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    (void)ec;  // the client went away: nothing more to do
    co_return;
  }

  WebSocket ws(std::move(stream));
  // Must precede async_accept, which performs the handshake with these settings.
  ApplyUpgradeSettings(ws, TokenSource{});
  auto [accept_ec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (accept_ec) co_return;
  auto c = std::make_shared<PilotConn>(std::move(ws));
  // Turns off the TCP stream's own timeout, so a deadline set earlier cannot cut off a long-lived
  // connection.
  beast::get_lowest_layer(c->ws).expires_never();
  // Set before the first read, so the register message is bounded as well; a larger message makes
  // the read fail.
  c->ws.read_message_max(proto::kMaxMessageBytes);

  // The first message must be a register of the credential's pilot.
  core::Result<std::string> first = co_await ReadText(c);
  // A placeholder, overwritten in both branches below. A read error is carried into uplink and
  // from there into registration, so the one check after them covers reading, decoding and the
  // pilot record.
  core::Result<proto::Uplink> uplink = core::Fail(core::Error::New("no message"));
  if (first) {
    uplink = proto::DecodeUplink(*first);
  } else {
    uplink = core::Fail(first.error());
  }
  core::Result<Registration> registration = core::Fail(core::Error::New("no message"));
  if (uplink) {
    registration = ReadRegistration(*uplink);
  } else {
    registration = core::Fail(uplink.error());
  }
  // The type needs its own test, since a message of another type can still give a registration. A
  // heartbeat with a null pilot record and no skills passes ReadRegistration and is caught only
  // here. uplink is dereferenced only when registration succeeded, which implies that uplink did.
  if (!registration || uplink->type != proto::kRegister) {
    const core::Error err = registration ? core::Error::New("消息类型不是 register") : registration.error();
    logger.Warn("Pilot 注册消息无效", {{"error", masked(err.Message())},
                                       {"remote", remote},
                                       {"message_type", masked(uplink ? uplink->type : std::string())}});
    co_await CloseWith(c, timers, proto::kClosePolicy, std::string(proto::kReasonFirstNotRegister));
    co_return;
  }
  const std::string id = *pilot_id;
  // The credential decides the identity; a pilot cannot register under another one's id.
  if (registration->pilot.pilot_instance_id != id) {
    co_await CloseWith(c, timers, proto::kClosePolicy, std::string(proto::kReasonCredentialMismatch));
    co_return;
  }
  // Copied now because connect moves the pilot record away, and the refusal's log entry still
  // needs the robot id.
  const std::string robot_id = registration->pilot.robot_id;
  // Moves out of registration, so it can be run only once.
  auto connect = [&service, &registration] {
    return service.ConnectWithSkillSnapshot(std::move(registration->pilot), std::move(registration->skills));
  };
  core::Result<robot::PilotRegistration> session = co_await OnPool(pool, connect);
  if (!session) {
    logger.Warn(
        "Pilot 注册被拒绝",
        {{"error", masked(session.error().Message())}, {"pilot_instance_id", id}, {"robot_id", masked(robot_id)}});
    co_await CloseWith(c, timers, proto::kClosePolicy, session.error().Message());
    co_return;
  }

  auto queue = session->commands;
  // Weak, so a listener left in the queue does not keep the wakeup alive; once the connection is
  // gone it does nothing.
  std::weak_ptr<Wakeup> wake = c->wake;
  // Installed before the writer starts, so a command queued while the writer sleeps wakes it.
  queue->SetListener([wake] {
    if (auto w = wake.lock()) w->Notify();
  });
  // Runs on the connection's executor because it shares c's flags with this coroutine. It holds
  // its own references to c and the queue.
  asio::co_spawn(c->ex, WriteCommands(c, queue, timers), asio::detached);
  {
    // The pilot is asked for its executions at the start of the session. The request goes through
    // the command queue, so the writer sends it like any other command.
    auto request_reconcile = [&service, clock, &id] {
      return service.SendCommand(id, std::string(proto::kCmdReconcileRequest),
                                 proto::ToJson(proto::ReconcileRequest{clock->Now()}));
    };
    auto sent = co_await OnPool(pool, request_reconcile);
    (void)sent;  // a pilot whose queue is full or closed gets no request
  }

  // Stays as the close code for every way out of the loop except an unknown message type.
  int close_code = proto::kCloseNormal;
  std::string close_reason;
  // Each message is handled to the end before the next is read, so the service sees one
  // connection's messages in the order they arrived.
  for (;;) {
    if (c->writer_error) {
      logger.Warn("Pilot 下行连接中断", {{"error", *c->writer_error}, {"pilot_instance_id", id}});
      break;
    }
    core::Result<std::string> text = co_await ReadText(c);
    core::Result<proto::Uplink> message = core::Fail(core::Error::New("no message"));
    if (text) {
      message = proto::DecodeUplink(*text);
    } else {
      message = core::Fail(text.error());
    }
    // Covers a failed read and a message that does not decode; both end the session.
    if (!message) {
      logger.Warn("Pilot 上行连接中断", {{"error", masked(message.error().Message())}, {"pilot_instance_id", id}});
      break;
    }
    const std::string& type = message->type;
    if (type == proto::kEvent || type == proto::kHeartbeat) {
      // A heartbeat takes the event path under a fixed event type and with sequence 0, whatever
      // sequence the message itself carried.
      const bool heartbeat = type == proto::kHeartbeat;
      const std::string event_type = heartbeat ? std::string(proto::kEventHeartbeat) : message->event_type;
      const int64_t sequence = heartbeat ? 0 : message->sequence;
      auto handle = [&service, &id, &event_type, sequence, &message] {
        return service.HandlePilotEvent(id, event_type, sequence, message->payload);
      };
      core::Status handled = co_await OnPool(pool, handle);
      // A failed heartbeat ends the connection, whereas a failed event is only logged and the loop
      // reads on.
      if (!handled && heartbeat) {
        logger.Warn("Pilot 心跳处理失败", {{"error", masked(handled.error().Message())}, {"pilot_instance_id", id}});
        break;
      }
      if (!handled) {
        logger.Warn("Pilot 事件处理失败", {{"error", masked(handled.error().Message())},
                                           {"pilot_instance_id", id},
                                           {"event_type", masked(event_type)}});
      }
    } else if (type == proto::kCommandAck) {
      auto ack = [&service, &id, &message] {
        return service.HandleCommandAckResult(id, message->command_id, message->ok, message->error, message->result);
      };
      core::Status acked = co_await OnPool(pool, ack);
      // Logged only: one failed acknowledgement does not end the session.
      if (!acked) {
        logger.Warn("Pilot 命令执行失败", {{"error", masked(acked.error().Message())},
                                           {"pilot_instance_id", id},
                                           {"command_id", masked(message->command_id)}});
      }
    } else if (type == proto::kReconcile) {
      // Reconciling and queueing the answer happen in one pool call, so the answer is queued
      // before the next message is read. The empty string returned only marks success.
      auto reconcile = [&service, &id, &message]() -> core::Result<std::string> {
        auto executions = service.Reconcile(id, message->executions);
        if (!executions) return core::Fail(executions.error());
        core::Json payload = core::Json::object();
        payload["executions"] = std::move(*executions);
        (void)service.SendCommand(id, std::string(proto::kCmdReconcileResult), std::move(payload));  // may be full
        return std::string();
      };
      core::Result<std::string> reconciled = co_await OnPool(pool, reconcile);
      // Unlike a failed event or acknowledgement, a failed reconciliation ends the connection.
      if (!reconciled) {
        logger.Warn("Pilot Execution 对账失败",
                    {{"error", masked(reconciled.error().Message())}, {"pilot_instance_id", id}});
        break;
      }
    } else {
      logger.Warn("Pilot 发送未知消息", {{"pilot_instance_id", id}, {"message_type", masked(type)}});
      // The pilot is told why: this is the one exit from the loop that sets its own close code and
      // reason.
      close_code = proto::kCloseUnsupported;
      close_reason = proto::kReasonUnknownType;
      break;
    }
  }

  // The session ends before the pilot sees the close.
  auto disconnect = [&session] { session->disconnect(); };
  co_await OnPool(pool, disconnect);
  // Later commands no longer wake the writer, which is about to stop.
  queue->SetListener(nullptr);
  // Set before the wakeup, so that a sleeping writer finds it true and leaves its loop. Commands
  // still queued are not sent.
  c->stopping = true;
  c->wake->Notify();
  while (!c->writer_done) co_await c->writer_exit->Wait();
  // The writer has finished by now, so no command write overlaps the close. After a message that
  // failed to decode the socket is still open and the pilot gets a normal close; if it closed
  // first, nothing is sent.
  co_await CloseWith(c, timers, close_code, std::move(close_reason));
}

}  // namespace

// The connection keeps pointers to the gateway's members, so the gateway must outlive the returned
// awaitable.
asio::awaitable<void> PilotGateway::Handle(beast::tcp_stream stream, http::request<http::string_body> request,
                                           std::string remote) {
  // Not a coroutine: the connection's frame is ServePilot's.
  return ServePilot(&service_, &enrollments_, &logger_, &clock_, &options_, std::move(stream), std::move(request),
                    std::move(remote));
}

}  // namespace talveron::ws
