// The agent runtime in process: titles and options, the agent model
// operations of a conversation, the cached session runtime, and the run
// loop's answer and reasoning records, and what the model is told of a
// conversation before a run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "internal/agent/kernel/message_json.h"
#include "internal/agent/kernel/mock_chat_model.h"
#include "internal/agent/kernel/mock_script.h"
#include "internal/agent/model/retry_pause.h"
#include "internal/agent/profile/loader.h"
#include "internal/agent/runtime/errors.h"
#include "internal/agent/runtime/run_metadata.h"
#include "internal/agent/runtime/run_options.h"
#include "internal/agent/runtime/service.h"
#include "internal/agent/runtime/store_areas_testing.h"
#include "internal/agent/runtime/title.h"
#include "internal/agent/team/registry.h"
#include "internal/agent/team/team.h"
#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/store/artifacts.h"
#include "internal/store/contexts.h"
#include "internal/store/conversations.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/robots.h"
#include "internal/store/session_settings.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"

namespace talveron::agent::runtime {
namespace {

namespace fs = std::filesystem;

// A chat message as the gateways hand it over.
app::ChatMessage Chat(const std::string& user_id, const std::string& session_id, const std::string& text,
                      std::vector<std::string> attachments = {}, const std::string& effort = "",
                      const std::string& visibility = "", const std::string& mode = "collaboration") {
  app::ChatMessage message;
  message.user_id = user_id;
  message.session_id = session_id;
  message.text = text;
  message.attachments = std::move(attachments);
  message.reasoning_effort = effort;
  message.reasoning_visibility = visibility;
  // The default is "collaboration" because an empty mode is refused; a test of that refusal passes
  // "" itself.
  message.interaction_mode = mode;
  return message;
}

// Text comes first; when it is blank or a generic opening, the image's file name gives the title.
// So "你好" with blob.png is titled by the image, and since "blob" says nothing, only the fixed
// words remain.
TEST(TitleTest, TheFirstMessageThatSaysSomethingGivesTheTitle) {
  auto image = [](std::string name) {
    return std::vector<MessageAttachment>{MessageAttachment{"art-1", std::move(name), "image/png", 1, ""}};
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<MessageAttachment> attachments;
    // The 20-character cut covers the finished title, suffix included. In the last case the name
    // has 18 characters, so the space and the dot fill it up to 20 and the words after the dot are
    // lost.
    std::string title;
  } cases[] = {
      {"plain", "帮我看看仓库", {}, "帮我看看仓库"},
      {"white space collapsed", "  a \t b\n c  ", {}, "a b c"},
      {"cut at 20 characters, not bytes",
       "一二三四五六七八九十甲乙丙丁戊己庚辛壬癸子丑寅卯辰巳午未申酉",
       {},
       "一二三四五六七八九十甲乙丙丁戊己庚辛壬癸"},
      {"generic opening in any case", "  HELLO  ", {}, ""},
      {"generic Chinese opening", "你好！", {}, ""},
      {"not generic with an exclamation mark", "hello!", {}, "hello!"},
      {"image named after its file", "", image("photo.png"), "photo · 图片分析"},
      {"image named blob", "", image("blob"), "图片分析"},
      {"image named blob.png", "你好", image("blob.png"), "图片分析"},
      {"dot file keeps its name", "", image(".hidden"), ".hidden · 图片分析"},
      {"long image name cut", "", image("一二三四五六七八九十甲乙丙丁戊己庚辛.jpg"),
       "一二三四五六七八九十甲乙丙丁戊己庚辛 ·"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConversationTitle(c.text, c.attachments), c.title);
  }
  // Surrounding white space is ignored, and a blank title counts as the default one too.
  EXPECT_TRUE(IsDefaultTitle(" 新对话 "));
  EXPECT_TRUE(IsDefaultTitle(""));
  EXPECT_FALSE(IsDefaultTitle("我的标题"));
}

TEST(RunOptionsTest, OnlyTheListedValuesAreAccepted) {
  // The pair "max" and "bogus" is wrong in both parts and fixes the order of the checks: the
  // effort's error is the one reported. "High" shows that case matters.
  struct Case {
    std::string effort, visibility, error;
  } cases[] = {
      {"", "", ""},
      {"inherit", "inherit", ""},
      {"high", "hide", ""},
      {"High", "", "reasoning_effort 仅支持 inherit/auto/low/medium/high"},
      {"max", "bogus", "reasoning_effort 仅支持 inherit/auto/low/medium/high"},
      {"auto", "max", "reasoning_visibility 仅支持 inherit/auto/show/hide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.effort + "/" + c.visibility);
    auto valid = ValidateRunReasoningOptions(c.effort, c.visibility);
    // An accepted pair is compared as the empty string, so one error column covers both outcomes.
    EXPECT_EQ(valid ? "" : valid.error().Message(), c.error);
  }
  EXPECT_TRUE(ValidateInteractionMode("plan"));
  // Unlike an empty effort or visibility, an empty mode does not mean "leave as it is".
  auto empty = ValidateInteractionMode("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "interaction_mode 仅支持 collaboration/plan");
}

TEST(RunMetadataTest, ToolResultsAreBoundedAt16000Characters) {
  std::string exact;
  // The character takes three bytes in UTF-8, so the text is 48000 bytes long; a limit counted in
  // bytes would cut it and fail the first check.
  for (int i = 0; i < 16000; ++i) exact += "字";
  auto whole = BoundedToolResult(exact);
  EXPECT_EQ(whole.text, exact);
  EXPECT_FALSE(whole.truncated);
  // One character over the limit is dropped and the flag is set, which pins the boundary from the
  // other side.
  auto cut = BoundedToolResult(exact + "多");
  EXPECT_EQ(cut.text, exact);
  EXPECT_TRUE(cut.truncated);
}

// Runs a real Service on a temporary store, with the mock model behind both endpoints. Tests hand
// in messages, read what the run published through RunEvents, and check the stored rows with store
// objects of their own.
class RuntimeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests change agent profiles through the service, so it works on a copy in the temporary
    // directory and the templates stay as they are.
    fs::copy(TALVERON_AGENT_TEMPLATES_DIR, profiles_dir_.path() / "agents", fs::copy_options::recursive);
    auto registry = llm::Registry::Load(LLM("mock"));
    ASSERT_TRUE(registry) << registry.error().Message();
    registry_ = *registry;
    Deps deps;
    deps.profiles = std::make_shared<profile::Loader>(profiles_dir_.path() / "agents");
    deps.llm = registry_;
    deps.store = areas_.Areas();
    deps.bus = &bus_;
    deps.retry_pause = &model::RealRetryPause();
    deps.logger = st_.logger;
    service_ = std::make_unique<Service>(std::move(deps), core::SystemClock());
    // Subscribed before a test can send its first message, so that run's events reach the
    // receiver.
    events_ = bus_.Subscribe(event::kTopicAgentEvents);
  }
  // The script is an environment variable of the whole process; left set, it would carry over into
  // the next test.
  void TearDown() override { (void)core::env::Unset(kernel::kMockScriptEnv); }  // set by some tests only

  // Both endpoints use the mock component. They differ in model name and in that "reasoner" lists
  // the "reasoning_effort" capability, which decides whether an effort setting is kept. The
  // argument picks the system default.
  static config::LLMConfig LLM(const std::string& default_name) {
    config::LLMConfig cfg;
    cfg.Default = default_name;
    config::LLMProviderConfig mock;
    mock.Component = "mock";
    mock.Model = "mock";
    cfg.Providers["mock"] = mock;
    config::LLMProviderConfig reasoner = mock;
    reasoner.Model = "mock-reasoner";
    reasoner.Capabilities = {"text", "reasoning_effort"};
    cfg.Providers["reasoner"] = reasoner;
    return cfg;
  }

  std::string NewConversation(const std::string& user_id = "u1") {
    store::ChatSession session;
    session.id = "cs-" + std::to_string(++conversations_);
    session.user_id = user_id;
    session.title = std::string(kDefaultTitle);
    session.created_at = core::Time::Now();
    session.updated_at = session.created_at;
    // EXPECT and not ASSERT, because googletest's fatal assertions need a function that returns
    // void.
    EXPECT_TRUE(store::Conversations(*st_).CreateChatSession(session));
    EXPECT_TRUE(service_->InitializeSessionModels(session.id));
    return session.id;
  }

  // The events of one run, until its "message.done".
  std::vector<event::Envelope> RunEvents() {
    std::vector<event::Envelope> out;
    // A run that does not publish "message.done" ends the loop after 20 seconds with the events so
    // far, so callers check the last event's type instead of hanging.
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
    while (auto event = events_.Receive(ctx)) {
      const auto* envelope = event->As<event::Envelope>();
      if (envelope == nullptr) continue;
      out.push_back(*envelope);
      // Reading stops at the first "message.done". A test that sends several messages calls this
      // after each run whose events it must not mix with the next one's.
      if (envelope->type == "message.done") break;
    }
    cancel();
    return out;
  }

  // Counts the log record that RuntimeBuilder::Build writes on success, so changing that log text
  // breaks the tests that count builds.
  size_t Builds() { return st_.log->Records("运行器已构建").size(); }

  // Destruction runs in reverse order of declaration: service_ goes first, then the registry,
  // receiver, bus and areas it was built with, and the store last.
  store::TestStore st_ = store::OpenTestStore();
  TestStoreAreas areas_{*st_};
  store::TempDir profiles_dir_;
  event::Bus bus_{log::Logger::New(log::Level::kError), core::SystemClock()};
  event::Receiver events_;
  std::shared_ptr<llm::Registry> registry_;
  std::unique_ptr<Service> service_;
  int conversations_ = 0;
};

TEST_F(RuntimeServiceTest, ANewConversationKeepsTheEndpointItStartedWith) {
  const std::string first = NewConversation();
  auto views = service_->Models().ListSessionAgentModels("u1", first);
  ASSERT_TRUE(views) << views.error().Message();
  // No team has been assembled in this test, and the list holds the leader alone.
  ASSERT_EQ(views->size(), 1u);
  const SessionAgentModelView& leader = views->front();
  EXPECT_EQ(leader.agent_id, "leader");
  EXPECT_EQ(leader.role, "leader");
  EXPECT_EQ(leader.endpoint_id, "mock");
  EXPECT_EQ(leader.reasoning_effort, "auto");
  EXPECT_EQ(leader.source, "system_default");
  EXPECT_TRUE(leader.default_inherited);
  EXPECT_EQ(leader.model, "mock");
  EXPECT_FALSE(leader.supports_reasoning_effort);
  EXPECT_FALSE(leader.busy);

  // The default moves; the first conversation keeps its endpoint.
  ASSERT_TRUE(registry_->Reload(LLM("reasoner")));
  // With the built runtimes dropped as well, the endpoint the first conversation still reports
  // cannot come from a cached one.
  service_->InvalidateModelRuntimes();
  const std::string second = NewConversation();
  EXPECT_EQ(service_->Models().ListSessionAgentModels("u1", first)->front().endpoint_id, "mock");
  EXPECT_EQ(service_->Models().ListSessionAgentModels("u1", second)->front().endpoint_id, "reasoner");

  auto foreign = service_->Models().ListSessionAgentModels("u2", first);
  ASSERT_FALSE(foreign);
  // Another user's conversation is reported just like one that does not exist.
  EXPECT_TRUE(core::Is(foreign.error(), ErrSessionNotFound));
}

TEST_F(RuntimeServiceTest, SettingAnAgentsModelChecksItsInputAndTheConversationsState) {
  const std::string id = NewConversation();
  SessionModels& models = service_->Models();
  auto stored = models.SetSessionAgentModel("u1", id, "leader", "mock", "high");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->reasoning_effort, "auto");  // the endpoint has no effort setting
  // The source records that the user chose, not whether the choice differs: "mock" is also the
  // system default here, yet the row becomes an override.
  EXPECT_EQ(stored->source, "session_override");
  EXPECT_FALSE(stored->supports_reasoning_effort);
  stored = models.SetSessionAgentModel("u1", id, "leader", "reasoner", "high");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->reasoning_effort, "high");
  EXPECT_TRUE(stored->supports_reasoning_effort);
  EXPECT_FALSE(stored->default_inherited);

  // Each case breaks one input of an otherwise acceptable call. None may change the row, which is
  // checked at the end of the test.
  struct Case {
    const char* name;
    std::string user, agent, endpoint, effort, error;
  } cases[] = {
      {"unknown agent", "u1", "ghost", "mock", "", "Agent \"ghost\" 不存在"},
      {"unknown endpoint", "u1", "leader", "none", "", "模型端点 \"none\" 不存在于 llm.providers"},
      {"bad effort", "u1", "leader", "mock", "max", "reasoning_effort 仅支持 auto/low/medium/high"},
      {"another user", "u2", "leader", "mock", "", "会话不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = models.SetSessionAgentModel(c.user, id, c.agent, c.endpoint, c.effort);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), c.error);
  }
  {
    // A message holds the conversation's lock.
    auto held = service_->Sessions().LockSession(id);
    // held keeps the lock until the block closes, so this call has to come back with
    // ErrSessionBusy and not wait for the lock.
    auto busy = models.SetSessionAgentModel("u1", id, "leader", "mock", "");
    ASSERT_FALSE(busy);
    EXPECT_TRUE(core::Is(busy.error(), ErrSessionBusy));
  }
  // Read straight from the store: the row still has "reasoner" and "high" from the last accepted
  // call, so neither the refused calls nor the busy one wrote anything.
  auto row = store::SessionSettings(*st_).GetSessionAgentModel(id, "leader");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->endpoint_id, "reasoner");
  EXPECT_EQ(row->reasoning_effort, "high");
}

TEST_F(RuntimeServiceTest, RoleDefaultsAreWrittenToTheProfileAndTheRoster) {
  // Without an assembled team the roster is empty, so the leader is registered by hand to give the
  // update an entry to change.
  service_->TeamRoster().Register(LeaderStandIn("leader"));
  auto unknown = service_->Models().UpdateAgentModels("ghost", "", "", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "Agent \"ghost\" 不存在");
  auto bad = service_->Models().UpdateAgentModels("leader", "", "", "loud");
  ASSERT_FALSE(bad);
  // The accepted values leave out "inherit", which belongs to a message's options and not to an
  // agent's own setting.
  EXPECT_EQ(bad.error().Message(), "reasoning_visibility 仅支持 auto/show/hide");
  ASSERT_TRUE(service_->Models().UpdateAgentModels("leader", "reasoner", "high", "hide"));
  auto info = service_->TeamRoster().Get("leader");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->model, "reasoner");
  EXPECT_FALSE(info->default_inherited);
  EXPECT_EQ(info->reasoning_visibility, "hide");
  // A new loader has nothing cached, so these values must have been read from the profile file the
  // update wrote.
  auto reread = profile::Loader(profiles_dir_.path() / "agents").Load("leader");
  ASSERT_TRUE(reread) << reread.error().Message();
  EXPECT_EQ((*reread)->model, "reasoner");
  EXPECT_EQ((*reread)->reasoning_effort, "high");
  // An empty model inherits the system default.
  ASSERT_TRUE(service_->Models().UpdateAgentModels("leader", "", "", ""));
  // The roster shows the endpoint that was inherited, "mock", and not the empty string that was
  // set.
  EXPECT_EQ(service_->TeamRoster().Get("leader")->model, "mock");
  EXPECT_TRUE(service_->TeamRoster().Get("leader")->default_inherited);
}

TEST_F(RuntimeServiceTest, TheLeaderRuntimeIsBuiltOncePerConversationUntilInvalidated) {
  const std::string id = NewConversation();
  auto first = service_->HandleMessage(core::Context::Background(), "u1", id, "第一条");
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_TRUE(first.run_id.starts_with("run-"));
  RunEvents();
  // "inherit" counts as no override, so this message shares the cached runtime and the count below
  // stays at one.
  auto second = service_->HandleChat(core::Context::Background(), Chat("u1", id, "第二条", {}, "inherit"));
  ASSERT_FALSE(second.error);
  RunEvents();
  EXPECT_EQ(Builds(), 1u);
  // Other options: a runtime for the run only.
  ASSERT_FALSE(service_->HandleChat(core::Context::Background(), Chat("u1", id, "三", {}, "high")).error);
  RunEvents();
  EXPECT_EQ(Builds(), 2u);
  ASSERT_FALSE(service_->HandleMessage(core::Context::Background(), "u1", id, "四").error);
  RunEvents();
  // The count is unchanged: the runtime built for the "high" run did not displace the cached one,
  // which serves this message without options.
  EXPECT_EQ(Builds(), 2u);
  service_->InvalidateModelRuntimes();
  ASSERT_FALSE(service_->HandleMessage(core::Context::Background(), "u1", id, "五").error);
  RunEvents();
  EXPECT_EQ(Builds(), 3u);
  // Nothing may be left behind after the last run: no session counts as active, and the runs have
  // added no one to the roster.
  EXPECT_EQ(service_->Sessions().ActiveCount(), 0u);
  EXPECT_EQ(service_->TeamRoster().List().size(), 0u);
}

TEST_F(RuntimeServiceTest, AnIdleConversationsRuntimeIsDroppedAndTheNextMessageBuildsItWithTheHistory) {
  // Lets the idle time pass by moving the clock instead of waiting.
  core::FakeClock clock;
  // One per runtime built; built on the thread that hands in the message.
  std::vector<std::shared_ptr<kernel::MockChatModel>> models;
  Deps deps;
  deps.profiles = std::make_shared<profile::Loader>(profiles_dir_.path() / "agents");
  deps.llm = registry_;
  deps.store = areas_.Areas();
  deps.bus = &bus_;
  deps.retry_pause = &model::RealRetryPause();
  deps.logger = st_.logger;
  // Called once for each runtime built, so the size of models counts builds, and every model keeps
  // the inputs of its calls for the check at the end.
  deps.build_model = [&](const core::Context&, const llm::Provider&,
                         const std::string&) -> core::Result<std::shared_ptr<kernel::ChatModel>> {
    auto model = std::make_shared<kernel::MockChatModel>();
    model->RecordCalls();
    models.push_back(model);
    return std::shared_ptr<kernel::ChatModel>(model);
  };
  // A second service on the same store and bus, so NewConversation and RunEvents of the fixture
  // still work for it. It differs from service_ in its clock and model builder.
  Service service(std::move(deps), clock);
  const std::string id = NewConversation();
  auto say = [&](const std::string& text) {
    // Time moves one second per message, so no two messages are sent at the same instant of the
    // fake clock.
    clock.Advance(std::chrono::seconds(1));
    auto outcome = service.HandleMessage(core::Context::Background(), "u1", id, text);
    ASSERT_FALSE(outcome.error) << outcome.error->Message();
    RunEvents();
  };
  say("蓝色盒子在三号架");
  say("记住了吗");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(service.Sessions().CachedSessions(), std::vector<std::string>{id});

  // say adds its own second before sending, so the gap since the last message is
  // kCachedRuntimeIdle plus one second.
  clock.Advance(kCachedRuntimeIdle);
  say("盒子在哪");
  ASSERT_EQ(models.size(), 2u);  // built again
  EXPECT_EQ(service.Sessions().CachedSessions(), std::vector<std::string>{id});
  // Dropping and rebuilding the runtime must not leave a conversation lock behind.
  EXPECT_EQ(service.Sessions().LockCount(), 0u);
  const auto inputs = models[1]->CallInputs();
  // The rebuilt runtime's model has been called once, for the third question. Its input must
  // therefore hold the two earlier exchanges, loaded from the store, since this model did not take
  // part in them.
  ASSERT_EQ(inputs.size(), 1u);
  std::vector<std::string> said;
  for (const auto& message : inputs[0]) {
    // System messages are left out of the comparison, which is about the conversation: two
    // questions with their answers and the new question, five in all.
    if (message.role != "system") said.push_back(message.role + ": " + message.content);
  }
  const std::string answer = "assistant: " + kernel::DefaultMockReply().content;
  EXPECT_EQ(said,
            (std::vector<std::string>{"user: 蓝色盒子在三号架", answer, "user: 记住了吗", answer, "user: 盒子在哪"}));
}

TEST_F(RuntimeServiceTest, HiddenReasoningIsNeitherPublishedNorRecorded) {
  // The mock's reply carries its reasoning in think tags within the content, so the run has to
  // split it from the answer.
  ASSERT_TRUE(core::env::Set(kernel::kMockScriptEnv, R"([{"content":"<think>先想一想</think>答案"}])"));
  // Both values run the same script. The "show" pass proves that it does produce reasoning,
  // without which the zero count for "hide" would prove nothing.
  for (std::string visibility : {"show", "hide"}) {
    SCOPED_TRACE(visibility);
    const std::string id = NewConversation();
    auto outcome = service_->HandleChat(core::Context::Background(), Chat("u1", id, "问题", {}, "", visibility));
    ASSERT_FALSE(outcome.error) << outcome.error->Message();
    int reasoning_events = 0;
    for (const auto& e : RunEvents()) reasoning_events += e.type == "reasoning.delta" ? 1 : 0;
    auto messages = store::Conversations(*st_).ListChatMessages(id, 0, 0);
    ASSERT_TRUE(messages);
    // The question and the answer; the activity record is the metadata of the latter.
    ASSERT_EQ(messages->size(), 2u);
    auto metadata = core::Parse(messages->back().metadata);
    ASSERT_TRUE(metadata);
    // The setting itself is recorded in both cases, so a reader of the metadata can tell hidden
    // reasoning from a model that gave none.
    EXPECT_EQ((*metadata)["reasoning_visibility"], visibility);
    if (visibility == "hide") {
      EXPECT_EQ(reasoning_events, 0);
      // The key is missing altogether, not present and empty, because the field table omits empty
      // reasoning.
      EXPECT_FALSE(metadata->contains("reasoning"));
    } else {
      EXPECT_GT(reasoning_events, 0);
      EXPECT_EQ((*metadata)["reasoning"], "先想一想");
      // Turns are numbered from 1, not 0.
      EXPECT_EQ((*metadata)["reasoning_rounds"][0]["turn"], 1);
    }
  }
}

TEST_F(RuntimeServiceTest, ARunWithoutTextStoresNoAnswer) {
  ASSERT_TRUE(core::env::Set(kernel::kMockScriptEnv, R"([{"content":""}])"));
  const std::string id = NewConversation();
  auto outcome = service_->HandleMessage(core::Context::Background(), "u1", id, "说点什么");
  ASSERT_FALSE(outcome.error) << outcome.error->Message();
  auto events = RunEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, "message.done");
  // The text key is there although empty: in the payload's field table it is not marked OmitEmpty,
  // so clients can read it without a check.
  EXPECT_EQ((*events.back().payload)["text"], "");
  // The run's state event comes directly before "message.done", hence the last but one.
  EXPECT_EQ(events[events.size() - 2].type, "run.completed");
  auto messages = store::Conversations(*st_).ListChatMessages(id, 0, 0);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 1u);  // the user's only
}

// The store calls one message makes on the thread that handles it (the
// checks, the intake, the run's steps and its end) wait for the disk once,
// when the call returns, not once each. The first message of the
// conversation titles it; the second finds its runtime built.
TEST_F(RuntimeServiceTest, AMessageWaitsForTheDiskOnce) {
  const std::string id = NewConversation();
  for (const std::string text : {"第一条消息", "第二条消息"}) {
    SCOPED_TRACE(text);
    // Taking the difference leaves out the syncs made while the conversation was created and by
    // the earlier message.
    const uint64_t before = st_->db().GroupSyncs();
    auto outcome = service_->HandleMessage(core::Context::Background(), "u1", id, text);
    ASSERT_FALSE(outcome.error) << outcome.error->Message();
    // Checked as soon as the call returns, before the events are read, so the count covers the
    // work of HandleMessage alone.
    EXPECT_EQ(st_->db().GroupSyncs() - before, 1u);
    auto events = RunEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, "message.done");
  }
  auto messages = store::Conversations(*st_).ListChatMessages(id, 0, 0);
  ASSERT_TRUE(messages);
  EXPECT_EQ(messages->size(), 4u);  // each question with its answer
}

TEST_F(RuntimeServiceTest, MessagesAreRefusedBeforeAnythingIsStored) {
  const std::string id = NewConversation();
  // Each case has one fault and is otherwise a message that would be accepted. Text made of spaces
  // counts as no text.
  struct Case {
    const char* name;
    std::string user, text, effort, mode, error;
  } cases[] = {
      {"no text", "u1", "   ", "", "collaboration", "消息文本不能为空"},
      {"bad effort", "u1", "x", "max", "collaboration", "reasoning_effort 仅支持 inherit/auto/low/medium/high"},
      {"empty mode", "u1", "x", "", "", "interaction_mode 仅支持 collaboration/plan"},
      {"another user", "u2", "x", "", "collaboration", "会话不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome =
        service_->HandleChat(core::Context::Background(), Chat(c.user, id, c.text, {}, c.effort, "", c.mode));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->Message(), c.error);
    // A refused message has no run, so there is no id a caller could wait on.
    EXPECT_EQ(outcome.run_id, "");
  }
  // Five ids but four different ones: the limit of four applies to the list as sent, before
  // duplicates are dropped.
  auto images = service_->HandleChat(core::Context::Background(), Chat("u1", id, "", {"a", "b", "c", "d", "a"}));
  ASSERT_TRUE(images.error);
  EXPECT_EQ(images.error->Message(), "每条消息最多发送 4 张图片");
  auto foreign = service_->HandleChat(core::Context::Background(), Chat("u1", id, "", {"art-none"}));
  ASSERT_TRUE(foreign.error);
  EXPECT_EQ(foreign.error->Message(), "图片 \"art-none\" 不存在或不属于当前用户");
  // Holds for all the refusals above together: not even the user's message was stored.
  EXPECT_EQ(*store::Conversations(*st_).CountChatMessages(id), 0);
}

TEST_F(RuntimeServiceTest, TheRosterListsTheDefaultTeamAndOneRobotAgentPerRobot) {
  auto teams = team::LoadTeams(profiles_dir_.path() / "agents" / "teams");
  ASSERT_TRUE(teams) << teams.error().Message();
  ASSERT_TRUE(service_->AssembleTeam(core::Context::Background(), teams->at("default")));
  // The team names its leader, and its one sub-agent is in the registry; the other members show up
  // in the roster below as scheduled by the workflow.
  EXPECT_EQ(service_->Sessions().LeaderID(), "leader");
  ASSERT_NE(service_->SubAgents(), nullptr);
  ASSERT_EQ(service_->SubAgents()->List().size(), 1u);
  EXPECT_EQ(service_->SubAgents()->List()[0].id, "query-1");

  // Two pilots of robot r1: the one seen last counts.
  store::RobotPilots pilots(*st_);
  store::RobotPilot old_pilot;
  old_pilot.pilot_instance_id = "p-old";
  old_pilot.robot_id = "r1";
  old_pilot.status = "offline";
  old_pilot.last_seen_at = core::Time::Now();
  // The copy keeps robot_id "r1", so both rows describe the same robot and must yield one roster
  // entry. Being five seconds newer, p-new supplies all its details.
  store::RobotPilot pilot = old_pilot;
  pilot.pilot_instance_id = "p-new";
  pilot.robot_model = "sim-arm";
  pilot.backend = "pilot-sim";
  // The mixed case of these states is deliberate: "Online", "IDLE" and "Ready" must still come out
  // as an idle robot.
  pilot.status = "Online";
  pilot.robot_status = "IDLE";
  pilot.ability_framework_status = "Ready";
  pilot.last_seen_at = old_pilot.last_seen_at.Add(std::chrono::seconds(5));
  ASSERT_TRUE(pilots.SaveRobotPilot(old_pilot));
  ASSERT_TRUE(pilots.SaveRobotPilot(pilot));
  // Two of the four skills qualify: enabled, and installed in whatever case. "off" is installed
  // but disabled, "bad" is enabled but failed. They are saved as pick, grasp and expected as
  // grasp, pick, so the names are also sorted.
  for (auto [name, enabled, status] : {std::tuple{"pick", true, "INSTALLED"}, std::tuple{"grasp", true, "installed"},
                                       std::tuple{"off", false, "installed"}, std::tuple{"bad", true, "failed"}}) {
    store::RobotPilotSkill skill;
    skill.pilot_instance_id = "p-new";
    skill.name = name;
    skill.version = "1.0.0";
    skill.enabled = enabled;
    skill.status = status;
    skill.updated_at = core::Time::Now();
    ASSERT_TRUE(pilots.SaveRobotPilotSkill(skill));
  }

  std::vector<AgentInfo> roster = service_->Roster();
  std::vector<std::string> ids, activities;
  for (const auto& info : roster) {
    ids.push_back(info.id);
    activities.push_back(info.activity);
  }
  // Entries are sorted by id. The indexes 1, 4 and 5 used below, and back() in the loop, rely on
  // this order.
  EXPECT_EQ(ids, (std::vector<std::string>{"developer-1", "leader", "map-1", "monitor-1", "query-1", "robot:r1"}));
  EXPECT_EQ(activities, (std::vector<std::string>{"待命：由 Workflow 调度", "待命", "待命：由 Workflow 调度",
                                                  "待命：由 Workflow 调度", "待命：可经 ask_query 委派",
                                                  "待命：由 Workflow 后绑定任务"}));
  EXPECT_EQ(roster[1].mode, "coordinator");
  EXPECT_EQ(roster[1].model, "mock");
  EXPECT_TRUE(roster[1].default_inherited);
  EXPECT_EQ(roster[4].mode, "service");
  const AgentInfo& robot = roster[5];
  EXPECT_EQ(robot.status, "idle");
  EXPECT_EQ(robot.role, "robot");
  EXPECT_EQ(robot.source, "pilot");
  EXPECT_EQ(robot.pilot_instance_id, "p-new");
  EXPECT_EQ(robot.robot_model, "sim-arm");
  EXPECT_EQ(robot.mode, "worker");
  EXPECT_EQ(robot.skill_names, (std::vector<std::string>{"grasp", "pick"}));
  EXPECT_EQ(robot.robot_skill_names, (std::vector<std::string>{"grasp", "pick"}));
  // Robot agents are computed, never registered.
  EXPECT_FALSE(service_->TeamRoster().Get("robot:r1"));

  // The robot's status follows its pilot.
  struct Case {
    const char* name;
    // Each case changes one input of an idle robot. The second shows that a current execution
    // makes the robot "running" even while it reports IDLE itself.
    std::string status, robot_status, ability, execution, want_status, want_activity;
  } cases[] = {
      {"busy robot", "online", "Busy", "Ready", "", "running", "正在执行 Robot Task"},
      {"an execution", "online", "IDLE", "Ready", "ex-1", "running", "正在执行 Robot Task"},
      {"abilities starting", "online", "IDLE", "Starting", "", "starting", "Pilot 在线，等待 Ability 就绪"},
      {"offline", "offline", "IDLE", "Ready", "", "offline", "Pilot 离线"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All four fields are written for each case, so nothing carries over from the one before.
    pilot.status = c.status;
    pilot.robot_status = c.robot_status;
    pilot.ability_framework_status = c.ability;
    pilot.current_execution_id = c.execution;
    ASSERT_TRUE(pilots.SaveRobotPilot(pilot));
    // Asks for the roster again after each save, since the robot's entry is worked out from the
    // stored pilot and there is no registered one to update.
    AgentInfo got = service_->Roster().back();
    EXPECT_EQ(got.status, c.want_status);
    EXPECT_EQ(got.activity, c.want_activity);
  }
}

TEST_F(RuntimeServiceTest, WithoutATeamTheRosterHoldsOnlyRobotAgents) {
  // Empty because this store has no pilots either; with one, a robot agent would be listed even
  // without a team.
  EXPECT_TRUE(service_->Roster().empty());
  EXPECT_EQ(service_->SubAgents(), nullptr);
  // The leader's id has a default, so conversations work before a team is assembled.
  EXPECT_EQ(service_->Sessions().LeaderID(), "leader");
}

TEST_F(RuntimeServiceTest, AttachedImagesOfTheUserJoinTheMessage) {
  store::Artifacts artifacts(*st_);
  auto png = artifacts.PutUserArtifact("u1", "image/png", "图一", "", "png-bytes");
  auto jpeg = artifacts.PutUserArtifact("u1", "image/jpeg", "图二", "", "jpeg");
  auto text = artifacts.PutUserArtifact("u1", "text/plain", "文本", "", "x");
  auto foreign = artifacts.PutUserArtifact("u2", "image/png", "别人的", "", "png");
  ASSERT_TRUE(png && jpeg && text && foreign);

  ConversationContext context(areas_.conversations, areas_.contexts, areas_.artifacts);
  // The first image is named twice but joins once, at its first position: three ids give two
  // attachments.
  auto resolved = context.ResolveAttachments("u1", "看图", {png->id, jpeg->id, png->id});
  ASSERT_TRUE(resolved) << resolved.error().Message();
  ASSERT_EQ(resolved->attachments.size(), 2u);
  // The size is in bytes: "png-bytes" is 9 long.
  EXPECT_EQ(ToJson(resolved->attachments[0]), core::Json({{"id", png->id},
                                                          {"name", "图一"},
                                                          {"media_type", "image/png"},
                                                          {"size", 9},
                                                          {"content_url", "/api/v1/chat/attachments/" + png->id}}));
  EXPECT_EQ(resolved->attachments[1].id, jpeg->id);
  const auto& parts = resolved->message.user_input_multi_content;
  // The text comes first, followed by one part per distinct image.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].text, "看图");
  EXPECT_TRUE(parts[1].image && parts[2].image);

  // Two distinct images in five ids are still refused, so the limit is checked before duplicates
  // are removed.
  auto too_many = context.ResolveAttachments("u1", "看图", {png->id, png->id, jpeg->id, jpeg->id, png->id});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Message(), "每条消息最多发送 4 张图片");

  // The user's own file that is not an image and another user's image get the same error, which
  // does not tell the caller which of the two it was.
  for (const auto& id : {text->id, foreign->id}) {
    auto refused = context.ResolveAttachments("u1", "看图", {id});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "图片 \"" + id + "\" 不存在或不属于当前用户");
  }

  // Through the intake: the stored user message keeps them.
  ASSERT_TRUE(core::env::Set(kernel::kMockScriptEnv, R"([{"content":"看到了"}])"));
  const std::string id = NewConversation();
  auto outcome = service_->HandleChat(core::Context::Background(), Chat("u1", id, "", {png->id}));
  ASSERT_FALSE(outcome.error) << outcome.error->Message();
  auto messages = store::Conversations(*st_).ListChatMessages(id, 0, 0);
  ASSERT_TRUE(messages);
  // The events are not read first: the answer is already stored when HandleChat returns.
  ASSERT_EQ(messages->size(), 2u);
  ASSERT_TRUE((*messages)[0].message);
  // An image without text is accepted, and a fixed question is stored in place of the missing
  // text.
  EXPECT_EQ((*messages)[0].message->value("content", ""), kImageOnlyQuestion);
  // The message row refers to the image by id; the name and the rest of the attachment's
  // description go into the metadata checked below.
  EXPECT_EQ((*messages)[0].artifact_refs, std::vector<std::string>{png->id});
  auto metadata = core::Parse((*messages)[0].metadata);
  ASSERT_TRUE(metadata);
  ASSERT_EQ((*metadata)["attachments"].size(), 1u);
  EXPECT_EQ((*metadata)["attachments"][0]["id"], png->id);
}

TEST_F(RuntimeServiceTest, TheContextIsTheMemoryTheSummaryAndTheMessagesAfterIt) {
  const std::string id = NewConversation();
  auto session = store::Conversations(*st_).GetChatSession(id);
  ASSERT_TRUE(session);
  store::Contexts contexts(*st_);
  // Memory that is blank once trimmed must add no message: the history below has four, and the
  // later save with real text makes it five.
  ASSERT_TRUE(contexts.SaveProjectMemory("u1", session->project_id, " \n\t ", 0));
  store::Artifacts artifacts(*st_);
  auto gone = artifacts.PutUserArtifact("u1", "image/png", "已删", "", "png");
  auto doc = artifacts.PutUserArtifact("u1", "text/plain", "说明", "", "x");
  auto png = artifacts.PutUserArtifact("u1", "image/png", "图", "", "png");
  auto fileless = artifacts.PutUserArtifact("u1", "image/png", "无文件", "", "png");
  ASSERT_TRUE(gone && doc && png && fileless);
  ASSERT_TRUE(artifacts.DeleteArtifact(gone->id));
  // Two different losses: gone was deleted through the store, while fileless keeps its row and
  // loses the file on disk, which can go unnoticed until the bytes are read.
  ASSERT_TRUE(fs::remove(fs::path(st_->ArtifactDir()) / fileless->id));

  // Writes rows straight to the store, which allows ids, agents and contents that no real run
  // would produce in this order.
  auto append = [&](const std::string& msg_id, const std::string& agent, kernel::Message message,
                    std::vector<std::string> refs = {}) {
    store::ChatMessage row;
    row.id = msg_id;
    row.session_id = id;
    row.agent_id = agent;
    row.message = kernel::MessageToJson(message);
    row.artifact_refs = std::move(refs);
    row.created_at = core::Time::Now();
    ASSERT_TRUE(store::Conversations(*st_).AppendChatMessage(row));
  };
  for (int i = 1; i <= 5; ++i) append("m" + std::to_string(i), "", kernel::UserMessage("旧消息"));
  append("m6", "", kernel::UserMessage("看这些"), {gone->id, doc->id, png->id, fileless->id});
  append("m7", "leader", kernel::AssistantMessage("领队回答"));
  append("m8", "query-1", kernel::AssistantMessage("查询回答"));
  append("m9", "leader", kernel::AssistantMessage(" \n "));  // nothing said: left out
  store::ContextSummary summary;
  summary.conversation_id = id;
  summary.summary = "  前情摘要\n";
  // The summary stands for m1 to m5, so those five drop out. What remains is the summary, m6, m7
  // and m8, four messages, as m9 is blank.
  summary.covered_through_message_id = "m5";
  ASSERT_TRUE(contexts.SaveContextSummary(summary, 0));

  const auto text = [](std::string t) { return kernel::ContentPart{"text", std::move(t), std::nullopt}; };
  const kernel::ContentPart missing = text("[ArtifactRef 已缺失: artifact://" + gone->id + "]");
  const kernel::ContentPart doc_ref = text("[ArtifactRef: artifact://" + doc->id + ", 类型: text/plain, 摘要: 说明]");
  const kernel::ContentPart png_ref =
      text("[图片 ArtifactRef；当前 Agent 不直接读取图片，可委派给视觉 Agent: artifact://" + png->id +
           ", 类型: image/png, 摘要: 图]");
  ConversationContext context(areas_.conversations, areas_.contexts, areas_.artifacts);
  struct Case {
    bool vision;
    std::string recipient;
    bool leader_as_user;
  };
  // The first two cases change vision for the same recipient, and the third loads for no
  // particular agent. Vision decides how images appear; the recipient decides whose replies keep
  // the assistant role.
  for (const Case& c : {Case{true, "query-1", true}, Case{false, "query-1", true}, Case{true, "", false}}) {
    SCOPED_TRACE(c.recipient + (c.vision ? " vision" : " text only"));
    auto history = context.LoadContextHistory(id, c.vision, c.recipient);
    ASSERT_TRUE(history) << history.error().Message();
    EXPECT_EQ(history->summary.revision, 1);
    const auto& got = history->messages;
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], kernel::UserMessage("前情摘要"));
    EXPECT_EQ(got[1].role, "user");
    // The text has moved into the parts, so the plain content is empty.
    EXPECT_EQ(got[1].content, "");
    const auto& parts = got[1].user_input_multi_content;
    // The text and one part for each of the four references, in the order they were attached.
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[0], text("看这些"));
    EXPECT_EQ(parts[1], missing);
    EXPECT_EQ(parts[2], doc_ref);
    // With vision the bytes are loaded, so "png" arrives as the base64 text "cG5n" and the lost
    // file is reported as missing.
    if (c.vision) {
      ASSERT_TRUE(parts[3].image);
      EXPECT_EQ(parts[3].image->base64_data, "cG5n");
      EXPECT_EQ(parts[3].image->mime_type, "image/png");
      EXPECT_EQ(parts[4], text("[ArtifactRef 已缺失: artifact://" + fileless->id + "]"));
    } else {
      // Without vision both images are described from their rows, so the one whose file is gone
      // looks no different from the other.
      EXPECT_EQ(parts[3], png_ref);
      EXPECT_EQ(parts[4], text("[图片 ArtifactRef；当前 Agent 不直接读取图片，可委派给视觉 Agent: artifact://" +
                               fileless->id + ", 类型: image/png, 摘要: 无文件]"));
    }
    // For query-1 the leader is someone else, so its reply becomes a user message with a heading
    // naming it; as an assistant message, the model would take it for its own words.
    EXPECT_EQ(got[2], c.leader_as_user ? kernel::UserMessage("[Agent leader 的公开回复]\n领队回答")
                                       : kernel::AssistantMessage("领队回答"));
    // Kept as an assistant message in all three cases: it is the recipient's own reply in two, and
    // in the third there is no recipient to tell apart.
    EXPECT_EQ(got[3], kernel::AssistantMessage("查询回答"));
  }

  // Memory that says something comes first, as a system message.
  ASSERT_TRUE(contexts.SaveProjectMemory("u1", session->project_id, "  记住这个 \n", 1));
  auto history = context.LoadContextHistory(id, false, "");
  ASSERT_TRUE(history);
  // The four from before and the memory, which comes ahead of the summary and is trimmed like it.
  ASSERT_EQ(history->messages.size(), 5u);
  EXPECT_EQ(history->messages[0], kernel::SystemMessage("Project Memory（由用户在 Studio 中维护）：\n\n记住这个"));

  // A stored message of another role ends the load.
  append("m99", "", kernel::SystemMessage("别的角色"));
  // The bad row is stored without complaint and the load is what refuses it. The whole load fails,
  // naming the message, instead of skipping it and giving the model a history with a gap.
  auto refused = context.LoadContextHistory(id, false, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "会话 \"" + id + "\" 的消息 \"m99\" 角色 \"system\" 非法");
}

}  // namespace
}  // namespace talveron::agent::runtime
