// /ws/studio: the project channel of the web workspace. One connection
// follows one project: it receives every stored event of the project,
// catches up after a reconnect by the project's event sequence ("sync"),
// and carries the user's commands on the project's conversations: chat
// messages, cancelling a run by its id and answering approvals. Every
// command is checked against the project: writable, and the conversation,
// run or interaction named must belong to it.
//
// Chat messages run in background tasks of their own, as on /ws/chat; the
// reader loop handles every other frame in turn.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/app/chat.h"
#include "internal/app/interaction_replies.h"
#include "internal/app/run_control.h"
#include "internal/event/envelope.h"
#include "internal/ws/conn_io.h"
#include "internal/ws/gateway.h"
#include "internal/ws/hub.h"
#include "internal/ws/studio_access.h"
#include "internal/ws/upgrade.h"
#include "internal/ws/upgrade_gateway.h"
#include "internal/ws/uplink.h"
#include "pkg/core/task_group.h"
#include "pkg/log/log.h"

namespace talveron::ws {

// What the commands of a connection call. chat is required; runs, replies
// and structured may be null (not installed: the commands that need them
// answer so). All given must outlive the gateway.
struct StudioServices {
  app::ChatHandler& chat;
  app::RunControl* runs = nullptr;
  app::InteractionReplies* replies = nullptr;
  app::StructuredInteractions* structured = nullptr;
};

class StudioGateway final : public UpgradeGateway {
 public:
  struct Options {
    ConnOptions conn;
    boost::asio::any_io_executor blocking;  // worker pool for the checks and replays; inline when empty
  };

  // syncer and access may be null (not installed); all given must outlive
  // the gateway.
  StudioGateway(Hub& hub, TokenVerifier verify, StudioServices services, event::ProjectEventReplayer* syncer,
                StudioAccess* access, log::Logger logger, Options options);
  // Waits for the message tasks still running.
  ~StudioGateway();

  // Installs the presence hook before serving; later connections call it.
  void SetProjectPresence(ProjectPresence* presence) { presence_ = presence; }

  // The checks before the upgrade, in order: the WebSocket layer's (400,
  // 403 for another origin), the token (401 with the authentication code,
  // 500 INTERNAL_ERROR "服务内部错误" without a log line), the query
  // parameter project_id (400 WS_BAD_MESSAGE "project_id 不能为空"), the
  // user's unarchived project (404 PROJECT_NOT_FOUND "Project 不存在").
  std::expected<Admission, HttpRefusal> Admit(const UpgradeRequest& request) override;
  boost::asio::awaitable<void> Serve(WebSocket ws, Admission admission, std::string remote) override;

  // One frame of a client: user_id and project_id are the connection's.
  boost::asio::awaitable<void> HandleUplink(std::shared_ptr<Conn> conn, std::string message, std::string user_id,
                                            std::string project_id);

  // Waits until every message task started so far has ended.
  void WaitMessages() { tasks_.Wait(); }
  // Waits until n message tasks have been started in all, or deadline
  // passes.
  bool WaitMessagesStarted(size_t n, std::chrono::steady_clock::time_point deadline) {
    return tasks_.WaitStarted(n, deadline);
  }

 private:
  // The checks of a chat message that need the store (writable project,
  // conversation of the project) and the cancellation it asks for; sets
  // proceed when the message is to run. Runs off the I/O threads.
  std::optional<Reply> AdmitMessage(const std::string& user_id, const std::string& project_id,
                                    const UplinkMessage& frame, bool& proceed);
  // The reply of a refused or failed cancellation; none when it succeeded.
  // Runs off the I/O threads.
  std::optional<Reply> CancelRunByID(const std::string& user_id, const std::string& project_id,
                                     const std::string& run_id);
  // The message's run, in its background task.
  void ExecuteMessage(const std::shared_ptr<Conn>& conn, const std::string& user_id, const UplinkMessage& frame);
  // The reply of a refused or failed answer; none when it was taken.
  std::optional<Reply> ReplyInteraction(const std::string& user_id, const std::string& project_id,
                                        const UplinkMessage& frame);
  std::optional<Reply> CancelInteraction(const std::string& user_id, const std::string& project_id,
                                         const std::string& interaction_id);

  Hub& hub_;
  TokenVerifier verify_;
  StudioServices services_;
  event::ProjectEventReplayer* syncer_;
  StudioAccess* access_;
  const log::Logger logger_;
  ProjectPresence* presence_ = nullptr;
  Options options_;
  core::TaskGroup tasks_;
};

}  // namespace talveron::ws
