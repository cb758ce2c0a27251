// /ws/agent-events: the read-only live event stream of one conversation,
// with the replay of what a reconnecting client missed. Mounted as every
// gateway is (upgrade_gateway.h).
#pragma once

#include <expected>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/event/envelope.h"
#include "internal/ws/conn_io.h"
#include "internal/ws/hub.h"
#include "internal/ws/upgrade.h"
#include "internal/ws/upgrade_gateway.h"
#include "internal/ws/upgrade_request.h"
#include "pkg/log/log.h"

namespace talveron::app {
class Conversations;
}

namespace talveron::ws {

// The checks of an event route's upgrade request, in order: the WebSocket
// layer's (400, 403 for another origin), the token (401 with the
// authentication code, 500 on an internal failure), the conversation of a
// non-empty session_id query parameter (404 CHAT_SESSION_NOT_FOUND "会话不存在"
// when unknown or another user's, 500 on a store failure). Reads the
// conversations.
std::expected<Admission, HttpRefusal> AdmitConversationUpgrade(const UpgradeRequest& request,
                                                               const TokenVerifier& verify,
                                                               app::Conversations& conversations,
                                                               const log::Logger& logger);

class AgentEventsGateway final : public UpgradeGateway {
 public:
  struct Options {
    ConnOptions conn;                       // heartbeat, limits (read limit 1 MiB)
    boost::asio::any_io_executor blocking;  // worker pool for store reads; inline when empty
  };

  // replayer may be null (then a sync answers SYNC_FAILED).
  // conversations must outlive the gateway.
  AgentEventsGateway(Hub& hub, TokenVerifier verify, app::Conversations& conversations, event::EventReplayer* replayer,
                     log::Logger logger, Options options);

  // The checks before the upgrade, in order: the WebSocket layer's (400,
  // 403 for another origin), the token (401 with the authentication code,
  // 500 on an internal failure), the conversation (404
  // CHAT_SESSION_NOT_FOUND "会话不存在" when unknown or another user's, 500
  // on a store failure). Reads the store: call it off the I/O threads, or
  // use Handle.
  std::expected<Admission, HttpRefusal> Admit(const UpgradeRequest& request) override;

  // Serves an upgraded connection until its reader ends, then unsubscribes
  // it. remote is the client's address, for logs.
  boost::asio::awaitable<void> Serve(WebSocket ws, Admission admission, std::string remote) override;

 private:
  Hub& hub_;
  TokenVerifier verify_;
  app::Conversations& conversations_;
  event::EventReplayer* replayer_;
  const log::Logger logger_;
  Options options_;
};

}  // namespace talveron::ws
