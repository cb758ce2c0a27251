// The middleware chain of built agents: its links and their order, the
// context prompt, tool-call patching, stored history summaries and
// offloaded tool results, seen through the Runner and the scripted model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/agent/framework/patch_tool_calls.h"
#include "internal/agent/kernel/mock_chat_model.h"
#include "internal/agent/runner/agent_tool_marker.h"
#include "internal/agent/runner/build_agent.h"
#include "internal/agent/runner/context_summary.h"
#include "internal/agent/runner/middleware_catalog.h"
#include "internal/agent/runner/middleware_stack.h"
#include "internal/agent/runner/reduction_backend.h"
#include "internal/agent/runner/safe_tool_name.h"
#include "internal/agent/runner/store_areas_testing.h"
#include "internal/agent/runner/tool_adapter.h"
#include "internal/store/artifacts.h"
#include "internal/store/contexts.h"
#include "internal/store/conversations.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store_testing.h"
#include "pkg/core/json.h"

namespace talveron::agent::runner {
namespace stack_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using Fn = std::function<core::Result<std::string>(const core::Context&, std::string_view)>;

// A tool known by a dotted name, as the registry adapters are.
class NamedTool final : public framework::Tool, public ToolNamed {
 public:
  NamedTool(std::string dotted, Fn fn) : dotted_(std::move(dotted)), fn_(std::move(fn)) {}
  // The model calls the tool by its safe name, so "robot.run" is offered and called as
  // "robot_run". The guard test below expects the dotted name again.
  kernel::ToolInfo Info(const core::Context&) const override { return {SafeToolName(dotted_), "d", "{}"}; }
  core::Result<std::string> InvokableRun(const core::Context& ctx, std::string_view args) override {
    return fn_(ctx, args);
  }
  std::string FullName() const override { return dotted_; }

 private:
  std::string dotted_;
  Fn fn_;
};

// A delegation tool (no dotted name) answering by itself.
class AskTool final : public framework::Tool, public AgentToolMarker {
 public:
  explicit AskTool(Fn fn) : fn_(std::move(fn)) {}
  // With no dotted name to map back to, "ask_query" is the name both the model and the guards see.
  kernel::ToolInfo Info(const core::Context&) const override { return {"ask_query", "d", "{}"}; }
  core::Result<std::string> InvokableRun(const core::Context& ctx, std::string_view args) override {
    return fn_(ctx, args);
  }
  std::string DelegationToolName() const override { return "ask_query"; }
  std::string SubAgentName() const override { return "query-1"; }

 private:
  Fn fn_;
};

Fn Answer(std::string text) {
  // The lambda copies text into the result instead of moving it out, so the tool gives the same
  // answer however often it is called.
  return [text = std::move(text)](const core::Context&, std::string_view) { return core::Result<std::string>(text); };
}

// The replies are consumed in order, one per model call, and recording is switched on so that
// tests can read the messages of a given call back through CallInputs().
std::shared_ptr<kernel::MockChatModel> Scripted(std::vector<kernel::MockReply> replies) {
  auto model = std::make_shared<kernel::MockChatModel>();
  model->RecordCalls();
  model->SetScript(std::move(replies));
  return model;
}

// A reply with calls makes the agent run the tools and ask the model again, while one made by
// Says() carries no calls and ends the run. A script for a tool run therefore needs a closing
// Says().
kernel::MockReply Calls(std::vector<kernel::ToolCall> calls) { return kernel::MockReply{"", std::move(calls)}; }
kernel::MockReply Says(std::string text) { return kernel::MockReply{std::move(text), {}}; }

// The context given here reaches the run but not the build, which uses a background context. If
// building or starting fails, the failure is recorded and the list comes back empty, so the caller
// goes on to its own checks instead of dereferencing an error.
std::vector<Event> RunAll(const AgentConfig& config, std::vector<kernel::Message> input,
                          const core::Context& ctx = core::Context::Background()) {
  auto runner = BuildAgent(core::Context::Background(), config);
  EXPECT_TRUE(runner.has_value()) << (runner ? "" : runner.error().Message());
  std::vector<Event> events;
  if (!runner) return events;
  auto stream = (*runner)->RunMessages(ctx, std::move(input), RunOptions{});
  EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().Message());
  if (!stream) return events;
  while (auto event = stream->Next()) events.push_back(std::move(*event));
  return events;
}

// An empty list counts as an error, so a run that did not start cannot pass a check for kDone, and
// back() is not called on an empty vector.
EventKind LastKind(const std::vector<Event>& events) { return events.empty() ? EventKind::kError : events.back().kind; }

// Gathers the error texts of a run so that a failed check for kDone prints the cause and not just
// two differing enum values.
std::string ErrorsOf(const std::vector<Event>& events) {
  std::string out;
  for (const auto& e : events) {
    if (e.err) out += e.err->Message() + "\n";
  }
  return out;
}

// A store with a debug logger that captures every record.
struct StoreFixture {
  // Must stay the first member: logger and areas are initialised from it, and members are
  // initialised in order of declaration.
  store::TestStore ts = store::OpenTestStore();
  std::shared_ptr<log::Logger> logger = std::make_shared<log::Logger>(ts.logger);
  mutable TestStoreAreas areas{*ts};

  // Fills in the model, the store and the logger. Name, purpose, budget and tools keep their
  // defaults, so a test sets just what it is about.
  AgentConfig Config(std::shared_ptr<kernel::ChatModel> model) const {
    AgentConfig config;
    config.model = std::move(model);
    config.store = areas.Areas();
    config.logger = logger;
    return config;
  }
};

TEST(MiddlewareStack, OnlyAModelGivesPatchingThenTheContextPrompt) {
  AgentConfig config;
  config.model = Scripted({});
  config.instruction = "do";
  auto links = BuildMiddlewareStack(core::Context::Background(), config);
  ASSERT_TRUE(links.has_value()) << links.error().Message();
  ASSERT_EQ(links->size(), 2u);

  // The assistant message asks for call "c1" and no tool message answers it, which is the gap that
  // the patching link has to fill.
  const kernel::Message ask = kernel::AssistantMessage("", {kernel::FunctionToolCall("c1", "x", "{}")});
  framework::ModelState state{{kernel::UserMessage("u"), ask}, {}};
  core::Context ctx = core::Context::Background();
  // The links run by hand in chain order on one shared state. Patching adds the placeholder result
  // after the call, then the context link puts "do" in front, so two messages become four.
  for (const auto& link : *links) ASSERT_TRUE(link->BeforeModel(ctx, state));
  EXPECT_EQ(state.messages,
            (std::vector<kernel::Message>{kernel::SystemMessage("do"), kernel::UserMessage("u"), ask,
                                          kernel::ToolMessage(framework::PlaceholderToolResult("x"), "c1", "x")}));
}

TEST(MiddlewareStack, ContextBudgetSetsTheTriggerAndTheStoreAddsReduction) {
  struct Case {
    std::string name;
    int context_tokens;
    bool store;
    // Patching and the context prompt make two links, a budget adds one and a store adds one: 2 +
    // 1 + 1 = 4 for the first case and 3 for the others.
    std::size_t links;
    std::optional<int64_t> threshold;  // logged by the summarisation link
  } cases[] = {
      {"budget and store", 120000, true, 4, 72000},
      {"store without budget", 0, true, 3, std::nullopt},
      {"budget without store", 120000, false, 3, 72000},
  };
  for (const auto& c : cases) {
    StoreFixture f;
    AgentConfig config = f.Config(Scripted({}));
    config.name = "leader";
    config.context_tokens = c.context_tokens;
    // Only the store is taken away. The capturing logger stays in the config, so the log checks
    // below work for this case too.
    if (!c.store) config.store = {};
    auto links = BuildMiddlewareStack(core::Context::Background(), config);
    ASSERT_TRUE(links.has_value()) << links.error().Message();
    EXPECT_EQ(links->size(), c.links) << c.name;

    auto summarization = f.ts.log->Records("summarization middleware 已启用");
    // Also checks the absent side: a link that is left out must not write its debug record.
    ASSERT_EQ(summarization.size(), c.threshold ? 1u : 0u) << c.name;
    if (c.threshold) {
      EXPECT_EQ(summarization[0]["agent"], "leader");
      EXPECT_EQ(summarization[0]["threshold"], *c.threshold);
    }
    auto reduction = f.ts.log->Records("reduction middleware 已启用");
    ASSERT_EQ(reduction.size(), c.store ? 1u : 0u) << c.name;
    if (c.store) {
      EXPECT_EQ(reduction[0]["max_length_for_trunc"], 20000);
    }
  }
  EXPECT_EQ(ContextThreshold(120000), 72000);
  EXPECT_EQ(ContextThreshold(1), 0);
}

TEST(MiddlewareStack, AContextBudgetOfOneTokenIsRefused) {
  AgentConfig config;
  config.model = Scripted({});
  config.context_tokens = 1;
  auto runner = BuildAgent(core::Context::Background(), config);
  ASSERT_FALSE(runner.has_value());
  // 1 * 6 / 10 truncates to 0, which the framework refuses. BuildSummarization puts its prefix
  // before that cause, and BuildAgent hands the message on unchanged.
  EXPECT_EQ(runner.error().Message(), "构建 summarization middleware 失败: 摘要触发阈值必须大于 0，当前为 0");
}

TEST(ContextPromptLink, TheModelSeesThePromptFirstAndOnlyOnce) {
  const std::string prompt = "Be brief.\n\nNever move the arm.";
  struct Case {
    std::string name;
    std::vector<kernel::Message> input;
    // The second case has a history that already starts with the prompt, which must not be
    // doubled. The third shows that a different system message does not count as the prompt: it
    // stays and moves to second place.
    std::vector<kernel::Message> want;
  } cases[] = {
      {"plain history", {kernel::UserMessage("hi")}, {kernel::SystemMessage(prompt), kernel::UserMessage("hi")}},
      {"prompt already first",
       {kernel::SystemMessage(prompt), kernel::UserMessage("hi")},
       {kernel::SystemMessage(prompt), kernel::UserMessage("hi")}},
      {"another system message",
       {kernel::SystemMessage("project memory"), kernel::UserMessage("hi")},
       {kernel::SystemMessage(prompt), kernel::SystemMessage("project memory"), kernel::UserMessage("hi")}},
  };
  for (const auto& c : cases) {
    auto model = Scripted({Says("ok")});
    AgentConfig config;
    config.model = model;
    // Both parts carry stray spaces and line feeds. The model must see them trimmed and joined by
    // one blank line, which is how prompt above is written.
    config.instruction = "  Be brief.\n";
    config.safety_doc = "\n Never move the arm. \n";
    auto events = RunAll(config, c.input);
    EXPECT_EQ(LastKind(events), EventKind::kDone) << c.name;
    ASSERT_EQ(model->CallInputs().size(), 1u) << c.name;
    EXPECT_EQ(model->CallInputs()[0], c.want) << c.name;
  }
}

TEST(PatchingLink, AnInterruptedCallReachesTheModelWithAPlaceholderResult) {
  auto model = Scripted({Says("ok")});
  AgentConfig config;
  config.model = model;
  // The unanswered call sits in the middle of the history, so the placeholder has to go right
  // after it and before "继续", not at the end. The agent has no tool "robot_run" configured, so
  // patching works from the history alone.
  const kernel::Message ask = kernel::AssistantMessage("", {kernel::FunctionToolCall("c1", "robot_run", "{}")});
  auto events = RunAll(config, {kernel::UserMessage("go"), ask, kernel::UserMessage("继续")});
  EXPECT_EQ(LastKind(events), EventKind::kDone) << ErrorsOf(events);
  ASSERT_EQ(model->CallInputs().size(), 1u);
  EXPECT_EQ(model->CallInputs()[0],
            (std::vector<kernel::Message>{
                kernel::UserMessage("go"), ask,
                kernel::ToolMessage(framework::PlaceholderToolResult("robot_run"), "c1", "robot_run"),
                kernel::UserMessage("继续")}));
}

// Records each call on its way in and its result on its way out into a log
// shared with the other guard and the tools.
class RecordingGuard final : public ToolCallGuard {
 public:
  // The log and the mutex are held by reference, so they must outlive the guard and the agent that
  // holds it. The test declares them before its config for that reason.
  RecordingGuard(std::string name, std::vector<std::string>& log, std::mutex& mu) : name_(name), log_(log), mu_(mu) {}
  core::Result<std::string> WrapToolCall(const core::Context& ctx, const ToolCallMeta& meta, std::string_view arguments,
                                         const ToolCallEndpoint& next) override {
    // Written before next() runs, so the outer guard's line comes first on the way in and last on
    // the way out. That nesting is what the expected log checks.
    Record(name_ + " > " + meta.name + " " + meta.call_id);
    auto result = next(ctx, arguments);
    // The notice that reduction leaves behind names "artifact_get", so finding that text means the
    // guard received the shortened result. A failed call would be logged as "whole".
    Record(name_ + " < " + (result && result->find("artifact_get") != std::string::npos ? "cut" : "whole"));
    return result;
  }

 private:
  void Record(std::string line) {
    // The lock covers the append alone. Holding it across next() would deadlock, because the inner
    // guard and the tool lock the same mutex, and std::mutex is not recursive.
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
  }
  std::string name_;
  std::vector<std::string>& log_;
  std::mutex& mu_;
};

TEST(GuardLinks, PolicyThenSafetyThenReductionThenTheTool) {
  StoreFixture f;
  std::vector<std::string> log;
  std::mutex mu;
  auto record = [&](std::string line, std::string result) -> Fn {
    // line and result are copied since they are parameters of record and are gone when the tool
    // runs. The log and the mutex live in the test body and can be captured by reference.
    return [&, line, result](const core::Context&, std::string_view) {
      std::lock_guard lock(mu);
      log.push_back(line);
      return core::Result<std::string>(result);
    };
  };
  auto model = Scripted(
      {Calls({kernel::FunctionToolCall("c1", "robot_run", "{}"), kernel::FunctionToolCall("c2", "ask_query", "{}")}),
       Says("done")});
  AgentConfig config = f.Config(model);
  // The 25000 bytes are above the limit of 20000 and give "cut" in both guards. The six bytes of
  // "answer" pass through whole.
  config.tools = {std::make_shared<NamedTool>("robot.run", record("tool robot.run", std::string(25000, 'r'))),
                  std::make_shared<AskTool>(record("tool ask_query", "answer"))};
  config.tool_policy = std::make_shared<RecordingGuard>("policy", log, mu);
  config.safety = std::make_shared<RecordingGuard>("safety", log, mu);
  auto events = RunAll(config, {kernel::UserMessage("go")});
  EXPECT_EQ(LastKind(events), EventKind::kDone) << ErrorsOf(events);
  // An exact order is expected, so the two calls of one model reply have to run one after the
  // other: everything for c1 is logged before c2 begins.
  EXPECT_THAT(log, ElementsAre("policy > robot.run c1", "safety > robot.run c1", "tool robot.run", "safety < cut",
                               "policy < cut", "policy > ask_query c2", "safety > ask_query c2", "tool ask_query",
                               "safety < whole", "policy < whole"));
}

TEST(OffloadSummary, KeepsEightyCodePointsAndNeverSplitsACharacter) {
  const auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The limit counts code points, not bytes: eighty "数" take 240 bytes and stay whole. The last
  // case keeps "x" and 79 emoji, which is 80 code points in 317 bytes. The leading one-byte "x"
  // shifts the four-byte characters, so a cut at byte 80 would land inside one.
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"", ""},
      {repeat("a", 80), repeat("a", 80)},
      {repeat("a", 81), repeat("a", 80) + "…"},
      {repeat("数", 80), repeat("数", 80)},
      {repeat("数", 81), repeat("数", 80) + "…"},
      {"x" + repeat("😀", 100), "x" + repeat("😀", 79) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(OffloadSummary(c.content), c.want) << c.content;
}

// Text of exactly 25,000 bytes that begins with 100 Chinese characters.
std::string BigResult() {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "数";
  // The 100 characters take three bytes each in UTF-8, so 300 bytes are followed by 24700 of "x".
  // The summary is thus cut among wide characters, while the cut at 20000 bytes falls in plain
  // ASCII and splits none.
  return text + std::string(25000 - text.size(), 'x');
}

TEST(ReductionLink, ALongResultIsOffloadedAsAnArtifactAndCut) {
  StoreFixture f;
  const std::string text = BigResult();
  ASSERT_EQ(text.size(), 25000u);
  auto model = Scripted({Calls({kernel::FunctionToolCall("c1", "robot_run", "{}")}), Says("done")});
  AgentConfig config = f.Config(model);
  config.tools = {std::make_shared<NamedTool>("robot.run", Answer(text))};
  auto events = RunAll(config, {kernel::UserMessage("go")});
  EXPECT_EQ(LastKind(events), EventKind::kDone) << ErrorsOf(events);

  auto artifacts = store::Artifacts(*f.ts).ListArtifacts(0, 0);
  ASSERT_TRUE(artifacts.has_value());
  ASSERT_EQ(artifacts->size(), 1u);
  const store::Artifact& art = (*artifacts)[0];
  // The pattern is that of a random (version 4) UUID: the third group starts with the version
  // digit 4 and the fourth with one of the variant digits 8, 9, a or b.
  EXPECT_THAT(art.id, MatchesRegex("art-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(art.media_type, "text/plain");
  EXPECT_EQ(art.metadata, R"({"source":"reduction"})");
  EXPECT_EQ(art.owner_id, "");
  std::string head;
  // The summary keeps 80 of the 100 leading characters, so the ellipsis follows a whole character
  // and none of the "x" filler appears.
  for (int i = 0; i < 80; ++i) head += "数";
  EXPECT_EQ(art.summary, head + "…");
  auto content = store::Artifacts(*f.ts).GetArtifact(art.id);
  ASSERT_TRUE(content.has_value());
  // What is stored is the full text from before the cut, so nothing is lost when the model sees
  // just the first part.
  EXPECT_EQ(content->content, text);

  const auto inputs = model->CallInputs();
  // The last message of the last model call is the tool result as the model saw it, after the
  // reduction link.
  const kernel::Message& seen = inputs.back().back();
  EXPECT_EQ(seen.role, "tool");
  EXPECT_THAT(seen.content, StartsWith(text.substr(0, 20000)));
  // The kept 20000 bytes and the notice together must still be shorter than the original 25000, or
  // the cut would save nothing.
  EXPECT_LT(seen.content.size(), text.size());
  EXPECT_THAT(seen.content, HasSubstr("artifact_get"));
  EXPECT_THAT(seen.content, HasSubstr(art.id));
}

TEST(ReductionLink, AnOffloadThatCannotBeWrittenKeepsTheResultWhole) {
  StoreFixture f;
  // The trigger aborts inserts into the artifacts table, so the offload fails at the write while
  // the store stays open and the run otherwise goes its normal way.
  store::sqltest::ExecSQL(
      f.ts, "CREATE TRIGGER refuse_artifacts BEFORE INSERT ON artifacts BEGIN SELECT RAISE(ABORT, 'refused'); END", {});
  const std::string text = BigResult();
  auto model = Scripted({Calls({kernel::FunctionToolCall("c1", "robot_run", "{}")}), Says("done")});
  AgentConfig config = f.Config(model);
  config.tools = {std::make_shared<NamedTool>("robot.run", Answer(text))};
  auto events = RunAll(config, {kernel::UserMessage("go")});
  EXPECT_EQ(LastKind(events), EventKind::kDone) << ErrorsOf(events);
  // The result is over the limit, yet it reaches the model uncut: with no stored copy, cutting it
  // would lose the rest.
  EXPECT_EQ(model->CallInputs().back().back().content, text);
  auto warnings = f.ts.log->Records("工具结果卸载失败，保留完整结果");
  ASSERT_EQ(warnings.size(), 1u);
  // The reduction link reports the safe name the model used, not the dotted "robot.run" that the
  // guards are given.
  EXPECT_EQ(warnings[0]["tool"], "robot_run");
  EXPECT_EQ(warnings[0]["call_id"], "c1");
  // The id is made before the write, so the warning names an artifact even though no row was
  // stored under it.
  EXPECT_THAT(warnings[0]["artifact_id"].get<std::string>(), StartsWith("art-"));
  EXPECT_THAT(warnings[0]["error"].get<std::string>(), HasSubstr("refused"));
}

// A conversation "cs-1" of project A with the chat message "msg-1", and
// runs whose history summaries may be stored.
class SummaryStoreTest : public ::testing::Test {
 protected:
  // The order follows the references: the conversation needs the project's id and the message
  // needs the conversation. The message must exist because a summary that names an unknown
  // boundary message is refused, as the last test of this fixture shows.
  void SetUp() override {
    auto project = store::Projects(*f_.ts).CreateProject("u1", "A");
    ASSERT_TRUE(project.has_value()) << project.error().Message();
    store::ChatSession conversation;
    conversation.id = "cs-1";
    conversation.user_id = "u1";
    conversation.project_id = project->id;
    conversation.created_at = conversation.updated_at = store::kT0;
    ASSERT_TRUE(store::Conversations(*f_.ts).CreateChatSession(conversation));
    store::ChatMessage message;
    message.id = "msg-1";
    message.session_id = "cs-1";
    message.message = core::Json{{"role", "user"}, {"content", "hi"}};
    message.created_at = store::kT0;
    ASSERT_TRUE(store::Conversations(*f_.ts).AppendChatMessage(message));
  }

  static SummaryPersistence Persistence() {
    // expected_revision is left at its default, which stands for a conversation with no stored
    // summary; the first save then gives revision 1.
    SummaryPersistence p;
    p.context_id = "leader:cs-1";
    p.session_id = "cs-1";
    p.covered_through_message_id = "msg-1";
    return p;
  }

  // A chat agent with a budget of 100 tokens (trigger 60) whose tool
  // "echo" runs tool; its model summarises twice in one run: before its
  // first call and again after the tool's long result.
  AgentConfig TwoSummaryConfig(Fn tool) {
    // The agent and its summarisation share this model, so the script interleaves their replies
    // and CallInputs()[3] is the input of the closing answer. A new model is made on each call, so
    // every case of a loop starts at the first reply.
    model_ =
        Scripted({Says("摘要一"), Calls({kernel::FunctionToolCall("c1", "echo", "{}")}), Says("摘要二"), Says("done")});
    AgentConfig config = f_.Config(model_);
    config.purpose = "chat";
    config.context_tokens = 100;
    config.tools = {std::make_shared<NamedTool>("echo", std::move(tool))};
    return config;
  }

  // Long enough to pass the trigger before the agent's own first call. The summary that replaces
  // it is short, so it takes the tool's 400 bytes to set off the second one.
  std::vector<kernel::Message> LongInput() const { return {kernel::UserMessage(std::string(400, 'q'))}; }

  core::Result<store::ContextSummary> Stored() { return store::Contexts(*f_.ts).GetContextSummaryBySession("cs-1"); }

  StoreFixture f_;
  std::shared_ptr<kernel::MockChatModel> model_;
};

TEST_F(SummaryStoreTest, TwoSummariesOfOneRunAreStoredAtRevisionOneThenTwo) {
  std::optional<store::ContextSummary> after_first;
  // The tool runs between the two summaries, so reading the store here is the one chance to see
  // the first before the second replaces it.
  AgentConfig config = TwoSummaryConfig([&](const core::Context&, std::string_view) {
    auto stored = Stored();
    if (stored) after_first = *stored;
    return core::Result<std::string>(std::string(400, 'r'));
  });
  const core::Context ctx = WithSummaryPersistence(core::Context::Background(), Persistence());
  auto events = RunAll(config, LongInput(), ctx);
  EXPECT_EQ(LastKind(events), EventKind::kDone) << ErrorsOf(events);
  ASSERT_EQ(model_->CallInputs().size(), 4u);

  ASSERT_TRUE(after_first.has_value());
  EXPECT_EQ(after_first->summary, "摘要一");
  EXPECT_EQ(after_first->revision, 1);
  auto stored = Stored();
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(stored->summary, "摘要二");
  EXPECT_EQ(stored->revision, 2);
  EXPECT_EQ(stored->covered_through_message_id, "msg-1");
  // The run writes the new revision back into the record that ctx carries. The second save has to
  // expect 1, not the initial value, or it would be taken for a conflict.
  EXPECT_EQ(SummaryPersistenceOf(ctx)->expected_revision, 2);
}

TEST_F(SummaryStoreTest, AConcurrentWriterWinsAndTheRunGoesOn) {
  AgentConfig config = TwoSummaryConfig([&](const core::Context&, std::string_view) {
    store::ContextSummary other;
    other.context_id = "leader:cs-1";
    other.conversation_id = "cs-1";
    other.summary = "另一个运行的摘要";
    other.covered_through_message_id = "msg-1";
    // The run's first save made revision 1, so this save expecting 1 succeeds and moves the row to
    // 2. The run's own record still says 1, and its second save is therefore refused.
    auto saved = store::Contexts(*f_.ts).SaveContextSummary(other, 1);
    EXPECT_TRUE(saved.has_value()) << saved.error().Message();
    return core::Result<std::string>(std::string(400, 'r'));
  });
  const core::Context ctx = WithSummaryPersistence(core::Context::Background(), Persistence());
  auto events = RunAll(config, LongInput(), ctx);
  EXPECT_EQ(LastKind(events), EventKind::kDone) << ErrorsOf(events);

  auto infos = f_.ts.log->Records("Context 摘要已有更新，本轮沿用已保存版本");
  ASSERT_EQ(infos.size(), 1u);
  // Losing to another writer is an expected outcome, so it is logged as information and not as a
  // warning.
  EXPECT_EQ(infos[0]["level"], "INFO");
  EXPECT_EQ(infos[0]["context_id"], "leader:cs-1");
  EXPECT_EQ(infos[0]["conversation_id"], "cs-1");
  auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->summary, "另一个运行的摘要");
  EXPECT_EQ(stored->revision, 2);
  // The refused save leaves the record at the run's own last revision and does not take over the
  // other writer's 2.
  EXPECT_EQ(SummaryPersistenceOf(ctx)->expected_revision, 1);
  // The run went on with its own summary.
  EXPECT_EQ(model_->CallInputs()[3], (std::vector<kernel::Message>{kernel::UserMessage("摘要二")}));
}

TEST_F(SummaryStoreTest, NothingIsStoredWithoutAStorableRecordOrForASubAgent) {
  struct Case {
    std::string name;
    // The records below are filled by position: the third value is session_id and the fifth
    // covered_through_message_id. Reordering these string fields would still compile but change
    // what the cases test.
    std::optional<SummaryPersistence> persistence;
    bool sub_agent;
    std::string purpose;
  } cases[] = {
      {"no record", std::nullopt, false, "chat"},
      {"empty covered message", SummaryPersistence{"leader:cs-1", "", "cs-1", "", "", 0}, false, "chat"},
      {"empty conversation", SummaryPersistence{"leader:cs-1", "", "", "", "msg-1", 0}, false, "chat"},
      {"sub-agent", Persistence(), true, "chat"},
      {"delegated purpose", Persistence(), false, "subagent"},
  };
  for (const auto& c : cases) {
    AgentConfig config = TwoSummaryConfig(Answer(std::string(400, 'r')));
    // The first three cases fail for want of a usable record. The last two carry a complete one
    // and are stopped by the configuration instead, through agent_tool_input or a purpose outside
    // the three that store.
    config.agent_tool_input = c.sub_agent;
    config.purpose = c.purpose;
    core::Context ctx = core::Context::Background();
    if (c.persistence) ctx = WithSummaryPersistence(ctx, *c.persistence);
    auto events = RunAll(config, LongInput(), ctx);
    EXPECT_EQ(LastKind(events), EventKind::kDone) << c.name << ErrorsOf(events);
    // The history was summarised all the same.
    EXPECT_EQ(model_->CallInputs()[3], (std::vector<kernel::Message>{kernel::UserMessage("摘要二")})) << c.name;
    auto stored = Stored();
    // The cases share one database, so a summary stored by one of them would make the later ones
    // fail here as well.
    ASSERT_FALSE(stored.has_value()) << c.name;
    // Asks for the not-found error in particular, so a read that fails for another cause does not
    // pass as proof that nothing was stored.
    EXPECT_TRUE(core::Is(stored.error(), store::ErrNotFound)) << c.name;
  }
}

TEST_F(SummaryStoreTest, TheFinaliserStoresNoBlankSummaryAndReportsOtherFailures) {
  // The finalizer is called directly, without an agent, because these inputs are awkward to bring
  // about in a whole run.
  auto finalize = PersistentSummaryFinalizer(f_.areas.contexts, *f_.logger);
  const std::vector<kernel::Message> history = {kernel::SystemMessage("p"), kernel::UserMessage("u")};
  const core::Context ctx = WithSummaryPersistence(core::Context::Background(), Persistence());
  auto blank = finalize(ctx, history, kernel::AssistantMessage(" \n\t"));
  ASSERT_TRUE(blank.has_value());
  // The new history keeps the system message, drops the old user message and carries the summary
  // as a user message. A blank summary is still used this way; it is just not stored.
  EXPECT_EQ(*blank, (std::vector<kernel::Message>{kernel::SystemMessage("p"), kernel::UserMessage(" \n\t")}));
  EXPECT_FALSE(Stored().has_value());

  SummaryPersistence unknown = Persistence();
  // No message has this id, so the save fails for a reason other than a revision conflict and
  // takes the warning path.
  unknown.covered_through_message_id = "msg-404";
  auto kept =
      finalize(WithSummaryPersistence(core::Context::Background(), unknown), history, kernel::AssistantMessage("s"));
  // A failed save does not fail the finalizer: the call succeeds and the run carries on with the
  // unsaved summary.
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->back(), kernel::UserMessage("s"));
  auto warnings = f_.ts.log->Records("Context 摘要保存失败，本轮继续执行");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["conversation_id"], "cs-1");
  EXPECT_THAT(warnings[0]["error"].get<std::string>(), HasSubstr("摘要边界消息不存在"));
}

TEST(Catalogues, DescribeTheToolsTheLinksAdd) {
  auto skill = SkillToolCatalog("- pick: 拾取");
  ASSERT_EQ(skill.size(), 1u);
  EXPECT_EQ(skill[0].name, "skill");
  // The whole text is compared, so a changed line feed around the summary or after the closing tag
  // fails the test.
  EXPECT_EQ(skill[0].description,
            "加载指定技能的完整指导文档并遵循执行。\n\n<skills_instructions>\n当用户任务与下方某个技能的描述匹配时，"
            "先调用本工具加载该技能（参数 skill 为技能名，无其他参数），再按返回的完整指导执行。仅可使用 "
            "<available_skills> 中列出的技能；不要重复调用已经加载过的技能。\n</skills_instructions>\n\n"
            "<available_skills>\n- pick: 拾取\n</available_skills>");
  EXPECT_EQ(skill[0].schema_json, R"({"type":"object","properties":{"skill":{"type":"string"}},"required":["skill"]})");

  auto files = FilesystemToolCatalog();
  ASSERT_EQ(files.size(), 4u);
  // BuildMiddlewareStack exempts these same names from the safety guard, so a name changed or
  // dropped here also changes which tools that guard is asked about.
  std::vector<std::string> names;
  for (const auto& info : files) names.push_back(info.name);
  EXPECT_THAT(names, ElementsAre("ls", "read_file", "glob", "grep"));
  EXPECT_EQ(files[0].description, "列出当前 Project 目录；path 必须是 /workspace 下的绝对虚拟路径。");
  EXPECT_EQ(files[0].schema_json, R"({"type":"object","properties":{"path":{"type":"string"}}})");
  EXPECT_EQ(files[1].description, "分页读取当前 Project 的文本文件；file_path 必须是 /workspace 下的绝对虚拟路径。");
  EXPECT_EQ(files[1].schema_json,
            R"({"type":"object","properties":{"file_path":{"type":"string"},"offset":{"type":"integer"},)"
            R"("limit":{"type":"integer"}},"required":["file_path"]})");
  EXPECT_EQ(files[2].description, "在当前 Project 内按 glob 模式查找文件；path 必须位于 /workspace。");
  EXPECT_EQ(files[2].schema_json,
            R"({"type":"object","properties":{"pattern":{"type":"string"},"path":{"type":"string"}},)"
            R"("required":["pattern"]})");
  EXPECT_EQ(files[3].description, "在当前 Project 内使用正则搜索文本；path 必须位于 /workspace。");
  // The two searches take the same parameters, a required pattern and an optional path, so one
  // schema serves as the expected value for both.
  EXPECT_EQ(files[3].schema_json, files[2].schema_json);
  EXPECT_EQ(ToolSearchCatalog().size(), 1u);
}

}  // namespace
}  // namespace stack_test
}  // namespace talveron::agent::runner
