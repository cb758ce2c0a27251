/*
 * Serves a chat connection from the admission check to the unsubscribe, turning its frames into
 * replays, cancellations, agent runs and approval answers. Serve subscribes the connection to its
 * conversation and passes each message read to HandleUplink, which picks the work by the frame's
 * type. The read loop awaits that handler, so a cancellation or approval holds back the
 * connection's next frame until it is done, while a chat message is handed to tasks_ and reading
 * goes on. CancelRun, InterruptRun and HandleInteractionReply return a reply only on failure;
 * their success sends nothing from here.
 */
#include "internal/ws/chat_gateway.h"

#include <utility>

#include "internal/ws/sync.h"

namespace talveron::ws {

namespace asio = boost::asio;

namespace {

using MaybeReply = std::optional<Reply>;

Reply Error(std::string code, std::string message) { return ErrorReply{std::move(code), std::move(message)}; }

}  // namespace

// The base is initialised before the members, so it receives options.blocking and logger while
// both are still whole; the moves into logger_ and options_ come afterwards.
ChatGateway::ChatGateway(Hub& hub, TokenVerifier verify, app::Conversations& conversations, app::ChatHandler& chat,
                         app::RunControl& runs, app::InteractionReplies& replies, event::EventReplayer* replayer,
                         log::Logger logger, Options options)
    : UpgradeGateway(options.blocking, logger, "WS 升级失败"),
      hub_(hub),
      verify_(std::move(verify)),
      conversations_(conversations),
      chat_(chat),
      runs_(runs),
      replies_(replies),
      replayer_(replayer),
      logger_(std::move(logger)),
      options_(std::move(options)) {}

// The message tasks use this gateway's members, so they must end before any member is destroyed.
ChatGateway::~ChatGateway() { tasks_.Wait(); }

std::expected<Admission, HttpRefusal> ChatGateway::Admit(const UpgradeRequest& request) {
  return AdmitConversationUpgrade(request, verify_, conversations_, logger_);
}

asio::awaitable<void> ChatGateway::Serve(WebSocket ws, Admission admission, std::string remote) {
  auto conn = NewConn(std::move(ws), admission.user_id, logger_, options_.conn);
  // Subscribing before the pumps start lets an event queued in the meantime wait in the
  // connection's send queue instead of being missed.
  hub_.Subscribe(admission.session_id, conn);
  logger_.Info("WS 对话连接已建立", {{"conn_id", conn->id()},
                                     {"user_id", admission.user_id},
                                     {"session_id", admission.session_id},
                                     {"remote", remote}});
  std::string user_id = admission.user_id;
  std::string session_id = admission.session_id;
  // The handler itself does not prolong the connection's life; each call takes a strong reference
  // that lasts while its frame is handled.
  std::weak_ptr<Conn> weak = conn;
  FrameHandler handler = [this, weak, user_id, session_id](std::string message) -> asio::awaitable<void> {
    std::shared_ptr<Conn> self = weak.lock();
    if (!self) co_return;
    // Copied for each message, because HandleUplink takes its strings over while the captured ones
    // must serve later frames.
    std::string user = user_id;
    std::string session = session_id;
    co_await HandleUplink(std::move(self), std::move(message), std::move(user), std::move(session));
  };
  co_await ServeConn(conn, std::move(handler));
  // The read loop has normally closed the connection by now, and a second Close returns at once.
  // Closing comes before the unsubscribe, so a thread waiting for room in this connection's queue
  // is released first.
  conn->Close();
  hub_.Unsubscribe(admission.session_id, conn);
  logger_.Info("WS 对话连接已断开",
               {{"conn_id", conn->id()}, {"user_id", admission.user_id}, {"session_id", admission.session_id}});
}

asio::awaitable<void> ChatGateway::HandleUplink(std::shared_ptr<Conn> conn, std::string message, std::string user_id,
                                                std::string session_id) {
  // Arguments of awaited calls are named values, never temporaries: g++ 12
  // may destroy a temporary of a co_await operand twice.
  auto decoded = DecodeUplink(message);
  if (!decoded) {
    Reply bad = Error("WS_BAD_MESSAGE", "消息不是合法 JSON");
    co_await AsyncReply(*conn, std::move(bad));
    co_return;
  }
  UplinkMessage frame = std::move(*decoded);
  if (frame.type == "sync") {
    std::string last_event_id = frame.last_event_id;
    co_await HandleSync(*conn, replayer_, std::move(session_id), std::move(last_event_id), logger_, options_.blocking);
    co_return;
  }
  if (frame.type == "chat.cancel") {
    if (frame.session_id.empty()) {
      Reply bad = Error("WS_BAD_MESSAGE", "session_id 不能为空");
      co_await AsyncReply(*conn, std::move(bad));
      co_return;
    }
    // The target is the conversation named in the frame, which may differ from the one this
    // connection follows; "sync" and "interaction.reply" use the connection's own. The user is the
    // connection's in each case.
    std::function<MaybeReply()> cancel = [this, conn, user_id, target = frame.session_id] {
      return CancelRun(*conn, user_id, target);
    };
    co_await ReplyFromBlocking(*conn, options_.blocking, std::move(cancel));
    co_return;
  }
  if (frame.type == "chat.message") {
    // Either part is enough: empty text with one attachment passes, empty text without attachments
    // is refused.
    if (frame.session_id.empty() || (frame.text.empty() && frame.attachments.empty())) {
      Reply bad = Error("WS_BAD_MESSAGE", "session_id 及 text/attachments 不能为空");
      co_await AsyncReply(*conn, std::move(bad));
      co_return;
    }
    if (!ChatReasoningOptionsAccepted(frame.reasoning_effort, frame.reasoning_visibility)) {
      Reply bad = Error("WS_BAD_MESSAGE", "reasoning_effort 或 reasoning_visibility 非法");
      co_await AsyncReply(*conn, std::move(bad));
      co_return;
    }
    if (frame.interrupt_current) {
      // The cancellation runs before the message's task starts, so the new
      // message waits for the cancelled run.
      bool cancelled = true;
      // The flag is captured by reference: it lives in this coroutine's frame, which stays
      // suspended until the call has ended, so the worker's write comes before the test below.
      std::function<MaybeReply()> cancel = [this, conn, user_id, target = frame.session_id, &cancelled] {
        auto reply = InterruptRun(*conn, user_id, target);
        cancelled = !reply.has_value();
        return reply;
      };
      co_await ReplyFromBlocking(*conn, options_.blocking, std::move(cancel));
      // After a failed cancellation the message is dropped, not started beside the old run; the
      // error reply is its only answer.
      if (!cancelled) co_return;
    }
    // The task owns its copies of the connection pointer, user and frame, since this coroutine
    // returns without waiting for it.
    tasks_.Spawn([this, conn, user_id, frame = std::move(frame)] { HandleChatMessage(conn, user_id, frame); });
    co_return;
  }
  if (frame.type == "interaction.reply") {
    std::function<MaybeReply()> reply = [this, conn, user_id, session_id, frame = std::move(frame)] {
      return HandleInteractionReply(*conn, user_id, session_id, frame);
    };
    co_await ReplyFromBlocking(*conn, options_.blocking, std::move(reply));
    co_return;
  }
  Reply unknown = Error("WS_UNKNOWN_TYPE", "未知消息类型: " + frame.type);
  co_await AsyncReply(*conn, std::move(unknown));
}

// The background context does not end with the connection, so a client that leaves does not abort
// a cancellation under way.
std::optional<Reply> ChatGateway::CancelRun(const Conn&, const std::string& user_id, const std::string& session_id) {
  auto cancelled = runs_.CancelRun(core::Context::Background(), user_id, session_id);
  if (!cancelled) return Error("CHAT_MESSAGE_FAILED", cancelled.error().Message());
  return std::nullopt;
}

std::optional<Reply> ChatGateway::InterruptRun(const Conn& conn, const std::string& user_id,
                                               const std::string& session_id) {
  // With nothing running the message is an ordinary one.
  if (!runs_.HasActiveRun(session_id)) return std::nullopt;
  // The run may end between the check and this call; the result of CancelRun then decides whether
  // the new message goes on.
  return CancelRun(conn, user_id, session_id);
}

void ChatGateway::HandleChatMessage(const std::shared_ptr<Conn>& conn, const std::string& user_id,
                                    const UplinkMessage& frame) {
  app::ChatOutcome outcome = chat_.HandleChat(core::Context::Background(), ChatMessageOf(user_id, frame));
  if (!outcome.error) return;
  logger_.Warn(
      "对话消息处理失败",
      {{"error", *outcome.error}, {"conn_id", conn->id()}, {"user_id", user_id}, {"session_id", frame.session_id}});
  // SendReply may block for room in the queue, which suits a task thread but not the I/O thread.
  // If the client has gone, the error is only logged.
  conn->SendReply(ErrorReply{"CHAT_MESSAGE_FAILED", outcome.error->Message()});
}

std::optional<Reply> ChatGateway::HandleInteractionReply(const Conn& conn, const std::string& user_id,
                                                         const std::string& session_id, const UplinkMessage& frame) {
  // An absent approved is refused, but a present false is a valid answer: it passes this test and
  // reaches Reply as a rejection.
  if (frame.interaction_id.empty() || !frame.approved) {
    return Error("WS_BAD_MESSAGE", "interaction_id 与 approved 不能为空");
  }
  const core::Context ctx = core::Context::Background();
  // Reply below receives neither user nor conversation, so this call is what ties the answer to
  // both and must succeed first.
  auto authorized = replies_.AuthorizeReply(ctx, user_id, session_id, frame.interaction_id);
  if (!authorized) {
    logger_.Warn("交互应答归属校验失败", {{"error", authorized.error()},
                                          {"conn_id", conn.id()},
                                          {"user_id", user_id},
                                          {"session_id", session_id},
                                          {"interaction_id", frame.interaction_id}});
    return Error("INTERACTION_REPLY_FAILED", authorized.error().Message());
  }
  auto replied = replies_.Reply(ctx, frame.interaction_id, *frame.approved);
  if (!replied) {
    logger_.Warn("交互应答处理失败", {{"error", replied.error()},
                                      {"conn_id", conn.id()},
                                      {"user_id", user_id},
                                      {"interaction_id", frame.interaction_id}});
    return Error("INTERACTION_REPLY_FAILED", replied.error().Message());
  }
  logger_.Info("交互应答已受理", {{"conn_id", conn.id()},
                                  {"user_id", user_id},
                                  {"interaction_id", frame.interaction_id},
                                  {"approved", *frame.approved}});
  return std::nullopt;
}

}  // namespace talveron::ws
