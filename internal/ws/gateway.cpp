/*
 * Admits upgrade requests for a conversation's event stream and serves the connections that
 * result. Admit turns a request into an Admission or an HTTP refusal; Serve then takes that
 * Admission, joins the connection to the hub for live events and hands each client message to the
 * uplink handler, which can replay stored ones. When the reader ends, the connection is closed and
 * leaves the hub.
 */
#include "internal/ws/gateway.h"

#include <memory>
#include <optional>
#include <utility>

#include "internal/app/conversations.h"
#include "internal/app/errors.h"
#include "internal/ws/agent_events.h"

namespace talveron::ws {

namespace asio = boost::asio;

// The base is initialised first, so it gets logger and options.blocking before the members move
// them away.
AgentEventsGateway::AgentEventsGateway(Hub& hub, TokenVerifier verify, app::Conversations& conversations,
                                       event::EventReplayer* replayer, log::Logger logger, Options options)
    : UpgradeGateway(options.blocking, logger, "WS 升级失败"),
      hub_(hub),
      verify_(std::move(verify)),
      conversations_(conversations),
      replayer_(replayer),
      logger_(std::move(logger)),
      options_(std::move(options)) {}

std::expected<Admission, HttpRefusal> AdmitConversationUpgrade(const UpgradeRequest& request,
                                                               const TokenVerifier& verify,
                                                               app::Conversations& conversations,
                                                               const log::Logger& logger) {
  if (auto refused = CheckUpgrade(request)) return std::unexpected(*refused);
  Admission admission;
  admission.token = ExtractToken(request);
  auto user = CheckToken(verify, admission.token.token, logger, AuthLog::kLogInternal);
  if (!user) return std::unexpected(user.error());
  admission.user_id = std::move(*user);
  admission.session_id = QueryParam(request.target(), "session_id");
  // Without a session_id no ownership is checked, and Serve subscribes the connection under the
  // empty id.
  if (!admission.session_id.empty()) {
    auto owned = conversations.Owned(admission.user_id, admission.session_id);
    // Not found and other failures part here: only the first becomes the client's 404.
    if (!owned && !core::Is(owned.error(), app::ErrNotFound)) {
      return std::unexpected(HttpRefusal{500, "INTERNAL_ERROR", "服务内部错误"});
    }
    if (!owned) {
      return std::unexpected(HttpRefusal{404, "CHAT_SESSION_NOT_FOUND", "会话不存在"});
    }
  }
  return admission;
}

std::expected<Admission, HttpRefusal> AgentEventsGateway::Admit(const UpgradeRequest& request) {
  return AdmitConversationUpgrade(request, verify_, conversations_, logger_);
}

asio::awaitable<void> AgentEventsGateway::Serve(WebSocket ws, Admission admission, std::string remote) {
  auto conn = NewConn(std::move(ws), admission.user_id, logger_, options_.conn);
  // Joined before the reader runs, so live events already reach the connection when a sync is
  // handled, and an event published meanwhile is not missed.
  hub_.Subscribe(admission.session_id, conn);
  logger_.Info("WS 连接已建立", {{"conn_id", conn->id()},
                                 {"user_id", admission.user_id},
                                 {"session_id", admission.session_id},
                                 {"remote", remote}});
  // The handler may hold a bare pointer because conn, in this coroutine's frame, outlives
  // ServeConn.
  Conn* raw = conn.get();
  std::string session_id = admission.session_id;
  FrameHandler handler = [this, raw, session_id](std::string message) -> asio::awaitable<void> {
    // Each message moves its own copy; the captured id must last for the next one.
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

}  // namespace talveron::ws
