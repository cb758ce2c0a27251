#include "internal/ws/gateway.h"

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/store/conversations.h"
#include "internal/store/errors.h"
#include "internal/ws/agent_events.h"

namespace talveron::ws {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

using Admitted = std::optional<std::expected<Admission, HttpRefusal>>;

asio::awaitable<Admitted> AdmitOn(const AdmitFn* admit, const UpgradeRequest* request) {
  co_return (*admit)(*request);
}

}  // namespace

AgentEventsGateway::AgentEventsGateway(Hub& hub, TokenVerifier verify, store::Store& store,
                                       event::EventReplayer* replayer, log::Logger logger, Options options)
    : hub_(hub),
      verify_(std::move(verify)),
      store_(store),
      replayer_(replayer),
      logger_(std::move(logger)),
      options_(std::move(options)) {}

std::expected<Admission, HttpRefusal> AdmitConversationUpgrade(const UpgradeRequest& request,
                                                               const TokenVerifier& verify, store::Store& store,
                                                               const log::Logger& logger) {
  if (auto refused = CheckUpgrade(request)) return std::unexpected(*refused);
  Admission admission;
  admission.token = ExtractToken(request);
  auto user = CheckToken(verify, admission.token.token, logger, AuthLog::kLogInternal);
  if (!user) return std::unexpected(user.error());
  admission.user_id = std::move(*user);
  admission.session_id = QueryParam(request.target(), "session_id");
  if (!admission.session_id.empty()) {
    auto session = store::Conversations(store).GetChatSession(admission.session_id);
    if (!session && !core::Is(session.error(), store::ErrNotFound)) {
      return std::unexpected(HttpRefusal{500, "INTERNAL_ERROR", "服务内部错误"});
    }
    if (!session || session->user_id != admission.user_id) {
      return std::unexpected(HttpRefusal{404, "CHAT_SESSION_NOT_FOUND", "会话不存在"});
    }
  }
  return admission;
}

std::expected<Admission, HttpRefusal> AgentEventsGateway::Admit(const UpgradeRequest& request) {
  return AdmitConversationUpgrade(request, verify_, store_, logger_);
}

asio::awaitable<void> AgentEventsGateway::Serve(WebSocket ws, Admission admission, std::string remote) {
  auto conn = NewConn(std::move(ws), admission.user_id, logger_, options_.conn);
  hub_.Subscribe(admission.session_id, conn);
  logger_.Info("WS 连接已建立", {{"conn_id", conn->id()},
                                 {"user_id", admission.user_id},
                                 {"session_id", admission.session_id},
                                 {"remote", remote}});
  Conn* raw = conn.get();
  std::string session_id = admission.session_id;
  FrameHandler handler = [this, raw, session_id](std::string message) -> asio::awaitable<void> {
    std::string session = session_id;
    co_await HandleAgentEventsUplink(*raw, std::move(message), replayer_, std::move(session), logger_,
                                     options_.blocking);
  };
  co_await ServeConn(conn, std::move(handler));
  conn->Close();
  hub_.Unsubscribe(admission.session_id, conn);
  logger_.Info("WS 连接已断开",
               {{"conn_id", conn->id()}, {"user_id", admission.user_id}, {"session_id", admission.session_id}});
}

asio::awaitable<void> HandleConversationUpgrade(boost::beast::tcp_stream stream,
                                                http::request<http::string_body> request, std::string remote,
                                                AdmitFn admit, ServeFn serve, asio::any_io_executor blocking,
                                                log::Logger logger, std::string upgrade_failed_log) {
  Admitted admitted;
  if (blocking) {
    auto admitting = AdmitOn(&admit, &request.base());
    admitted = co_await asio::co_spawn(blocking, std::move(admitting), asio::use_awaitable);
  } else {
    admitted = admit(request.base());
  }
  if (!*admitted) {
    auto response = ErrorResponse(admitted->error(), request.version(), false);
    auto [ec, n] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    (void)ec;  // the client went away: nothing more to do
    boost::beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_return;
  }
  WebSocket ws(std::move(stream));
  ApplyUpgradeSettings(ws, (*admitted)->token);
  auto [ec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    logger.Warn(upgrade_failed_log, {{"error", ec.message()}, {"remote", remote}});
    co_return;
  }
  Admission admission = std::move(**admitted);
  auto serving = serve(std::move(ws), std::move(admission), std::move(remote));
  co_await std::move(serving);
}

asio::awaitable<void> AgentEventsGateway::Handle(boost::beast::tcp_stream stream,
                                                 http::request<http::string_body> request, std::string remote) {
  AdmitFn admit = [this](const UpgradeRequest& r) { return Admit(r); };
  ServeFn serve = [this](WebSocket ws, Admission admission, std::string from) {
    return Serve(std::move(ws), std::move(admission), std::move(from));
  };
  auto handling = HandleConversationUpgrade(std::move(stream), std::move(request), std::move(remote), std::move(admit),
                                            std::move(serve), options_.blocking, logger_);
  co_await std::move(handling);
}

}  // namespace talveron::ws
