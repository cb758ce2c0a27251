// Run cancellation, restart settling, shutdown and the execution policy of
// the runtime service in process. The runs of this process are stand-ins
// registered in the session table: their run context is observed, and they
// end (unregister) when cancelled unless a test keeps them going.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/model/retry_pause.h"
#include "internal/agent/profile/loader.h"
#include "internal/agent/runtime/direct_robot.h"
#include "internal/agent/runtime/errors.h"
#include "internal/agent/runtime/execution_policy.h"
#include "internal/agent/runtime/run_cancellation.h"
#include "internal/agent/runtime/service.h"
#include "internal/agent/runtime/store_areas_testing.h"
#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/interaction/interaction_testing.h"
#include "internal/interaction/service.h"
#include "internal/store/conversations.h"
#include "internal/store/errors.h"
#include "internal/store/interactions.h"
#include "internal/store/projects.h"
#include "internal/store/runs.h"
#include "internal/store/session_settings.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"
#include "pkg/llm/llm.h"

namespace talveron::agent::runtime::run_control_test {
namespace {

// Stands in for the robots of a conversation run. The id is recorded before the failure is
// returned, so a refused stop still counts as a call.
class RecordingRobots final : public DirectRobotLifecycle {
 public:
  core::Status FinishDirectRun(const core::Context&, const std::string&) override { return core::Ok(); }
  core::Status StopDirectRun(const core::Context&, const std::string& run_id) override {
    stopped.push_back(run_id);
    if (fail) return core::Fail("机器人停止指令发送失败");
    return core::Ok();
  }
  std::vector<std::string> stopped;
  bool fail = false;
};

// A run of this process as the session table knows it.
struct Active {
  // The observing end of the run context: Done() turns true once the service calls the cancel
  // function registered with the run.
  core::Context ctx;
  // The run as stored at the start. It does not follow later changes; Reread() fetches the current
  // row.
  store::RunSession run;
};

// Runs a real Service over a test database, with a fake clock for the stored times and a mock
// model provider. Nothing executes a run here: Start() only puts one in the store and in the
// session table, and the tests then look at the stored status, the run context, the published
// events and the log.
class RunControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The smallest configuration with a default: one provider, registered under the name that
    // Default refers to.
    config::LLMConfig llm;
    llm.Default = "mock";
    config::LLMProviderConfig mock;
    mock.Component = "mock";
    mock.Model = "mock";
    llm.Providers["mock"] = mock;
    auto registry = llm::Registry::Load(llm);
    ASSERT_TRUE(registry) << registry.error().Message();
    Deps deps;
    deps.profiles = std::make_shared<profile::Loader>(TALVERON_AGENT_TEMPLATES_DIR);
    deps.llm = *registry;
    deps.store = runtime_areas_.Areas();
    deps.bus = &bus_;
    deps.retry_pause = &model::RealRetryPause();
    deps.logger = ts_.logger;
    deps.interactions = &interactions_;
    deps.allow_host_execution = true;
    // Lets a test make the reading of one run fail by putting its id in unreadable_. Only the
    // service's read_run goes through this; Reread() goes to the store directly and still works
    // for that run.
    deps.read_run = [this](const std::string& run_id) -> core::Result<store::RunSession> {
      if (run_id == unreadable_) return core::Fail("磁盘读取失败");
      return store::Runs(*ts_).GetRunSession(run_id);
    };
    service_ = std::make_unique<Service>(std::move(deps), clock_);
    // Subscribed before a test creates its first run, so Published() can see the events from the
    // beginning.
    events_ = bus_.Subscribe(event::kTopicAgentEvents);
    // One project is active at a time: u-1's. Conversations of u-2 are
    // written directly.
    for (const char* user : {"u-2", "u-1"}) {
      auto project = store::Projects(*ts_).EnsureDefaultProject(user);
      ASSERT_TRUE(project) << project.error().Message();
    }
    // The default projects of both users exist by now; this settles which one is active when the
    // test body starts.
    ASSERT_TRUE(store::Projects(*ts_).ActivateProject("u-1", ProjectOf("u-1")));
  }

  static std::string ProjectOf(const std::string& user) { return "proj-default-" + user; }

  std::string Conversation(const std::string& user = "u-1") {
    store::ChatSession session;
    // Conversations and runs share one counter, so the numbers do not run in step: the first
    // conversation is "cs-1" and its run "run-2".
    session.id = "cs-" + std::to_string(++count_);
    session.user_id = user;
    session.project_id = ProjectOf(user);
    session.title = "对话";
    session.created_at = clock_.Now();
    session.updated_at = session.created_at;
    if (user != "u-1") {
      store::sqltest::ExecSQL(ts_,
                              "INSERT INTO chat_sessions (id, user_id, project_id, created_at, updated_at) "
                              "VALUES (?, ?, ?, ?, ?)",
                              {session.id, user, session.project_id, session.created_at, session.updated_at});
      return session.id;
    }
    auto created = store::Conversations(*ts_).CreateChatSession(session);
    EXPECT_TRUE(created) << created.error().Message();
    return session.id;
  }

  // The run takes its conversation's project.
  store::RunSession StoredRun(const std::string& conversation, const std::string& status) {
    store::RunSession run;
    run.id = "run-" + std::to_string(++count_);
    run.conversation_id = conversation;
    run.kind = "conversation";
    // Must equal the context id that the service derives from a conversation id, or CancelRun()
    // and EvictSession() would find no active run.
    run.context_id = "leader:" + conversation;
    run.agent_id = "leader";
    run.agent_name = "Leader";
    run.status = status;
    run.started_at = clock_.Now();
    run.updated_at = run.started_at;
    auto created = store::Runs(*ts_).CreateRunSession(run);
    EXPECT_TRUE(created) << created.error().Message();
    // Returned as read back, not as built: project_id was not set above, and the tests compare the
    // stored revision later.
    return *store::Runs(*ts_).GetRunSession(run.id);
  }

  // A "waiting_input" run of this process sent by sender. It ends when
  // cancelled unless keeps_going.
  Active Start(const std::string& conversation, bool keeps_going = false, const std::string& sender = "u-1") {
    // "waiting_input" is one of the statuses that may move to "cancelling", so a first
    // cancellation is accepted.
    store::RunSession run = StoredRun(conversation, "waiting_input");
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    core::CancelFunc on_cancel = cancel;
    if (!keeps_going) {
      SessionTable* table = &service_->Sessions();
      // Runs inside the service's own cancel call. The run has therefore left the session table
      // before the service starts to wait for its end, and no second thread is needed. The stored
      // status is not touched, so such a run stays "cancelling" in the store.
      on_cancel = [cancel, table, run] {
        cancel();
        table->Unregister(run.context_id, run.id, run.conversation_id);
      };
    }
    auto runtime = std::make_shared<SessionRuntime>();
    auto prof = std::make_shared<profile::Profile>();
    // The mode of this profile is what the published events carry as the agent's role, "primary".
    prof->name = "Leader";
    prof->mode = "primary";
    runtime->profile = prof;
    // The sender is registered as the run's user, and it may differ from the conversation's owner.
    // CancelRunByID() compares this value with its caller.
    service_->Sessions().Register(
        ActiveRun{sender, run.project_id, conversation, run.context_id, run.id, runtime, on_cancel, {}});
    return Active{ctx, run};
  }

  store::RunSession Reread(const std::string& run_id) { return *store::Runs(*ts_).GetRunSession(run_id); }

  std::vector<event::Envelope> Published() {
    std::vector<event::Envelope> out;
    // Takes everything that is waiting, so each call returns just the events since the previous
    // one. The tests rely on this when they expect an empty result after a repeated operation.
    while (auto event = events_.TryReceive()) {
      if (const auto* envelope = event->As<event::Envelope>()) out.push_back(*envelope);
    }
    return out;
  }

  static std::vector<std::string> Types(const std::vector<event::Envelope>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.type);
    return out;
  }

  void CacheRuntime(const std::string& session_id) {
    // Passes the generation of this moment, so the table has to accept the runtime. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(service_->Sessions().CacheIfCurrent(session_id, std::make_shared<SessionRuntime>(),
                                                    service_->Sessions().Generation()));
  }

  // The order of these members matters. The service and the interactions hold pointers to the bus,
  // the timers and the stores declared above them, and members are destroyed in reverse order, so
  // the users go before what they use.
  core::FakeClock clock_{store::kT0};
  store::TestStore ts_ = store::OpenTestStore(clock_);
  TestStoreAreas runtime_areas_{*ts_};
  event::Bus bus_{ts_.logger, core::SystemClock()};
  interaction::ManualTimers timers_;
  interaction::TestStoreAreas areas_{*ts_};
  interaction::Service interactions_{interaction::ServiceDeps{areas_.Areas(), &bus_, ts_.logger, &timers_}, clock_};
  std::unique_ptr<Service> service_;
  event::Receiver events_;
  std::string unreadable_;
  int count_ = 0;
};

TEST_F(RunControlTest, CancelByIDLeavesRunsOfOtherProjectsUsersAndProcessesAlone) {
  const std::string own = Conversation();
  const std::string other_project = Conversation("u-2");
  Active active = Start(own);
  // Shares its conversation and context id with the active run but is not in the session table.
  // The lookup by context finds the active run, and only the differing run id causes the refusal.
  store::RunSession leftover = StoredRun(own, "waiting_input");
  store::RunSession foreign = StoredRun(other_project, "running");
  // The wrapping text, a colon, then the text of store::ErrInvalidState.
  const std::string not_here = "Run 当前不在本进程执行: 状态或状态迁移非法";
  struct Case {
    // The rows follow the order of the checks in CancelRunByID(): the run exists, it belongs to
    // the project, the project belongs to the user, and the run is active in this process.
    const char* name;
    std::string user, project, run;
    const core::Error& is;
    std::string message;
  } cases[] = {
      {"unknown run", "u-1", ProjectOf("u-1"), "run-missing", store::ErrNotFound, ""},
      {"run of another project", "u-1", ProjectOf("u-1"), foreign.id, store::ErrNotFound, ""},
      {"project of another user", "u-2", ProjectOf("u-1"), active.run.id, store::ErrNotFound, ""},
      {"run from before a restart", "u-1", ProjectOf("u-1"), leftover.id, store::ErrInvalidState, not_here},
      {"run sent by another user", "u-2", ProjectOf("u-2"), foreign.id, store::ErrInvalidState, not_here},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cancelled = service_->CancelRunByID(core::Context::Background(), c.user, c.project, c.run);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(core::Is(cancelled.error(), c.is)) << cancelled.error().Message();
    // An empty message means that only the kind of error is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(cancelled.error().Message(), c.message);
    }
  }
  // A run of u-2 registered as sent by u-1 is not u-2's to stop either.
  service_->Sessions().Register(
      ActiveRun{"u-1", foreign.project_id, other_project, foreign.context_id, foreign.id, nullptr, [] {}, {}});
  // Project and ownership now fit u-2 and the run is in the table, so the comparison with the
  // sender is what refuses.
  auto by_other_sender = service_->CancelRunByID(core::Context::Background(), "u-2", ProjectOf("u-2"), foreign.id);
  ASSERT_FALSE(by_other_sender);
  EXPECT_EQ(by_other_sender.error().Message(), not_here);

  for (const auto& run : {active.run, leftover, foreign}) {
    // Status and revision together: an unchanged revision shows that the refused calls did not
    // write the row at all, not even with the same status.
    store::RunSession now = Reread(run.id);
    EXPECT_EQ(now.status, run.status) << run.id;
    EXPECT_EQ(now.revision, run.revision) << run.id;
  }
  EXPECT_FALSE(active.ctx.Done());
  EXPECT_TRUE(Published().empty());
}

TEST_F(RunControlTest, CancelByIDMovesTheRunToCancellingOnceAndStopsItsRobots) {
  RecordingRobots robots;
  service_->SetDirectRobotLifecycle(&robots);
  const std::string conversation = Conversation();
  // The run must stay registered after its cancellation. Otherwise the second call below would be
  // refused because the run is not in the table, with the same kind of error, and would not reach
  // the transition.
  Active active = Start(conversation, /*keeps_going=*/true);

  ASSERT_TRUE(service_->CancelRunByID(core::Context::Background(), "u-1", ProjectOf("u-1"), active.run.id));
  EXPECT_TRUE(active.ctx.Done());
  EXPECT_EQ(Reread(active.run.id).status, "cancelling");
  auto events = Published();
  ASSERT_EQ(Types(events), std::vector<std::string>{"run.cancelling"});
  EXPECT_EQ((*events[0].payload)["run"]["status"], "cancelling");
  EXPECT_EQ(events[0].resource_id, active.run.id);
  EXPECT_EQ(events[0].agent.role, "primary");
  // The robots are asked because StoredRun() gives the run the kind "conversation";
  // CancelRunByID() skips other kinds.
  EXPECT_EQ(robots.stopped, std::vector<std::string>{active.run.id});

  // Already cancelling: refused, nothing more happens.
  auto again = service_->CancelRunByID(core::Context::Background(), "u-1", ProjectOf("u-1"), active.run.id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::Is(again.error(), store::ErrInvalidState));
  EXPECT_TRUE(Published().empty());
  EXPECT_EQ(robots.stopped.size(), 1u);

  // A failing robot stop is the result; the run context is cancelled all
  // the same.
  robots.fail = true;
  // A new conversation and run, since the first run can no longer enter "cancelling" and the call
  // would return before it reaches the robots.
  Active second = Start(Conversation(), /*keeps_going=*/true);
  auto stop_failed = service_->CancelRunByID(core::Context::Background(), "u-1", ProjectOf("u-1"), second.run.id);
  ASSERT_FALSE(stop_failed);
  EXPECT_EQ(stop_failed.error().Message(), "机器人停止指令发送失败");
  EXPECT_TRUE(second.ctx.Done());
  EXPECT_EQ(Reread(second.run.id).status, "cancelling");
}

TEST_F(RunControlTest, CancelRunStopsTheConversationsRunAndNothingWhenIdle) {
  const std::string idle = Conversation();
  const std::string busy = Conversation();
  const std::string foreign = Conversation("u-2");

  // A missing conversation and one of another user must be refused with the same error.
  for (const auto& [user, session] : {std::pair{"u-1", std::string("cs-missing")}, std::pair{"u-1", foreign}}) {
    auto refused = service_->CancelRun(core::Context::Background(), user, session);
    ASSERT_FALSE(refused) << session;
    EXPECT_TRUE(core::Is(refused.error(), ErrSessionNotFound)) << session;
  }
  // The user's own conversation without a run is a success that publishes nothing.
  ASSERT_TRUE(service_->CancelRun(core::Context::Background(), "u-1", idle));
  EXPECT_TRUE(Published().empty());

  Active active = Start(busy);
  ASSERT_TRUE(service_->CancelRun(core::Context::Background(), "u-1", busy));
  EXPECT_TRUE(active.ctx.Done());
  EXPECT_EQ(Reread(active.run.id).status, "cancelling");
  EXPECT_EQ(Types(Published()), std::vector<std::string>{"run.cancelling"});
}

TEST_F(RunControlTest, RestartSettlesTheRunsOfTheEarlierProcess) {
  const std::string conversation = Conversation();
  // These runs are stored but not registered in the session table, just as a restarted server
  // finds them. The waiting and the queued run are to fail, the cancelling one is to end as
  // cancelled, and the completed one must keep its revision.
  store::RunSession waiting = StoredRun(conversation, "waiting_input");
  store::RunSession cancelling = StoredRun(conversation, "cancelling");
  store::RunSession queued = StoredRun(conversation, "queued");
  store::RunSession completed = StoredRun(conversation, "completed");

  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(service_->RecoverInterruptedRuns(clock_.Now()));

  store::RunSession failed = Reread(waiting.id);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "Server 重启，原运行已结束");
  EXPECT_EQ(Reread(queued.id).status, "failed");
  EXPECT_EQ(Reread(cancelling.id).status, "cancelled");
  EXPECT_EQ(Reread(completed.id).revision, completed.revision);

  auto events = Published();
  std::vector<std::string> types = Types(events);
  // Sorted because the events follow the order in which the store lists the runs, which this test
  // does not fix.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"run.cancelled", "run.failed", "run.failed"}));
  for (const auto& e : events) {
    // The role would come from a session runtime, and recovery passes none. The agent id is still
    // there because it belongs to the stored run.
    EXPECT_EQ(e.agent.role, "") << e.type;
    EXPECT_EQ(e.agent.id, "leader");
    if (e.resource_id == waiting.id) {
      EXPECT_EQ(e.type, "run.failed");
      EXPECT_EQ((*e.payload)["run"]["error"], "Server 重启，原运行已结束");
    }
  }
  auto warnings = ts_.log->Records("Server 启动时已收敛中断 Run");
  ASSERT_EQ(warnings.size(), 1u);
  // Two failed: the waiting and the queued run. One cancelled: the run that was already
  // cancelling. The completed run counts in neither.
  EXPECT_EQ(warnings[0]["failed"], 2);
  EXPECT_EQ(warnings[0]["cancelled"], 1);

  // The settled run is no run of this process.
  auto cancel = service_->CancelRunByID(core::Context::Background(), "u-1", ProjectOf("u-1"), waiting.id);
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().Message(), "Run 当前不在本进程执行: 状态或状态迁移非法");
  EXPECT_EQ(Reread(waiting.id).revision, failed.revision);

  // Nothing left: no warning the second time.
  ASSERT_TRUE(service_->RecoverInterruptedRuns(clock_.Now()));
  // No run has an unfinished status any more, so both counts are 0 and the log still holds the one
  // record from the first call.
  EXPECT_EQ(ts_.log->Records("Server 启动时已收敛中断 Run").size(), 1u);
  EXPECT_TRUE(Published().empty());
}

TEST_F(RunControlTest, RestartSettlingFailsWhenASettledRunCannotBeReadAgain) {
  store::RunSession running = StoredRun(Conversation(), "running");
  // Only the read after settling goes through read_run, so listing and settling succeed first.
  unreadable_ = running.id;
  auto recovered = service_->RecoverInterruptedRuns(clock_.Now());
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().Message(), "读取重启收敛后的 Run \"" + running.id + "\" 失败: 磁盘读取失败");
  // The error came from the second read: by then the store had already settled the run.
  EXPECT_EQ(Reread(running.id).status, "failed");
}

TEST_F(RunControlTest, ShutdownWaitsOnceForAllRunsTogether) {
  std::vector<Active> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(Start(Conversation(), /*keeps_going=*/true));

  // This limit is real time on the steady clock; the fake clock has no part in it. All three runs
  // stay registered, so the wait has to use it up.
  service_->Shutdown(std::chrono::milliseconds(20));

  for (const auto& active : runs) {
    EXPECT_TRUE(active.ctx.Done());
    EXPECT_EQ(Reread(active.run.id).status, "cancelling");
  }
  // All three are here although the wait stopped at the first, because each run is cancelled
  // before any is waited for.
  EXPECT_EQ(Types(Published()), std::vector<std::string>(3, "run.cancelling"));
  // One limit for all: the first run that is still going ends the wait,
  // the others are not waited for on limits of their own.
  auto timeouts = ts_.log->Records("等待 Agent Run 停止超时");
  ASSERT_EQ(timeouts.size(), 1u);
  // Relies on the session table listing the run that was started first at the front.
  EXPECT_EQ(timeouts[0]["run_id"], runs[0].run.id);
}

TEST_F(RunControlTest, ShutdownReturnsOnceEveryRunHasEnded) {
  std::vector<Active> runs;
  // Without keeps_going each run unregisters itself while it is being cancelled, so Shutdown()
  // finds none left to wait for.
  for (int i = 0; i < 3; ++i) runs.push_back(Start(Conversation()));
  service_->Shutdown();
  EXPECT_EQ(service_->Sessions().ActiveCount(), 0u);
  EXPECT_TRUE(ts_.log->Records("等待 Agent Run 停止超时").empty());
  for (const auto& active : runs) EXPECT_TRUE(active.ctx.Done());
}

TEST_F(RunControlTest, EvictionCancelsTheRunAndItsQuestionsAndWaitsForTheRun) {
  const std::string conversation = Conversation();
  CacheRuntime(conversation);
  // Noted before the eviction, which must raise it as well as drop the cached runtime.
  const uint64_t generation = service_->Sessions().Generation();
  store::Interaction question;
  question.id = "int-1";
  question.session_id = conversation;
  question.project_id = ProjectOf("u-1");
  question.type = "confirm";
  question.status = "pending";
  question.payload = R"({"question":"继续吗？"})";
  question.created_at = clock_.Now();
  // Stored directly as a pending question of the conversation, so the eviction has something to
  // withdraw besides the run.
  ASSERT_TRUE(store::Interactions(*ts_).CreateInteraction(question));
  Active active = Start(conversation);

  // Returns at once, since the run has left the table during its cancellation.
  ASSERT_TRUE(service_->EvictSession(core::Context::Background(), conversation));
  EXPECT_TRUE(active.ctx.Done());
  EXPECT_FALSE(service_->HasActiveRun(conversation));
  EXPECT_EQ(Reread(active.run.id).status, "cancelling");
  EXPECT_EQ(service_->Sessions().Cached(conversation), nullptr);
  EXPECT_GT(service_->Sessions().Generation(), generation);
  auto pending = store::Interactions(*ts_).ListPendingInteractions(conversation);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());

  // A conversation without a run: nothing to wait for.
  ASSERT_TRUE(service_->EvictSession(core::Context::Background(), Conversation()));
}

TEST_F(RunControlTest, EvictionGivesUpWaitingWhenTheCallerStops) {
  const std::string conversation = Conversation();
  Active active = Start(conversation, /*keeps_going=*/true);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Cancelled before the call, so the wait gives up immediately; the run itself would never end.
  // The steps before the wait do not look at this context, which is why the run is still
  // cancelled.
  cancel();
  auto evicted = service_->EvictSession(ctx, conversation);
  ASSERT_FALSE(evicted);
  EXPECT_EQ(evicted.error().Message(), "等待会话运行结束: context canceled");
  EXPECT_TRUE(core::Is(evicted.error(), core::ErrCanceled));
  // Asked to stop all the same.
  EXPECT_TRUE(active.ctx.Done());
  EXPECT_EQ(Reread(active.run.id).status, "cancelling");
}

TEST_F(RunControlTest, ExecutionPolicyRefusals) {
  const std::string conversation = Conversation();
  const std::string archived = Conversation();
  ASSERT_TRUE(store::Conversations(*ts_).ArchiveChatSession("u-1", ProjectOf("u-1"), archived, clock_.Now()));
  const std::string running = Conversation();
  // keeps_going matters for the table below. One row turns host execution off, which cancels the
  // active runs; this run has to stay registered through that, or the later row that expects
  // SESSION_BUSY would find the conversation idle.
  Start(running, /*keeps_going=*/true);
  const std::string answering = Conversation();
  // The lock is held until the end of the test and stands for a message in the middle of being
  // answered. No run is registered for this conversation, so the lock alone makes it busy.
  auto held = service_->Sessions().LockSession(answering);

  // Two rows combine conditions to fix the order of the checks: the archived conversation is also
  // given the invalid mode "Auto", and the answer must name the archiving.
  struct Case {
    const char* name;
    std::string user, session, mode;
    bool host;
    bool allowed;  // the server switch
    std::string message;
  } cases[] = {
      {"unknown conversation", "u-1", "cs-missing", "ask", false, true, "会话不存在"},
      {"another user's conversation", "u-2", conversation, "ask", false, true, "会话不存在"},
      {"archived conversation", "u-1", archived, "Auto", false, true, "Conversation 已归档"},
      {"capitalised mode", "u-1", conversation, "Auto", false, true, "执行模式仅支持 ask/auto/full"},
      {"empty mode", "u-1", conversation, "", false, true, "执行模式仅支持 ask/auto/full"},
      {"host execution the server forbids", "u-1", conversation, "full", true, false, "Server 未启用宿主执行"},
      {"a run is active", "u-1", running, "auto", false, true, "SESSION_BUSY"},
      {"a message is being answered", "u-1", answering, "auto", false, true, "SESSION_BUSY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->SetHostExecutionAllowed(c.allowed);
    auto set = service_->SetSessionExecutionPolicy(c.user, c.session, c.mode, c.host);
    ASSERT_FALSE(set);
    // Compares only the beginning, up to the length of the expected text, so an error may add
    // details after "SESSION_BUSY".
    EXPECT_EQ(set.error().Message().substr(0, c.message.size()), c.message) << set.error().Message();
  }
  // A conversation without stored settings reads as mode "ask" with a zero time. The zero time
  // tells this default from an "ask" that was really saved.
  for (const auto& session : {conversation, running, answering}) {
    auto policy = store::SessionSettings(*ts_).GetSessionExecutionPolicy(session);
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->mode, "ask");
    EXPECT_EQ(policy->updated_at, core::Time()) << "nothing stored for " << session;
  }
  auto foreign = service_->GetSessionExecutionPolicy("u-2", conversation);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(core::Is(foreign.error(), ErrSessionNotFound));
}

TEST_F(RunControlTest, ExecutionPolicyIsStoredAndShownWithTheSwitch) {
  const std::string conversation = Conversation();
  auto fresh = service_->GetSessionExecutionPolicy("u-1", conversation);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  // Compares the whole text, so the names and the order of the fields are checked as well as the
  // values.
  EXPECT_EQ(core::Marshal(ToJson(*fresh)),
            R"({"mode":"ask","host_execution_enabled":false,"host_execution_allowed":true,"busy":false})");

  CacheRuntime(conversation);
  auto set = service_->SetSessionExecutionPolicy("u-1", conversation, "auto", true);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(core::Marshal(ToJson(*set)),
            R"({"mode":"auto","host_execution_enabled":true,"host_execution_allowed":true,"busy":false})");
  // The next message builds its tools again.
  EXPECT_EQ(service_->Sessions().Cached(conversation), nullptr);
  auto stored = store::SessionSettings(*ts_).GetSessionExecutionPolicy(conversation);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->mode, "auto");
  EXPECT_TRUE(stored->host_execution_enabled);

  // The stored flag stays on while the server forbids host execution.
  service_->SetHostExecutionAllowed(false);
  // Started after the switch went off. Started before, the run would have been cancelled and
  // unregistered by it, and "busy" below would be false.
  Start(conversation);
  auto shown = service_->GetSessionExecutionPolicy("u-1", conversation);
  ASSERT_TRUE(shown);
  EXPECT_EQ(core::Marshal(ToJson(*shown)),
            R"({"mode":"auto","host_execution_enabled":true,"host_execution_allowed":false,"busy":true})");
}

TEST_F(RunControlTest, TurningTheSwitchOffCancelsEveryActiveRun) {
  const std::string first = Conversation();
  const std::string second = Conversation("u-2");
  const std::string idle = Conversation();
  for (const auto& session : {first, second, idle}) CacheRuntime(session);
  Active a = Start(first, /*keeps_going=*/true);
  // Sent by another user in another project: the switch belongs to the server and must reach this
  // run too.
  Active b = Start(second, /*keeps_going=*/true, "u-2");

  service_->SetHostExecutionAllowed(true);  // turning it on touches no run
  EXPECT_FALSE(a.ctx.Done());
  EXPECT_TRUE(Published().empty());
  // Cached afresh, so the checks after turning the switch off do not depend on what turning it on
  // did to the cache.
  for (const auto& session : {first, second, idle}) CacheRuntime(session);

  service_->SetHostExecutionAllowed(false);
  for (const auto* active : {&a, &b}) {
    EXPECT_TRUE(active->ctx.Done());
    EXPECT_EQ(Reread(active->run.id).status, "cancelling");
  }
  EXPECT_EQ(Types(Published()), std::vector<std::string>(2, "run.cancelling"));
  // The idle conversation loses its runtime at once, the busy ones when
  // their runs end.
  EXPECT_EQ(service_->Sessions().Cached(idle), nullptr);
  // The runtime of a busy conversation stays while its run is still registered.
  EXPECT_NE(service_->Sessions().Cached(first), nullptr);
  // Plays the end of the run, which is the moment its outdated runtime has to go.
  service_->Sessions().Unregister(a.run.context_id, a.run.id, first);
  EXPECT_EQ(service_->Sessions().Cached(first), nullptr);

  // A second "off" finds the runs already cancelling: nothing more, no
  // warning.
  service_->SetHostExecutionAllowed(false);
  // The second run is still registered and already "cancelling", so its transition is refused with
  // ErrInvalidState, a refusal that CancelActiveRun() does not log.
  EXPECT_TRUE(Published().empty());
  EXPECT_TRUE(ts_.log->Records("Run 进入 cancelling 失败").empty());
}

}  // namespace
}  // namespace talveron::agent::runtime::run_control_test
