// Stopping runs on the wired server: "chat.cancel" and interrupt_current
// over /ws/chat, the run route's cancel, a cancellation meeting the run's
// own status change, deleting a conversation whose run waits for an
// approval, the host execution routes and the switch's hot reload, the
// settling of runs a previous process left, and the shutdown with runs
// still waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/agent/runtime/service.h"
#include "internal/bootstrap/runtime_wiring.h"
#include "internal/bootstrap/runtime_wiring_testing.h"
#include "internal/interaction/interaction_testing.h"
#include "internal/store/conversations.h"
#include "internal/store/errors.h"
#include "internal/store/interactions.h"
#include "internal/store/runs.h"
#include "internal/store/store.h"
#include "pkg/config/reloader.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap::runtime_wiring_test::run_control_wiring {
namespace {

// The leader asks to save an artifact (which needs approval), then answers.
constexpr const char* kWaitingScript =
    R"([{"content":"","tool_calls":[{"id":"c-put","name":"artifact_put","arguments":"{\"content\":\"x\"}"}]},)"
    R"({"content":"完成"}])";

// Fixture for runs that stop at an approval. StartServer brings the server up on the waiting
// script, Waiting drives a client's run to the approval request, and a test then ends that run and
// reads the frames that are left.
class RunControlTest : public ChatServerTest {
 protected:
  void StartServer(const std::function<void(config::Config&)>& adjust = nullptr,
                   agent::runtime::ModelBuilder build_model = nullptr) {
    // Set before Start, so the script is in place whenever the server reads it. An ASSERT here
    // returns from StartServer only, not from the calling test.
    ASSERT_TRUE(core::env::Set(agent::kernel::kMockScriptEnv, kWaitingScript));
    RuntimeOptions options;
    options.build_model = std::move(build_model);
    options.interaction_timers = &timers_;
    Start(adjust, std::move(options));
  }

  // The last frame returned is the one of the wanted type, which the tests read through back().
  // The frames are consumed, so the next read starts after it.
  static std::vector<core::Json> Until(Client& c, const std::string& type) { return FramesUntil(c, type); }
  static std::vector<std::string> Types(const std::vector<core::Json>& frames) { return FrameTypes(frames); }

  static bool Has(const std::vector<std::string>& types, const std::string& type) {
    return std::find(types.begin(), types.end(), type) != types.end();
  }

  // A conversation whose run waits for the approval of its first tool
  // call, with a client that has seen the request.
  std::string Waiting(Client& client) {
    // Reading up to the request also takes "run.waiting_input" off the connection, so a later
    // UntilDone holds only what happens after the wait began. The check inside is an EXPECT
    // because gtest's ASSERT macros need a function that returns void.
    const std::string session = CreateSession()["id"];
    Open(client, session);
    client.Send(Message(session, "保存一下"));
    auto asked = Until(client, "interaction.request");
    EXPECT_TRUE(Has(Types(asked), "run.waiting_input"));
    return session;
  }

  // Names the conversation, not the run: the server has to find the run that is active in it.
  static std::string Cancel(const std::string& session) {
    return core::Marshal(core::Json{{"type", "chat.cancel"}, {"session_id", session}});
  }

  // A body that does not parse gives a default Json instead of dereferencing a failed result, so
  // the caller's comparison reports the mismatch.
  core::Json Body(const server::http::ClientResponse& res) {
    auto parsed = core::Parse(res.body);
    return parsed ? *parsed : core::Json();
  }

  // Handed to the server by address; a test that starts the server twice passes the same object
  // both times.
  interaction::ManualTimers timers_;
};

TEST_F(RunControlTest, ChatCancelStopsARunWaitingForApprovalAndAnIdleCancelDoesNothing) {
  StartServer();
  Client client;
  const std::string session = Waiting(client);

  client.Send(Cancel(session));
  auto rest = UntilDone(client);
  auto types = Types(rest);
  EXPECT_TRUE(Has(types, "run.cancelling")) << core::Marshal(rest);
  EXPECT_TRUE(Has(types, "run.cancelled"));
  // The run must go from waiting to cancelled directly. A "run.running" here would mean the wait
  // ended as if it had been answered.
  EXPECT_FALSE(Has(types, "run.running"));
  EXPECT_FALSE(Has(types, "error"));
  // The order check needs the two presence checks above it: with "run.cancelled" missing, its find
  // returns end() and the comparison would still pass.
  EXPECT_LT(std::find(types.begin(), types.end(), "run.cancelling"),
            std::find(types.begin(), types.end(), "run.cancelled"));
  EXPECT_EQ(rest.back()["payload"]["cancelled"], true);
  auto runs = Runs(session);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "cancelled");
  // Ending the run must also close its open request, or the conversation would keep offering an
  // approval that no run is waiting for.
  auto pending = store::Interactions(app_->Store()).ListPendingInteractions(session);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());

  // Nothing runs now: the cancel gets no reply (frames are answered in
  // order) and changes nothing.
  client.Send(Cancel(session));
  // A frame with a known reply serves as a marker. Had the idle cancel produced any frame, that
  // one would be read first and the message check would fail.
  client.Send(R"({"type":"bogus"})");
  auto after = client.ReadJson();
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["message"], "未知消息类型: bogus") << core::Marshal(*after);
  // An equal revision shows that the idle cancel did not write to the finished run's row.
  EXPECT_EQ(Runs(session)[0].revision, runs[0].revision);
}

TEST_F(RunControlTest, InterruptCurrentCancelsTheWaitingRunBeforeTheNewMessageRuns) {
  StartServer();
  Client client;
  const std::string session = Waiting(client);

  core::Json next = {{"type", "chat.message"}, {"session_id", session}, {"text", "算了"}, {"interrupt_current", true}};
  client.Send(core::Marshal(next));
  // Two runs end on this connection, so UntilDone is called twice: the first read stops at the end
  // of the interrupted run, the second covers the run of the new message.
  auto cancelled = UntilDone(client);
  EXPECT_TRUE(Has(Types(cancelled), "run.cancelled"));
  EXPECT_EQ(cancelled.back()["payload"]["cancelled"], true);
  auto answered = UntilDone(client);
  EXPECT_TRUE(Has(Types(answered), "run.completed")) << core::Marshal(answered);
  // The interrupted run used up the script's tool call, so the new run gets the second entry and
  // completes without asking for approval.
  EXPECT_EQ(answered.back()["payload"]["text"], "完成");
  auto runs = Runs(session);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].status, "completed");  // newest first
  EXPECT_EQ(runs[1].status, "cancelled");
}

TEST_F(RunControlTest, DeletingAConversationWaitsForItsRunAndArchivesIt) {
  StartServer();
  Client client;
  const std::string session = Waiting(client);
  // Taken before the delete, as the base for the revision checks below: ending the run and
  // archiving together must raise the conversation's revision by exactly one.
  auto before = store::Conversations(app_->Store()).GetChatSession(session);
  ASSERT_TRUE(before);

  auto deleted = Http("DELETE", "/api/v1/chat/sessions/" + session);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  // The run had ended before the answer.
  auto runs = Runs(session);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "cancelled");

  // The client is still connected and sees the run end first and the archiving last, so reading up
  // to "conversation.archived" also collects the run's closing frames.
  auto frames = Until(client, "conversation.archived");
  auto types = Types(frames);
  EXPECT_TRUE(Has(types, "run.cancelled")) << core::Marshal(frames);
  EXPECT_TRUE(Has(types, "message.done"));
  const core::Json& archived = frames.back();
  EXPECT_EQ(archived["revision"], before->revision + 1);
  EXPECT_EQ(archived["resource_type"], "conversation");
  EXPECT_EQ(archived["payload"]["conversation"]["revision"], before->revision + 1);
  EXPECT_FALSE(archived["payload"]["conversation"]["archived_at"].is_null());

  // An archived conversation still exists, so a second delete is answered differently from one
  // with an unknown id: 500 with INTERNAL_ERROR against 404 with CHAT_SESSION_NOT_FOUND.
  auto again = Http("DELETE", "/api/v1/chat/sessions/" + session);
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(Body(again)["error"]["code"], "INTERNAL_ERROR");
  auto unknown = Http("DELETE", "/api/v1/chat/sessions/cs-missing");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Body(unknown)["error"]["code"], "CHAT_SESSION_NOT_FOUND");
}

TEST_F(RunControlTest, HostExecutionRoutes) {
  StartServer();
  const std::string session = CreateSession()["id"];
  const std::string target = "/api/v1/chat/sessions/" + session + "/host-execution";
  // Comparing the whole text pins the defaults as well as the exact set of fields: mode "ask",
  // everything else false.
  EXPECT_EQ(
      core::Marshal(Get(target)),
      R"({"execution":{"mode":"ask","host_execution_enabled":false,"host_execution_allowed":false,"busy":false}})");

  // Each body is refused with 400. Mode names are case-sensitive, so "Auto" is not "auto"; an
  // empty body and a flag of the wrong type share one message because both fail as the request is
  // decoded.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string code, message;
  } refusals[] = {
      {"capitalised mode", R"({"mode":"Auto"})", 400, "BAD_REQUEST", "执行模式仅支持 ask/auto/full"},
      {"host execution while the server forbids it", R"({"enabled":true})", 400, "BAD_REQUEST",
       "Server 未启用宿主执行"},
      {"empty body", "", 400, "BAD_REQUEST", "请求体不是合法 JSON"},
      {"flag of the wrong type", R"({"enabled":"yes"})", 400, "BAD_REQUEST", "请求体不是合法 JSON"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto res = Http("PUT", target, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(Body(res)["error"]["code"], c.code);
    EXPECT_EQ(Body(res)["error"]["message"], c.message);
  }

  // The mode can be set to "full" although the server forbids host execution. Only the mode
  // changes: the enabled and allowed flags stay false.
  auto set = Http("PUT", target, R"({"mode":"full"})");
  EXPECT_EQ(set.status, 200) << set.body;
  // Cuts trailing newlines before the exact comparison. For a body of newlines only,
  // find_last_not_of gives npos, npos + 1 wraps to 0, and the result is an empty string.
  EXPECT_EQ(
      set.body.substr(0, set.body.find_last_not_of('\n') + 1),
      R"({"execution":{"mode":"full","host_execution_enabled":false,"host_execution_allowed":false,"busy":false}})");
  EXPECT_EQ(Get(target)["execution"]["mode"], "full");
  // Switching host execution off also takes the mode back, here from "full" to "ask", though the
  // body names no mode.
  auto back_to_ask = Http("PUT", target, R"({"enabled":false})");
  EXPECT_EQ(Body(back_to_ask)["execution"]["mode"], "ask");

  for (const char* method : {"GET", "PUT"}) {
    // The body is a valid one, so the unknown conversation is the only reason left for the PUT to
    // be refused.
    auto unknown = Http(method, "/api/v1/chat/sessions/cs-missing/host-execution", R"({"mode":"ask"})");
    EXPECT_EQ(unknown.status, 404) << method;
    EXPECT_EQ(Body(unknown)["error"]["message"], "会话不存在");
  }

  // While a run goes: busy.
  Client client;
  const std::string running = Waiting(client);
  const std::string running_target = "/api/v1/chat/sessions/" + running + "/host-execution";
  // A run waiting for an approval counts as busy, although nothing is being computed.
  EXPECT_EQ(Get(running_target)["execution"]["busy"], true);
  auto busy = Http("PUT", running_target, R"({"mode":"auto"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Body(busy)["error"]["code"], "SESSION_BUSY");
  EXPECT_EQ(Body(busy)["error"]["message"], "会话正在运行，空闲后才能修改执行策略");

  // An archived conversation keeps its policy readable, not writable.
  ASSERT_EQ(Http("DELETE", "/api/v1/chat/sessions/" + running).status, 204);
  // Deleting ended the run, so busy is false again. The PUT still gets 409, now with
  // CONVERSATION_ARCHIVED instead of SESSION_BUSY.
  EXPECT_EQ(Get(running_target)["execution"]["busy"], false);
  auto archived = Http("PUT", running_target, R"({"mode":"auto"})");
  EXPECT_EQ(archived.status, 409);
  EXPECT_EQ(Body(archived)["error"]["code"], "CONVERSATION_ARCHIVED");
}

TEST_F(RunControlTest, TurningHostExecutionOffByReloadCancelsTheRunningConversations) {
  // The switch must be on from the start; otherwise the {"enabled":true} requests below would be
  // refused with 400.
  StartServer([](config::Config& cfg) { cfg.Execution.AllowHost = true; });
  ASSERT_TRUE(app_->EnableConfigReload((dir_ / "talveron.yaml").string(), {}));
  Client first, second;
  std::vector<std::string> sessions;
  // Two conversations, each with its own client, show that the reload reaches every affected run
  // and not just the first one found.
  for (Client* client : {&first, &second}) {
    const std::string session = CreateSession()["id"];
    auto enabled = Http("PUT", "/api/v1/chat/sessions/" + session + "/host-execution", R"({"enabled":true})");
    ASSERT_EQ(enabled.status, 200) << enabled.body;
    EXPECT_EQ(Body(enabled)["execution"]["host_execution_allowed"], true);
    Open(*client, session);
    client->Send(Message(session, "保存一下"));
    Until(*client, "interaction.request");
    sessions.push_back(session);
  }

  // Starts from a copy of the current configuration and changes one field, so the cancellations
  // can only come from the host switch.
  config::Config next = *app_->ConfigReloader()->Current();
  next.Execution.AllowHost = false;
  ASSERT_TRUE(app_->ConfigReloader()->ApplyExternal(next));

  // Neither client sent a cancel. The frames are the same as for a cancel by the user:
  // "run.cancelling", then an end marked cancelled.
  for (Client* client : {&first, &second}) {
    auto rest = UntilDone(*client);
    auto types = Types(rest);
    EXPECT_TRUE(Has(types, "run.cancelling")) << core::Marshal(rest);
    EXPECT_TRUE(Has(types, "run.cancelled"));
    EXPECT_EQ(rest.back()["payload"]["cancelled"], true);
  }
  for (const auto& session : sessions) {
    EXPECT_EQ(Runs(session)[0].status, "cancelled");
    core::Json view = Get("/api/v1/chat/sessions/" + session + "/host-execution")["execution"];
    // The conversation keeps its own setting. Only the permission that also depends on the
    // server's switch is withdrawn, so enabled stays true while allowed turns false.
    EXPECT_EQ(view["host_execution_enabled"], true);
    EXPECT_EQ(view["host_execution_allowed"], false);
  }
}

TEST_F(RunControlTest, ShutdownCancelsTheRunsStillWaiting) {
  StartServer();
  Client clients[3];
  std::vector<std::string> sessions;
  for (auto& client : clients) sessions.push_back(Waiting(client));
  // Read while the server is up, since the database is opened again by this path after the stop.
  const std::string db_path = app_->Store().DatabasePath();
  // The runs go on without their connections.
  for (auto& client : clients) client.Close();
  // Closing a connection is not a cancel: the rows must still say "waiting_input", or the shutdown
  // below would have nothing left to end.
  for (const auto& session : sessions) EXPECT_EQ(Runs(session)[0].status, "waiting_input");

  StopServer();
  EXPECT_TRUE(run_result_) << run_result_.error().Message();
  // This log record would mean that the shutdown gave up waiting for the runs. Its absence shows
  // that all three ended in time.
  EXPECT_TRUE(capture_->Records("等待 Agent Run 停止超时").empty());

  // A newly opened store shows what was really written to the database before the server stopped,
  // not what the old process held in memory.
  auto reopened = store::Store::Open("sqlite", db_path, logger_, core::SystemClock());
  ASSERT_TRUE(reopened) << reopened.error().Message();
  for (const auto& session : sessions) {
    store::RunFilter filter;
    filter.conversation_id = session;
    auto page = store::Runs(**reopened).ListRunSessions(filter, 0, 0);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->runs.size(), 1u);
    EXPECT_EQ(page->runs[0].status, "cancelled") << session;
  }
  ASSERT_TRUE((*reopened)->Close());
}

// A cancellation stores "cancelling" before it cancels the run context.
// The run's own status changes of the approval wait can fall in between;
// the store's "cancelling" record stands in for that moment here.
class CancelRaceTest : public RunControlTest {
 protected:
  // Changes the row only; the run itself is not told. It meets "cancelling" when it next tries to
  // change its own status, and must then end as cancelled.
  void StoreCancelling(const std::string& run_id) {
    auto moved = store::Runs(app_->Store())
                     .TransitionRunStatus(run_id, {"running", "waiting_input"}, "cancelling", core::Time::Now());
    ASSERT_TRUE(moved) << moved.error().Message();
  }

  // The run ends cancelled as a cancelled run does, not failed.
  void ExpectEndedCancelled(Client& client, const std::string& session) {
    // "run.cancelling" is not expected here, because the tests write that status straight to the
    // store. What counts is that the refused status change does not surface as a failure: no error
    // frame, no error in the last payload, none in the row.
    auto rest = UntilDone(client);
    auto types = Types(rest);
    EXPECT_TRUE(Has(types, "run.cancelled")) << core::Marshal(rest);
    EXPECT_FALSE(Has(types, "run.failed"));
    EXPECT_FALSE(Has(types, "run.running"));
    EXPECT_FALSE(Has(types, "error"));
    EXPECT_EQ(rest.back()["payload"]["cancelled"], true);
    EXPECT_FALSE(rest.back()["payload"].contains("error")) << rest.back();
    auto runs = Runs(session);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, "cancelled");
    EXPECT_EQ(runs[0].error, "");
  }
};

TEST_F(CancelRaceTest, ACancelStoredBeforeTheRunWaitsForApprovalEndsItCancelled) {
  // The gate holds the model call open, which fixes the order: the run is "running", the
  // cancellation is stored, and only then does the answer with the tool call arrive.
  auto gate = std::make_shared<Gate>();
  StartServer(nullptr, GatedBuilder(gate));
  const std::string session = CreateSession()["id"];
  Client client;
  Open(client, session);
  client.Send(Message(session, "保存一下"));
  // The model is answering with the call that needs approval.
  ASSERT_TRUE(gate->WaitInside(1));
  auto runs = Runs(session);
  ASSERT_EQ(runs.size(), 1u);
  // Must come before the gate opens. Otherwise the run could reach "waiting_input" first, and the
  // test would no longer cover the change from "running" to "waiting_input".
  StoreCancelling(runs[0].id);
  gate->Open();

  ExpectEndedCancelled(client, session);
  // The run was stopped on its way into the wait, so no request may be left open for the user.
  auto pending = store::Interactions(app_->Store()).ListPendingInteractions(session);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
}

TEST_F(CancelRaceTest, ACancelStoredBeforeTheApprovedRunGoesOnEndsItCancelled) {
  StartServer();
  const std::string session = CreateSession()["id"];
  Client client;
  Open(client, session);
  client.Send(Message(session, "保存一下"));
  auto asked = Until(client, "interaction.request");
  ASSERT_FALSE(asked.empty());
  const core::Json interaction_id = asked.back()["payload"]["interaction_id"];
  auto runs = Runs(session);
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].status, "waiting_input");
  // Stored before the reply is sent, so the approval wakes a run whose row already says
  // "cancelling". This covers the opposite change, from "waiting_input" back to "running".
  StoreCancelling(runs[0].id);

  client.Send(
      core::Marshal(core::Json{{"type", "interaction.reply"}, {"interaction_id", interaction_id}, {"approved", true}}));
  ExpectEndedCancelled(client, session);
}

TEST_F(RunControlTest, CancellingAWaitingRunOverHTTP) {
  StartServer();
  Client client;
  const std::string session = Waiting(client);
  const std::string run_id = Runs(session)[0].id;

  // 202 says only that the cancel was accepted; the run may still be ending. The final status is
  // therefore read after UntilDone has seen the end.
  auto accepted = Http("POST", "/api/v1/runs/" + run_id + "/cancel");
  EXPECT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(Body(accepted)["run"]["id"], run_id);
  auto rest = UntilDone(client);
  auto types = Types(rest);
  EXPECT_TRUE(Has(types, "run.cancelling")) << core::Marshal(rest);
  EXPECT_TRUE(Has(types, "run.cancelled"));
  EXPECT_FALSE(Has(types, "run.running"));
  EXPECT_EQ(rest.back()["payload"]["cancelled"], true);
  EXPECT_EQ(Get("/api/v1/runs/" + run_id)["run"]["status"], "cancelled");

  // The ended run is no longer this process's.
  auto again = Http("POST", "/api/v1/runs/" + run_id + "/cancel");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Body(again)["error"]["code"], "RUN_CANCEL_FAILED");
  EXPECT_EQ(Body(again)["error"]["message"], "Run 当前不在本进程执行: 状态或状态迁移非法");
}

// Fixture for rows without a live run. Left writes the row straight to the store, so the running
// server has no run of its own behind it, just as with a row from an earlier process.
class LeftRunsTest : public RunControlTest {
 protected:
  // A run of the conversation in status, as a stopped process left it.
  store::RunSession Left(const std::string& session, const std::string& status) {
    store::RunSession run;
    // The id is built from the status, for example "run-left-cancelling", so a test can leave one
    // run per status.
    run.id = "run-left-" + status;
    run.conversation_id = session;
    run.agent_id = "leader";
    run.status = status;
    run.started_at = core::SystemClock().Now();
    EXPECT_TRUE(store::Runs(app_->Store()).CreateRunSession(run));
    // Read back rather than returning the local copy, so that callers compare against the revision
    // and times as the store holds them.
    return *store::Runs(app_->Store()).GetRunSession(run.id);
  }
};

TEST_F(LeftRunsTest, StartUpSettlesTheRunsOfTheStoppedProcess) {
  StartServer();
  const std::string session = CreateSession()["id"];
  store::RunSession waiting = Left(session, "waiting_input");
  store::RunSession cancelling = Left(session, "cancelling");
  StopServer();

  // The second start works on the same store and settles the rows by their status: "waiting_input"
  // becomes "failed" with a reason, while "cancelling" is carried through to "cancelled".
  StartServer();
  store::Runs runs(app_->Store());
  store::RunSession failed = *runs.GetRunSession(waiting.id);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "Server 重启，原运行已结束");
  EXPECT_EQ(runs.GetRunSession(cancelling.id)->status, "cancelled");
  auto settled = capture_->Records("Server 启动时已收敛中断 Run");
  ASSERT_EQ(settled.size(), 1u);
  // One log record sums up the whole settling; the two rows above are counted once each, by how
  // they ended.
  EXPECT_EQ(settled[0]["failed"], 1);
  EXPECT_EQ(settled[0]["cancelled"], 1);

  // The old run is not this process's: refused, unchanged.
  auto owner = store::Conversations(app_->Store()).GetChatSession(session)->user_id;
  // Called with the conversation's real owner and the run's own project, so the refusal is about
  // the process that holds the run, not about who asks.
  auto by_owner = app_->Runtime().CancelRunByID(core::Context::Background(), owner, failed.project_id, failed.id);
  ASSERT_FALSE(by_owner);
  EXPECT_EQ(by_owner.error().Message(), "Run 当前不在本进程执行: 状态或状态迁移非法");
  EXPECT_EQ(runs.GetRunSession(waiting.id)->revision, failed.revision);
}

TEST_F(LeftRunsTest, AFailedSettlingStopsTheStart) {
  StartServer();
  const std::string session = CreateSession()["id"];
  store::RunSession running = Left(session, "running");
  StopServer();
  // Lets go of the first application before the second is wired on the same data.
  app_.reset();

  RuntimeOptions options;
  // Replaces the read of a run with one that fails, so the settling breaks off when it reads the
  // run back.
  options.read_run = [](const std::string&) -> core::Result<store::RunSession> { return core::Fail("磁盘读取失败"); };
  // Wired directly instead of through StartServer, because the failed result itself is what the
  // test looks at.
  auto wired = Wire(nullptr, std::move(options));
  ASSERT_FALSE(wired);
  // Each layer puts its own context in front of the cause: the settling step, then the run's id,
  // then the read error.
  EXPECT_EQ(wired.error().Message(),
            "收敛 Server 重启前的 Run 失败: 读取重启收敛后的 Run \"" + running.id + "\" 失败: 磁盘读取失败");
}

// The process holding the run stopped without its shutdown (as after
// kill -9): its row stays "waiting_input" until the next start settles it.
TEST_F(LeftRunsTest, ARunOfAStoppedProcessCannotBeCancelledOverHTTP) {
  StartServer();
  const std::string session = CreateSession()["id"];
  store::RunSession left = Left(session, "waiting_input");
  const std::string target = "/api/v1/runs/" + left.id;

  // Compares the row with the state passed in, so it serves both before and after the restart. An
  // unchanged updated_at shows that the refusal did not even touch the row.
  auto cancel_refused = [&](const store::RunSession& before) {
    auto refused = Http("POST", target + "/cancel");
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(Body(refused)["error"]["code"], "RUN_CANCEL_FAILED");
    EXPECT_EQ(Body(refused)["error"]["message"], "Run 当前不在本进程执行: 状态或状态迁移非法");
    store::RunSession after = *store::Runs(app_->Store()).GetRunSession(left.id);
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(after.revision, before.revision);
    EXPECT_EQ(after.updated_at, before.updated_at);
  };
  // Before the restart the row is another process's run.
  cancel_refused(left);

  StopServer();
  StartServer();
  core::Json run = Get(target)["run"];
  EXPECT_EQ(run["status"], "failed");
  EXPECT_EQ(run["error"], "Server 重启，原运行已结束");
  // The row is read again because settling changed it to "failed"; comparing with the old copy
  // would fail on the status.
  cancel_refused(*store::Runs(app_->Store()).GetRunSession(left.id));
  EXPECT_EQ(Get(target)["run"]["status"], "failed");
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test::run_control_wiring
