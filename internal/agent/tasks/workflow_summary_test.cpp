// The leader's summary of an ended workflow: which workflows get one, when
// the caller gets control back, what is stored and announced, and how a
// failed or cancelled summary ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/kernel/chat_model.h"
#include "internal/agent/kernel/mock_chat_model.h"
#include "internal/agent/model/retry_pause.h"
#include "internal/agent/profile/loader.h"
#include "internal/agent/runtime/service.h"
#include "internal/agent/runtime/store_areas_testing.h"
#include "internal/agent/tasks/store_areas_testing.h"
#include "internal/agent/tasks/task_runs.h"
#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/store/conversations.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/proposals.h"
#include "internal/store/runs.h"
#include "internal/store/store_testing.h"
#include "internal/store/workflows.h"
#include "internal/workflow/workflow_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"
#include "pkg/llm/llm.h"

namespace talveron::agent::tasks {
namespace {

// An upper bound for the tests' own waits in AwaitEntered and TypesUntil, not a delay: both return
// as soon as the awaited thing happens.
constexpr auto kWait = std::chrono::seconds(20);

// Holds every model call until released (or until the call's context
// ends); a call may be made to fail instead.
class Hold {
 public:
  // Blocks the call; the context's error when it ends first.
  core::Status Enter(const core::Context& ctx) {
    // Wakes the wait below when the context ends. The callback takes mu_ before notifying, so the
    // notification cannot fall between the waiter's check of its condition and its going to sleep,
    // where it would be lost. It is registered before this thread locks mu_, so a callback run at
    // once on the same thread could still take the lock.
    auto poke = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // Counted and announced before blocking, so AwaitEntered sees a call that is still held, and
    // calls that later fail or are cancelled count too.
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
    // The context comes first: a call whose context has ended reports that error even if the hold
    // was opened with a failure. ErrCanceled stands in when Err() has no value.
    if (ctx.Done()) return core::Fail(ctx.Err().value_or(core::ErrCanceled));
    if (failure_) return core::Fail(*failure_);
    return core::Ok();
  }
  // True once at least n calls have entered since the Hold was built; false if kWait passes first.
  // The count is never reset.
  bool AwaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return entered_ >= n; });
  }
  // Releases the held calls and lets later ones straight through, since open_ is never set back.
  // Each Open replaces the failure, so a plain Open() also clears an earlier one.
  void Open(std::optional<core::Error> failure = std::nullopt) {
    std::lock_guard lock(mu_);
    open_ = true;
    failure_ = std::move(failure);
    cv_.notify_all();
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
  std::optional<core::Error> failure_;
};

// Puts the hold in front of a mock model: both Generate and Stream must get through Enter before
// the inner model sees the call, and an error from Enter becomes the result of the call. The hold
// is kept by reference and must outlive every HeldModel made with it.
class HeldModel final : public kernel::ChatModel {
 public:
  explicit HeldModel(Hold& hold) : hold_(hold) {}
  core::Result<kernel::Message> Generate(const core::Context& ctx, const std::vector<kernel::Message>& messages,
                                         const kernel::CallOptions& options) override {
    if (auto entered = hold_.Enter(ctx); !entered) return core::Fail(entered.error());
    return inner_->Generate(ctx, messages, options);
  }
  core::Result<kernel::StreamReader<kernel::Message>> Stream(const core::Context& ctx,
                                                             const std::vector<kernel::Message>& messages,
                                                             const kernel::CallOptions& options) override {
    if (auto entered = hold_.Enter(ctx); !entered) return core::Fail(entered.error());
    return inner_->Stream(ctx, messages, options);
  }
  std::string GetType() const override { return inner_->GetType(); }
  bool IsCallbacksEnabled() const override { return inner_->IsCallbacksEnabled(); }

 private:
  Hold& hold_;
  std::shared_ptr<kernel::MockChatModel> inner_ = std::make_shared<kernel::MockChatModel>();
};

class WorkflowSummaryTest : public ::testing::Test {
 protected:
  // Wires a real runtime service and TaskRuns over a test store, with one provider, "mock", whose
  // models are held. It then creates the project, the conversation cs-1 and an approved workflow,
  // which the tests use through view_.
  void SetUp() override {
    config::LLMConfig llm;
    llm.Default = "mock";
    config::LLMProviderConfig mock;
    mock.Component = "mock";
    mock.Model = "mock-model";
    mock.Capabilities = {"text"};
    llm.Providers["mock"] = mock;
    auto registry = llm::Registry::Load(llm);
    ASSERT_TRUE(registry) << registry.error().Message();

    runtime::Deps deps;
    deps.profiles = std::make_shared<profile::Loader>(TALVERON_AGENT_TEMPLATES_DIR);
    deps.llm = *registry;
    deps.store = runtime_areas_.Areas();
    deps.bus = &bus_;
    deps.retry_pause = &model::RealRetryPause();
    deps.logger = st_.logger;
    // Each model built shares the fixture's one hold_, so calls add up in a single count and one
    // Open releases them all.
    deps.build_model = [this](const core::Context&, const llm::Provider&,
                              const std::string&) -> core::Result<std::shared_ptr<kernel::ChatModel>> {
      return std::shared_ptr<kernel::ChatModel>(std::make_shared<HeldModel>(hold_));
    };
    // Built before tasks_, which is given a raw pointer to it.
    runtime_ = std::make_unique<runtime::Service>(std::move(deps), core::SystemClock());
    TaskRunsDeps task_deps;
    task_deps.runtime = runtime_.get();
    task_deps.store = areas_.Areas();
    task_deps.logger = st_.logger;
    tasks_ = std::make_unique<TaskRuns>(std::move(task_deps));

    auto project = workflow::NewActiveProject(*st_, "P");
    ASSERT_TRUE(project) << project.error().Message();
    project_ = *project;
    ASSERT_TRUE(workflow::NewConversation(*st_, "cs-1", "u1", project_.id));
    view_ = ApprovedWorkflow(project_.id, "cs-1");
  }

  // The hold is opened first, so that a summary still blocked in the model can finish before its
  // services go. tasks_ is then destroyed before runtime_, which it points to.
  void TearDown() override {
    hold_.Open();
    tasks_.reset();
    runtime_.reset();
  }

  // A workflow approved from a one-task plan of the conversation.
  store::WorkflowView ApprovedWorkflow(const std::string& project_id, const std::string& conversation_id) {
    store::WorkflowDraft draft;
    draft.goal = "写报告";
    store::TaskDraft task;
    task.required_role = "developer";
    task.goal = "写报告";
    draft.tasks = {task};
    store::PlanProposals proposals(*st_);
    auto proposal = proposals.SubmitPlanProposal(project_id, conversation_id, draft, "一步", core::RawJSON("{}"),
                                                 "# 写报告", core::Time::Now());
    EXPECT_TRUE(proposal) << proposal.error().Message();
    // The helper returns a value, so it cannot use gtest's ASSERT macros, which need a void
    // function. The failure is recorded above and an empty view returned.
    if (!proposal) return {};
    auto view = proposals.ApprovePlanProposal(proposal->id, proposal->revision, core::Time::Now());
    EXPECT_TRUE(view) << view.error().Message();
    return view ? *view : store::WorkflowView{};
  }

  // A copy of the approved view with only its status changed. The stored workflow is left alone,
  // so the tests steer ResumeWorkflowTerminal through the view they pass.
  store::WorkflowView Ended(const std::string& status) {
    store::WorkflowView view = view_;
    view.workflow.status = status;
    return view;
  }

  // The runs recorded for cs-1. A failed listing gives an empty list but also a test failure, so a
  // check for emptiness cannot pass on a store error.
  std::vector<store::RunSession> Runs() {
    store::RunFilter filter;
    filter.conversation_id = "cs-1";
    auto page = store::Runs(*st_).ListRunSessions(filter, 0, 0);
    EXPECT_TRUE(page) << page.error().Message();
    return page ? page->runs : std::vector<store::RunSession>{};
  }

  std::vector<store::ChatMessage> Messages() {
    auto messages = store::Conversations(*st_).ListChatMessages("cs-1", 0, 0);
    EXPECT_TRUE(messages) << messages.error().Message();
    return messages ? *messages : std::vector<store::ChatMessage>{};
  }

  // The types of the events published, up to and with the first of type
  // last (delivery is asynchronous).
  static std::vector<std::string> TypesUntil(const event::Receiver& events, const std::string& last) {
    std::vector<std::string> types;
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kWait);
    // The empty check guards back(). If Receive fails first, for example at the deadline, the list
    // does not end with last, which the caller can check. Payloads that are not envelopes are
    // skipped.
    while (types.empty() || types.back() != last) {
      auto event = events.Receive(ctx);
      if (!event) break;
      if (const auto* envelope = event->As<event::Envelope>()) types.push_back(envelope->type);
    }
    cancel();
    return types;
  }

  // Members are destroyed in reverse order, so tasks_ and runtime_ would go before the hold, the
  // bus and the stores they use even without TearDown.
  store::TestStore st_ = store::OpenTestStore();
  runtime::TestStoreAreas runtime_areas_{*st_};
  TestStoreAreas areas_{*st_};
  event::Bus bus_{log::Logger::New(log::Level::kError), core::SystemClock()};
  Hold hold_;
  std::unique_ptr<runtime::Service> runtime_;
  std::unique_ptr<TaskRuns> tasks_;
  store::Project project_;
  store::WorkflowView view_;
};

// The first two views are refused for their status. The third is "completed", so only its project,
// which is not that of the conversation, can be the reason.
TEST_F(WorkflowSummaryTest, StartsNothingForARunningWorkflowOrAForeignConversation) {
  auto other = store::Projects(*st_).CreateProject("u1", "Q");
  ASSERT_TRUE(other) << other.error().Message();
  store::WorkflowView foreign = Ended("completed");
  foreign.workflow.project_id = other->id;
  struct Case {
    const char* name;
    store::WorkflowView view;
  } cases[] = {{"running", Ended("running")}, {"stopping", Ended("stopping")}, {"foreign conversation", foreign}};
  for (const Case& c : cases) {
    auto resumed = tasks_->ResumeWorkflowTerminal(core::Context::Background(), c.view);
    ASSERT_FALSE(resumed) << c.name;
    // The message must be exactly that of ErrInvalidState, with no text wrapped around it; the
    // next check covers its identity.
    EXPECT_EQ(resumed.error().Message(), store::ErrInvalidState.Message()) << c.name;
    EXPECT_TRUE(core::Is(resumed.error(), store::ErrInvalidState)) << c.name;
  }
  // Waits before looking, so that a summary wrongly started in the background would have left its
  // run and its model call behind.
  tasks_->WaitSummaries();
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(hold_.Entered(), 0);
}

TEST_F(WorkflowSummaryTest, ReturnsOnceTheRunIsOnRecordAndStoresTheSummaryOnce) {
  // Subscribed before the resume, so that run.started cannot be published before the test listens.
  auto events = bus_.Subscribe(event::kTopicAgentEvents);
  // The hold is still closed, so the call returning at all shows that it does not wait for the
  // model's answer.
  ASSERT_TRUE(tasks_->ResumeWorkflowTerminal(core::Context::Background(), Ended("completed")));

  // On record and running while the model has not answered.
  auto run = store::Runs(*st_).GetWorkflowSummaryRun(view_.workflow.id);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->status, "running");
  EXPECT_EQ(run->kind, "conversation");
  EXPECT_EQ(run->context_id, "workflow-summary:" + view_.workflow.id);
  EXPECT_EQ(run->agent_id, "leader");
  EXPECT_EQ(run->agent_name, "leader");
  EXPECT_EQ(run->project_id, project_.id);
  EXPECT_TRUE(run->task_id.empty());
  EXPECT_EQ(run->model, "mock-model");
  EXPECT_FALSE(run->trace_id.empty());
  EXPECT_TRUE(Messages().empty());

  hold_.Open();
  tasks_->WaitSummaries();
  EXPECT_EQ(store::Runs(*st_).GetRunSession(run->id)->status, "completed");
  auto messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].run_id, run->id);
  EXPECT_EQ(messages[0].agent_id, "leader");
  EXPECT_EQ(messages[0].trace_id, run->trace_id);
  EXPECT_EQ(messages[0].model, "mock-model");
  EXPECT_EQ(messages[0].message->value("role", ""), "assistant");
  EXPECT_EQ(messages[0].message->value("content", ""), kernel::kMockDefaultContent);
  EXPECT_EQ(messages[0].metadata,
            core::Marshal(core::Json{
                {"message_kind", "workflow_summary"}, {"workflow_id", view_.workflow.id}, {"status", "completed"}}));
  // Comparing the whole list also fixes the order: message.done comes after run.completed, with no
  // other type in between.
  EXPECT_EQ(TypesUntil(events, "message.done"),
            (std::vector<std::string>{"run.started", "run.completed", "message.done"}));

  // Already summarised: nothing more.
  ASSERT_TRUE(tasks_->ResumeWorkflowTerminal(core::Context::Background(), Ended("completed")));
  // The repeated call succeeds instead of failing, yet adds nothing. Entered() counts from the
  // start of the test, so 1 means that the model was called for the first resume only.
  tasks_->WaitSummaries();
  EXPECT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Messages().size(), 1u);
  EXPECT_EQ(hold_.Entered(), 1);
}

TEST_F(WorkflowSummaryTest, AFailedSummaryStaysTheWorkflowsSummary) {
  // Opened with a failure before the start, so model calls fail without blocking.
  hold_.Open(core::Error::New("模型不可用"));
  ASSERT_TRUE(tasks_->ResumeWorkflowTerminal(core::Context::Background(), Ended("failed")));
  tasks_->WaitSummaries();
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "failed");
  EXPECT_NE(runs[0].error.find("模型不可用"), std::string::npos) << runs[0].error;
  EXPECT_TRUE(Messages().empty());

  // Recorded instead of assumed to be 1, as a failing call may have been retried. What matters is
  // that the second resume adds none.
  const int calls = hold_.Entered();
  ASSERT_TRUE(tasks_->ResumeWorkflowTerminal(core::Context::Background(), Ended("failed")));
  tasks_->WaitSummaries();
  EXPECT_EQ(Runs().size(), 1u);
  EXPECT_EQ(hold_.Entered(), calls);
}

TEST_F(WorkflowSummaryTest, ACancelledSummaryEndsCancelledWithoutAMessage) {
  auto events = bus_.Subscribe(event::kTopicAgentEvents);
  ASSERT_TRUE(tasks_->ResumeWorkflowTerminal(core::Context::Background(), Ended("stopped")));
  // Makes sure that the summary is inside the model call before it is cancelled. The hold stays
  // closed for the rest of the test, so only the end of the context can let that call go.
  ASSERT_TRUE(hold_.AwaitEntered(1));
  auto run = store::Runs(*st_).GetWorkflowSummaryRun(view_.workflow.id);
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_TRUE(runtime_->CancelRunByID(core::Context::Background(), project_.owner_id, project_.id, run->id));
  tasks_->WaitSummaries();
  EXPECT_EQ(store::Runs(*st_).GetRunSession(run->id)->status, "cancelled");
  EXPECT_TRUE(Messages().empty());
  auto types = TypesUntil(events, "run.cancelled");
  // Guards back() below, as the list is empty when no envelope arrived in time.
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "run.cancelled");
  EXPECT_EQ(std::count(types.begin(), types.end(), "message.done"), 0);
}

// The context is cancelled before the call, and still exactly one summary must be stored. The
// caller's context therefore limits only the caller's waiting, not the summary's work.
TEST_F(WorkflowSummaryTest, TheCallerMayStopWaitingBeforeTheRunExists) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  auto resumed = tasks_->ResumeWorkflowTerminal(ctx, Ended("completed"));
  // Whichever came first: the cancellation, or the run on record.
  if (!resumed) {
    EXPECT_TRUE(core::Is(resumed.error(), core::ErrCanceled)) << resumed.error().Message();
  }
  hold_.Open();
  tasks_->WaitSummaries();
  EXPECT_EQ(Messages().size(), 1u);
}

}  // namespace
}  // namespace talveron::agent::tasks
