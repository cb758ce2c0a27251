// /ws/chat: the conversation channel. A client follows one conversation's
// live events exactly as on /ws/agent-events and, on the same connection,
// sends user messages, cancels the running answer and answers approvals.
//
// Each chat message runs in a background task of its own (TaskGroup) with
// a fresh background context, so closing the connection never stops its
// run; the reader loop goes on at once, so cancellations and approval
// answers get through while an answer runs.
#pragma once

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
#include "internal/ws/chat_dispatch.h"
#include "internal/ws/conn_io.h"
#include "internal/ws/gateway.h"
#include "internal/ws/hub.h"
#include "internal/ws/upgrade.h"
#include "internal/ws/upgrade_gateway.h"
#include "internal/ws/uplink.h"
#include "pkg/core/task_group.h"
#include "pkg/log/log.h"

namespace talveron::app {
class Conversations;
}

namespace talveron::ws {

class ChatGateway final : public UpgradeGateway {
 public:
  struct Options {
    ConnOptions conn;
    boost::asio::any_io_executor blocking;  // worker pool for the upgrade checks and replays; inline when empty
  };

  // replayer may be null (not installed); all given must outlive the
  // gateway.
  ChatGateway(Hub& hub, TokenVerifier verify, app::Conversations& conversations, app::ChatHandler& chat,
              app::RunControl& runs, app::InteractionReplies& replies, event::EventReplayer* replayer,
              log::Logger logger, Options options);
  // Waits for the message tasks still running.
  ~ChatGateway();

  // The checks before the upgrade (AdmitConversationUpgrade).
  std::expected<Admission, HttpRefusal> Admit(const UpgradeRequest& request) override;
  boost::asio::awaitable<void> Serve(WebSocket ws, Admission admission, std::string remote) override;

  // One frame of a client: user_id and session_id are the connection's.
  boost::asio::awaitable<void> HandleUplink(std::shared_ptr<Conn> conn, std::string message, std::string user_id,
                                            std::string session_id);

  // Waits until every message task started so far has ended.
  void WaitMessages() { tasks_.Wait(); }
  // Waits until n message tasks have been started in all, or deadline
  // passes.
  bool WaitMessagesStarted(size_t n, std::chrono::steady_clock::time_point deadline) {
    return tasks_.WaitStarted(n, deadline);
  }

 private:
  // The reply of a failed cancellation; none when it succeeded. Calls
  // services: runs off the I/O threads.
  std::optional<Reply> CancelRun(const Conn& conn, const std::string& user_id, const std::string& session_id);
  // CancelRun for a message that interrupts the current answer: none when
  // the conversation has no run going.
  std::optional<Reply> InterruptRun(const Conn& conn, const std::string& user_id, const std::string& session_id);
  // The message's run, in its background task.
  void HandleChatMessage(const std::shared_ptr<Conn>& conn, const std::string& user_id, const UplinkMessage& frame);
  // The reply of a refused or failed answer; none when it was taken.
  std::optional<Reply> HandleInteractionReply(const Conn& conn, const std::string& user_id,
                                              const std::string& session_id, const UplinkMessage& frame);

  Hub& hub_;
  TokenVerifier verify_;
  app::Conversations& conversations_;
  app::ChatHandler& chat_;
  app::RunControl& runs_;
  app::InteractionReplies& replies_;
  event::EventReplayer* replayer_;
  const log::Logger logger_;
  Options options_;
  core::TaskGroup tasks_;
};

}  // namespace talveron::ws
