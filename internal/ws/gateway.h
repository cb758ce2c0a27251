// /ws/agent-events: the read-only live event stream of one conversation,
// with the replay of what a reconnecting client missed.
//
// A listener mounts it in one of two ways:
//   - co_await gateway.Handle(std::move(stream), request, remote): checks,
//     answers a refusal, upgrades and serves;
//   - or it calls Admit, answers a refusal with ErrorResponse itself,
//     accepts the upgrade after ApplyUpgradeSettings(ws, admission.token)
//     and hands the stream to Serve.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/event/envelope.h"
#include "internal/ws/conn_io.h"
#include "internal/ws/hub.h"
#include "internal/ws/upgrade.h"
#include "internal/ws/upgrade_request.h"
#include "pkg/log/log.h"

namespace talveron::store {
class Store;
}

namespace talveron::ws {

// What the checks before the upgrade established.
struct Admission {
  std::string user_id;
  std::string session_id;  // may be empty: only events without conversation and project
  std::string project_id;  // the project a Studio connection follows
  TokenSource token;
};

// The checks of an event route's upgrade request, in order: the WebSocket
// layer's (400, 403 for another origin), the token (401 with the
// authentication code, 500 on an internal failure), the conversation of a
// non-empty session_id query parameter (404 CHAT_SESSION_NOT_FOUND "会话不存在"
// when unknown or another user's, 500 on a store failure). Reads the store.
std::expected<Admission, HttpRefusal> AdmitConversationUpgrade(const UpgradeRequest& request,
                                                               const TokenVerifier& verify, store::Store& store,
                                                               const log::Logger& logger);

// Answers the refusal or accepts the upgrade (ApplyUpgradeSettings), then
// hands the stream to serve; the checks run on blocking when it is set.
// The upgrade's failure is logged at warn level as upgrade_failed_log.
using AdmitFn = std::function<std::expected<Admission, HttpRefusal>(const UpgradeRequest&)>;
using ServeFn = std::function<boost::asio::awaitable<void>(WebSocket, Admission, std::string)>;
boost::asio::awaitable<void> HandleConversationUpgrade(
    boost::beast::tcp_stream stream, boost::beast::http::request<boost::beast::http::string_body> request,
    std::string remote, AdmitFn admit, ServeFn serve, boost::asio::any_io_executor blocking, log::Logger logger,
    std::string upgrade_failed_log = "WS 升级失败");

class AgentEventsGateway {
 public:
  struct Options {
    ConnOptions conn;                       // heartbeat, limits (read limit 1 MiB)
    boost::asio::any_io_executor blocking;  // worker pool for store reads; inline when empty
  };

  // replayer may be null (then a sync answers SYNC_FAILED).
  AgentEventsGateway(Hub& hub, TokenVerifier verify, store::Store& store, event::EventReplayer* replayer,
                     log::Logger logger, Options options);

  // The checks before the upgrade, in order: the WebSocket layer's (400,
  // 403 for another origin), the token (401 with the authentication code,
  // 500 on an internal failure), the conversation (404
  // CHAT_SESSION_NOT_FOUND "会话不存在" when unknown or another user's, 500
  // on a store failure). Reads the store: call it off the I/O threads, or
  // use Handle.
  std::expected<Admission, HttpRefusal> Admit(const UpgradeRequest& request);

  // Serves an upgraded connection until its reader ends, then unsubscribes
  // it. remote is the client's address, for logs.
  boost::asio::awaitable<void> Serve(WebSocket ws, Admission admission, std::string remote);

  // The whole request: checks, the refusal answer or the upgrade, serving.
  boost::asio::awaitable<void> Handle(boost::beast::tcp_stream stream,
                                      boost::beast::http::request<boost::beast::http::string_body> request,
                                      std::string remote);

 private:
  Hub& hub_;
  TokenVerifier verify_;
  store::Store& store_;
  event::EventReplayer* replayer_;
  const log::Logger logger_;
  Options options_;
};

}  // namespace talveron::ws
