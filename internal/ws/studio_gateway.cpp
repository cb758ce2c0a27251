/*
 * Admits WebSocket upgrades for one project each, then keeps the connection subscribed in the hub
 * while its frames are turned into commands. Each frame is decoded and dispatched by type; checks,
 * cancellations and interaction answers run through the blocking executor, and an optional reply
 * carries a refusal back, with none meaning there is nothing to say. A chat message is first
 * admitted, then run in a background task that shares the connection and reports only failure. The
 * task group ties those tasks to the gateway's lifetime.
 */
#include "internal/ws/studio_gateway.h"

#include <utility>

#include "internal/ws/chat_dispatch.h"
#include "internal/ws/sync.h"

namespace talveron::ws {

namespace asio = boost::asio;

namespace {

using MaybeReply = std::optional<Reply>;

Reply Refusal(std::string code, std::string message) { return ErrorReply{std::move(code), std::move(message)}; }

constexpr std::string_view kStudioBadMessage = "WS_BAD_MESSAGE";
// Used for a failed message and for a failed or uninstalled run cancellation alike, so a client
// tells the two apart by the text, not by the code.
constexpr std::string_view kStudioChatFailed = "CHAT_MESSAGE_FAILED";
constexpr std::string_view kStudioReplyFailed = "INTERACTION_REPLY_FAILED";

}  // namespace

// The base is initialised before the members, so it copies options.blocking and logger while both
// are still whole; options_ and logger_ move from them afterwards.
StudioGateway::StudioGateway(Hub& hub, TokenVerifier verify, StudioServices services,
                             event::ProjectEventReplayer* syncer, StudioAccess* access, log::Logger logger,
                             Options options)
    : UpgradeGateway(options.blocking, logger, "Studio WS 升级失败"),
      hub_(hub),
      verify_(std::move(verify)),
      services_(services),
      syncer_(syncer),
      access_(access),
      logger_(std::move(logger)),
      options_(std::move(options)) {}

// The tasks capture this and use services_ and logger_, so they must end before the members are
// destroyed.
StudioGateway::~StudioGateway() { tasks_.Wait(); }

// Each check returns at the first refusal, so the store is not asked about a project until the
// token has given a user id.
std::expected<Admission, HttpRefusal> StudioGateway::Admit(const UpgradeRequest& request) {
  if (auto refused = CheckUpgrade(request)) return std::unexpected(*refused);
  Admission admission;
  admission.token = ExtractToken(request);
  auto user = CheckToken(verify_, admission.token.token, logger_, AuthLog::kQuiet);
  if (!user) return std::unexpected(user.error());
  admission.user_id = std::move(*user);
  admission.project_id = QueryParam(request.target(), "project_id");
  if (admission.project_id.empty()) {
    return std::unexpected(HttpRefusal{400, std::string(kStudioBadMessage), "project_id 不能为空"});
  }
  // A gateway without access checks refuses here rather than letting everyone in. Every failed
  // status becomes the same 404, so the answer doesn't tell a foreign project from a missing one.
  if (access_ == nullptr || !access_->ProjectOwnedByUser(admission.user_id, admission.project_id)) {
    return std::unexpected(HttpRefusal{404, "PROJECT_NOT_FOUND", "Project 不存在"});
  }
  return admission;
}

asio::awaitable<void> StudioGateway::Serve(WebSocket ws, Admission admission, std::string remote) {
  auto conn = NewConn(std::move(ws), admission.user_id, logger_, options_.conn);
  // Subscribing comes before any frame is handled, so a sync is answered on a connection already
  // registered for live events; the other order would leave a gap between replay and live
  // delivery.
  hub_.SubscribeProject(admission.project_id, conn);
  if (presence_ != nullptr) presence_->Connected(admission.project_id);
  logger_.Info("Studio WS 已连接", {{"conn_id", conn->id()},
                                    {"user_id", admission.user_id},
                                    {"project_id", admission.project_id},
                                    {"remote", remote}});
  std::string user_id = admission.user_id;
  std::string project_id = admission.project_id;
  // The handler holds the connection weakly and so does not keep it alive by itself; lock() takes
  // a strong reference for the length of one frame.
  std::weak_ptr<Conn> weak = conn;
  FrameHandler handler = [this, weak, user_id, project_id](std::string message) -> asio::awaitable<void> {
    std::shared_ptr<Conn> self = weak.lock();
    if (!self) co_return;
    // The handler runs once per frame, so the captured ids are copied and only the copies are
    // moved on; moving the captures would leave the second frame without a user or project.
    std::string user = user_id;
    std::string project = project_id;
    co_await HandleUplink(std::move(self), std::move(message), std::move(user), std::move(project));
  };
  co_await ServeConn(conn, std::move(handler));
  // From here the steps of the start are undone: the connection is closed, then taken out of the
  // hub under the same project id, and the presence hook hears one Disconnected for its one
  // Connected.
  conn->Close();
  hub_.UnsubscribeProject(admission.project_id, conn);
  if (presence_ != nullptr) presence_->Disconnected(admission.project_id);
  logger_.Info("Studio WS 已断开",
               {{"conn_id", conn->id()}, {"user_id", admission.user_id}, {"project_id", admission.project_id}});
}

// Each branch awaits its work and ends with co_return, so at most one command is handled per
// frame. Shape errors such as an empty id are mostly refused here; the interaction commands check
// theirs in their own methods.
asio::awaitable<void> StudioGateway::HandleUplink(std::shared_ptr<Conn> conn, std::string message, std::string user_id,
                                                  std::string project_id) {
  // Arguments of awaited calls are named values, never temporaries: g++ 12
  // may destroy a temporary of a co_await operand twice.
  auto decoded = DecodeUplink(message);
  if (!decoded) {
    Reply bad = Refusal(std::string(kStudioBadMessage), "消息不是合法 JSON");
    co_await AsyncReply(*conn, std::move(bad));
    co_return;
  }
  UplinkMessage frame = std::move(*decoded);
  if (frame.type == "sync") {
    int64_t after = frame.after_sequence;
    // project_id may be moved away because this branch returns right after. A null syncer_ is
    // passed on as it is, and the client then gets SYNC_FAILED.
    co_await HandleProjectSync(*conn, syncer_, std::move(project_id), after, options_.blocking);
    co_return;
  }
  if (frame.type == "chat.message") {
    if (frame.session_id.empty() || (frame.text.empty() && frame.attachments.empty())) {
      Reply bad = Refusal(std::string(kStudioBadMessage), "session_id 及 text/attachments 不能为空");
      co_await AsyncReply(*conn, std::move(bad));
      co_return;
    }
    if (!ChatReasoningOptionsAccepted(frame.reasoning_effort, frame.reasoning_visibility)) {
      Reply bad = Refusal(std::string(kStudioBadMessage), "reasoning_effort 或 reasoning_visibility 非法");
      co_await AsyncReply(*conn, std::move(bad));
      co_return;
    }
    // The checks and the cancellation of the current run come before the
    // message's task starts, so the new message waits for the cancelled run.
    bool proceed = false;
    // Capturing locals by reference works because this coroutine stays suspended, with its frame
    // alive, until ReplyFromBlocking has finished.
    std::function<MaybeReply()> admit = [this, &user_id, &project_id, &frame, &proceed] {
      return AdmitMessage(user_id, project_id, frame, proceed);
    };
    co_await ReplyFromBlocking(*conn, options_.blocking, std::move(admit));
    // An empty reply is ambiguous: the message was either admitted or silently dropped. Only
    // proceed tells which.
    if (!proceed) co_return;
    // The task outlives this coroutine, so unlike the lambdas above it owns what it uses: a shared
    // reference to the connection, a copy of the user id and the moved frame.
    tasks_.Spawn([this, conn, user_id, frame = std::move(frame)] { ExecuteMessage(conn, user_id, frame); });
    co_return;
  }
  if (frame.type == "run.cancel" || frame.type == "chat.cancel") {
    if (frame.run_id.empty()) {
      Reply bad = Refusal(std::string(kStudioBadMessage), "run_id 不能为空");
      co_await AsyncReply(*conn, std::move(bad));
      co_return;
    }
    std::function<MaybeReply()> cancel = [this, &user_id, &project_id, &frame] {
      return CancelRunByID(user_id, project_id, frame.run_id);
    };
    co_await ReplyFromBlocking(*conn, options_.blocking, std::move(cancel));
    co_return;
  }
  if (frame.type == "interaction.reply") {
    std::function<MaybeReply()> reply = [this, &user_id, &project_id, &frame] {
      return ReplyInteraction(user_id, project_id, frame);
    };
    co_await ReplyFromBlocking(*conn, options_.blocking, std::move(reply));
    co_return;
  }
  if (frame.type == "interaction.cancel") {
    std::function<MaybeReply()> cancel = [this, &user_id, &project_id, &frame] {
      return CancelInteraction(user_id, project_id, frame.interaction_id);
    };
    co_await ReplyFromBlocking(*conn, options_.blocking, std::move(cancel));
    co_return;
  }
  Reply unknown = Refusal("WS_UNKNOWN_TYPE", "未知消息类型: " + frame.type);
  co_await AsyncReply(*conn, std::move(unknown));
}

// Returns a refusal to send, or none. With none, proceed is true for an admitted message and false
// for an interruption that names no run.
std::optional<Reply> StudioGateway::AdmitMessage(const std::string& user_id, const std::string& project_id,
                                                 const UplinkMessage& frame, bool& proceed) {
  proceed = false;
  if (access_ == nullptr || !access_->ProjectWritableByUser(user_id, project_id)) {
    return Refusal("PROJECT_INACTIVE", "Project 当前不可写，请先激活");
  }
  if (!access_->ConversationBelongsToProject(user_id, project_id, frame.session_id)) {
    return Refusal(std::string(kStudioBadMessage), "Conversation 不属于当前 Project");
  }
  if (frame.interrupt_current) {
    // Without the run to interrupt the message is dropped.
    if (frame.run_id.empty()) return std::nullopt;
    // A refused or failed cancellation also stops the new message: proceed is still false, and the
    // client gets the cancellation's error.
    if (auto refused = CancelRunByID(user_id, project_id, frame.run_id)) return refused;
  }
  proceed = true;
  return std::nullopt;
}

// Serves both the cancel commands and the interruption before a message, so both get the same
// ownership check and the same errors.
std::optional<Reply> StudioGateway::CancelRunByID(const std::string& user_id, const std::string& project_id,
                                                  const std::string& run_id) {
  if (access_ == nullptr || !access_->RunBelongsToProject(user_id, project_id, run_id)) {
    return Refusal(std::string(kStudioBadMessage), "Run 不属于当前 Project");
  }
  if (services_.runs == nullptr) return Refusal(std::string(kStudioChatFailed), "精确 Run 取消服务尚未装配");
  // The background context takes nothing from the connection, so a client that disconnects does
  // not withdraw a cancellation already under way.
  auto cancelled = services_.runs->CancelRunByID(core::Context::Background(), user_id, project_id, run_id);
  if (!cancelled) return Refusal(std::string(kStudioChatFailed), cancelled.error().Message());
  return std::nullopt;
}

// Success sends nothing from here. The shared connection keeps the object valid even if the client
// has left before the run fails.
void StudioGateway::ExecuteMessage(const std::shared_ptr<Conn>& conn, const std::string& user_id,
                                   const UplinkMessage& frame) {
  app::ChatOutcome outcome = services_.chat.HandleChat(core::Context::Background(), ChatMessageOf(user_id, frame));
  if (!outcome.error) return;
  logger_.Warn("Studio 对话消息处理失败",
               {{"error", *outcome.error}, {"conn_id", conn->id()}, {"session_id", frame.session_id}});
  conn->SendReply(ErrorReply{std::string(kStudioChatFailed), outcome.error->Message()});
}

// Two routes share these checks: a non-empty response goes to the structured service when there is
// one, otherwise the approval goes to replies. If a frame has both and structured is installed,
// response wins and approved is ignored.
std::optional<Reply> StudioGateway::ReplyInteraction(const std::string& user_id, const std::string& project_id,
                                                     const UplinkMessage& frame) {
  // approved is an optional, so this tests whether it was given, not its value: approved=false
  // with no response is a valid "no".
  if (frame.interaction_id.empty() || (frame.response.empty() && !frame.approved)) {
    return Refusal(std::string(kStudioBadMessage), "interaction_id 与 response 不能为空");
  }
  if (access_ == nullptr || !access_->ProjectWritableByUser(user_id, project_id)) {
    return Refusal("PROJECT_INACTIVE", "Project 当前不可写，请先激活");
  }
  if (!access_->InteractionBelongsToProject(user_id, project_id, frame.interaction_id)) {
    return Refusal(std::string(kStudioBadMessage), "Interaction 不属于当前 Project");
  }
  // Asked before the route is chosen, so the structured route needs replies installed too.
  if (services_.replies == nullptr) return Refusal(std::string(kStudioReplyFailed), "交互服务未装配");
  app::StructuredInteractions* structured = services_.structured;
  if (structured != nullptr && !frame.response.empty()) {
    // A missing source_revision is passed as 0, which the structured interface takes as no
    // revision seen.
    auto replied = structured->ReplyStructured(core::Context::Background(), user_id, project_id, frame.interaction_id,
                                               frame.response, frame.source_revision.value_or(0));
    if (!replied) return Refusal(std::string(kStudioReplyFailed), replied.error().Message());
    return std::nullopt;
  }
  // Without a response only the yes-or-no answer of an approval is understood.
  if (!frame.approved) return Refusal(std::string(kStudioReplyFailed), "当前服务只支持 confirm");
  auto replied = services_.replies->Reply(core::Context::Background(), frame.interaction_id, *frame.approved);
  if (!replied) return Refusal(std::string(kStudioReplyFailed), replied.error().Message());
  return std::nullopt;
}

// Cancelling has no fallback to the yes-or-no service: with replies installed but structured null,
// the client is told that cancelling is not installed.
std::optional<Reply> StudioGateway::CancelInteraction(const std::string& user_id, const std::string& project_id,
                                                      const std::string& interaction_id) {
  if (interaction_id.empty()) return Refusal(std::string(kStudioBadMessage), "interaction_id不能为空");
  if (access_ == nullptr || !access_->ProjectWritableByUser(user_id, project_id)) {
    return Refusal("PROJECT_INACTIVE", "Project当前不可写，请先激活");
  }
  if (!access_->InteractionBelongsToProject(user_id, project_id, interaction_id)) {
    return Refusal(std::string(kStudioBadMessage), "Interaction不属于当前Project");
  }
  app::StructuredInteractions* structured = services_.structured;
  if (structured == nullptr) return Refusal(std::string(kStudioReplyFailed), "交互取消服务未装配");
  auto cancelled = structured->CancelStructured(core::Context::Background(), user_id, project_id, interaction_id);
  if (!cancelled) return Refusal(std::string(kStudioReplyFailed), cancelled.error().Message());
  return std::nullopt;
}

}  // namespace talveron::ws
