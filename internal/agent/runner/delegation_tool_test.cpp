// Delegation tools: arguments, artifact references, the time limit and the
// sub-agent's answer, with the sub-agent on the scripted model.
#include "internal/agent/runner/delegation_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/agent/kernel/mock_chat_model.h"
#include "internal/agent/runner/agent_tool_marker.h"
#include "internal/agent/runner/middleware_stack.h"
#include "internal/agent/runner/store_areas_testing.h"
#include "internal/store/artifacts.h"
#include "internal/store/store_testing.h"
#include "internal/tool/scope.h"

namespace talveron::agent::runner {
namespace delegation_test {
namespace {

using ::testing::StartsWith;

// Spells the expected envelope out by hand, so exact comparisons also pin key order and spacing.
// The message is spliced in unescaped: a caller whose text holds quotes must pass them already
// escaped for JSON, as the not-an-image case below does.
std::string ToolError(const std::string& message) {
  return "{\"ok\":false,\"error\":{\"code\":\"TOOL_ERROR\",\"message\":\"" + message + "\",\"retryable\":false}}";
}

// A tool that waits until its call's context ends.
class BlockTool final : public framework::Tool {
 public:
  kernel::ToolInfo Info(const core::Context&) const override { return {"block", "waits", "{\"type\":\"object\"}"}; }
  core::Result<std::string> InvokableRun(const core::Context& ctx, std::string_view) override {
    // Set before the wait begins, so a test that sees it true can end the context knowing the call
    // has arrived.
    started = true;
    ctx.Wait();
    // Err() holds a value here because Wait returns only once the context has ended.
    core::Error why = *ctx.Err();
    {
      std::lock_guard lock(mu_);
      ended_ = why;
    }
    changed_.notify_all();
    return core::Fail(why);
  }
  // Why the call's context ended, once it has (nullopt after 10 s, so a
  // call that never ends fails the test instead of hanging it).
  std::optional<core::Error> AwaitEnd() {
    std::unique_lock lock(mu_);
    // The predicate covers an end recorded before this wait began, when the notification has
    // already passed, as well as spurious wakeups.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_.has_value(); });
    return ended_;
  }
  // Atomic because tests poll it without holding mu_.
  std::atomic<bool> started = false;

 private:
  // Guards ended_, which the tool's call writes while the test's thread may be waiting for it.
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<core::Error> ended_;
};

// The test and the sub-agents it builds share one scripted model: a test sets the response or
// error on sub_ first, runs the tool, then reads from sub_ what the sub-agent asked.
class DelegationToolTest : public ::testing::Test {
 protected:
  // Recording is switched on before each test body, since LastInput reads the recorded calls.
  void SetUp() override { sub_->RecordCalls(); }

  std::shared_ptr<kernel::MockChatModel> sub_ = std::make_shared<kernel::MockChatModel>();

  // The smallest configuration these tests build from, with no tools and no store. Tests add what
  // they need to their own copy.
  AgentConfig SubConfig() {
    AgentConfig config;
    config.name = "query-1";
    config.model = sub_;
    config.purpose = "subagent";
    return config;
  }
  std::shared_ptr<framework::Tool> Build(AgentConfig config, core::Duration timeout = core::Duration::zero()) {
    auto tool = BuildAgentTool(core::Context::Background(), AgentToolDef{"ask_query", "问查询助手", timeout},
                               std::move(config));
    // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions returning
    // void. A failed build is recorded and yields null.
    EXPECT_TRUE(tool) << tool.error().Message();
    return tool ? *tool : nullptr;
  }
  // The last message the sub-agent's model was given.
  kernel::Message LastInput() {
    auto inputs = sub_->CallInputs();
    // With no recorded call this gives an empty message, so a comparison fails plainly instead of
    // reading past the end.
    return inputs.empty() || inputs.back().empty() ? kernel::Message{} : inputs.back().back();
  }
};

TEST_F(DelegationToolTest, RefusesDefinitionsItCannotBuild) {
  // Only the name is empty. The message quotes the sub-agent's name from the config, since the
  // tool has none to show.
  auto unnamed = BuildAgentTool(core::Context::Background(), AgentToolDef{"", "d", {}}, SubConfig());
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Message(), "AgentToolDef 的 ToolName/ToolDescription 必填（agent \"query-1\"）");

  auto nested = Build(SubConfig());
  // Same sub-agent settings as the nested tool; the delegation tool in config.tools is the one
  // difference, so it alone causes the refusal.
  AgentConfig config = SubConfig();
  config.tools.push_back(nested);
  auto deep = BuildAgentTool(core::Context::Background(), AgentToolDef{"ask", "d", {}}, config);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "SubAgent \"query-1\" 的工具集不允许包含委派工具（委派深度 ≤1）");

  AgentConfig no_model = SubConfig();
  no_model.model = nullptr;
  auto failed = BuildAgentTool(core::Context::Background(), AgentToolDef{"ask", "d", {}}, no_model);
  ASSERT_FALSE(failed);
  // The whole text is compared, which shows that the builder's error arrives with nothing put
  // before or after it.
  EXPECT_EQ(failed.error().Message(), "AgentConfig.Model 不能为空");

  auto* marker = dynamic_cast<AgentToolMarker*>(nested.get());
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->DelegationToolName(), "ask_query");
  EXPECT_EQ(marker->SubAgentName(), "query-1");
  EXPECT_EQ(nested->Info(core::Context::Background()).name, "ask_query");
}

TEST_F(DelegationToolTest, RefusesArgumentsWithoutRunningTheSubAgent) {
  auto tool = Build(SubConfig());
  struct Case {
    std::string args;
    // A prefix, because the parser's own cause follows the malformed-argument text. The blank-task
    // cases give the whole envelope.
    std::string want_prefix;
  };
  // In the first case \n and \t are JSON escapes, so the task is found blank only after decoding.
  // A missing task counts as blank too. A numeric task and a top-level array are valid JSON of the
  // wrong shape, and get the same refusal as text that is no JSON.
  const Case cases[] = {
      {"{\"task\":\" \\n\\t\"}", ToolError("委派任务 task 不能为空")},
      {"{}", ToolError("委派任务 task 不能为空")},
      {"not json", "{\"ok\":false,\"error\":{\"code\":\"TOOL_ERROR\",\"message\":\"委派参数不是合法 JSON: "},
      {"{\"task\":1}", "{\"ok\":false,\"error\":{\"code\":\"TOOL_ERROR\",\"message\":\"委派参数不是合法 JSON: "},
      {"[]", "{\"ok\":false,\"error\":{\"code\":\"TOOL_ERROR\",\"message\":\"委派参数不是合法 JSON: "},
  };
  for (const Case& c : cases) {
    auto got = tool->InvokableRun(core::Context::Background(), c.args);
    ASSERT_TRUE(got) << c.args;
    EXPECT_THAT(*got, StartsWith(c.want_prefix)) << c.args;
  }
  // Both counters are summed, so the check holds whether the sub-agent would generate or stream.
  EXPECT_EQ(sub_->GenerateCallCount() + sub_->StreamCallCount(), 0);
}

TEST_F(DelegationToolTest, ReturnsTheVisibleAnswerAndHandsOnThePlainTask) {
  sub_->SetResponse("<think>先想想</think>答案是 42");
  auto tool = Build(SubConfig());
  auto got = tool->InvokableRun(core::Context::Background(), "{\"task\":\"  算一下 \"}");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "答案是 42");
  EXPECT_EQ(LastInput(), kernel::UserMessage("  算一下 "));  // untrimmed, without the JSON around it

  // A sub-agent that fails: its error as a TOOL_ERROR result.
  sub_->SetError(core::Error::New("模型不可用"));
  // The same tool runs again after the model's script has changed. The failure comes back as a
  // successful call whose text is the envelope.
  auto failed = tool->InvokableRun(core::Context::Background(), "{\"task\":\"x\"}");
  ASSERT_TRUE(failed);
  EXPECT_THAT(*failed, StartsWith("{\"ok\":false,\"error\":{\"code\":\"TOOL_ERROR\",\"message\":\""));
  EXPECT_THAT(*failed, ::testing::HasSubstr("模型不可用"));
}

TEST_F(DelegationToolTest, StopsASubAgentAtTheLimit) {
  auto block = std::make_shared<BlockTool>();
  // The scripted model answers with a call to "block", so the sub-agent stays inside that tool
  // until its context ends.
  sub_->SetToolCallResponse({kernel::FunctionToolCall("c1", "block", "{}")});
  AgentConfig config = SubConfig();
  config.tools = {block};
  auto tool = Build(config, std::chrono::milliseconds(50));
  auto got = tool->InvokableRun(core::Context::Background(), "{\"task\":\"等\"}");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(
      *got,
      "{\"ok\":false,\"error\":{\"code\":\"TIMEOUT\",\"message\":\"委派执行超过 50ms 硬上限\",\"retryable\":true}}");
  // The sub-agent's call ends with the limit. (A slow build, under a
  // sanitizer or on a loaded machine, may pass the limit before the
  // sub-agent comes to call the tool at all; a call that still comes finds
  // its context ended.)
  if (block->started) {
    auto why = block->AwaitEnd();
    ASSERT_TRUE(why) << "the tool's call did not end with the limit";
    // The deadline error, not the cancellation error, tells the limit apart from a caller who gave
    // up.
    EXPECT_TRUE(core::Is(*why, core::ErrDeadlineExceeded)) << why->Message();
  }
  EXPECT_EQ(core::FormatDuration(std::chrono::seconds(120)), "2m0s");  // the runtime's limit as the message shows it

  // The caller's context ending is an error, not a result.
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // A fresh tool is needed: the first one's started flag may already be true, and the canceller
  // would then fire before this call is under way.
  auto blocked = std::make_shared<BlockTool>();
  config.tools = {blocked};
  // Built without a limit, so only the caller's cancellation can end the call.
  auto unlimited = Build(config);
  // InvokableRun occupies the test's thread until the sub-agent ends, so the cancellation has to
  // come from another one.
  std::thread canceller([&] {
    while (!blocked->started) std::this_thread::yield();
    cancel();
  });
  auto cancelled = unlimited->InvokableRun(ctx, "{\"task\":\"等\"}");
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(core::Is(cancelled.error(), core::ErrCanceled)) << cancelled.error().Message();
}

class DelegationArtifactTest : public DelegationToolTest {
 protected:
  store::TestStore ts_ = store::OpenTestStore();
  // Built from *ts_, so it must stay declared after ts_; members are constructed in declaration
  // order and destroyed in reverse.
  TestStoreAreas areas_{*ts_};

  std::string Put(const std::string& owner, const std::string& media_type, const std::string& content) {
    auto a = store::Artifacts(*ts_).PutUserArtifact(owner, media_type, "s", "{}", content);
    EXPECT_TRUE(a) << a.error().Message();
    return a ? a->id : "";
  }
  AgentConfig StoreConfig() {
    AgentConfig config = SubConfig();
    config.store = areas_.Areas();
    config.logger = std::make_shared<log::Logger>(ts_.logger);
    return config;
  }
  // Only the owner varies between tests, as ownership is what decides whether an explicit
  // reference is accepted.
  core::Context Scope(const std::string& owner) {
    tool::ExecutionScope scope;
    scope.session_id = "cs-1";
    scope.project_id = "proj-1";
    scope.workspace_root = "/tmp/ws";
    scope.owner_id = owner;
    return tool::WithExecutionScope(core::Context::Background(), scope);
  }
};

TEST_F(DelegationArtifactTest, RefusesReferencesOfOtherUsers) {
  const std::string theirs = Put("bob", "image/png", "b");
  auto tool = Build(StoreConfig());
  auto got =
      tool->InvokableRun(Scope("alice"), "{\"task\":\"看图\",\"artifact_refs\":[\"" + theirs + "\",\"art-missing\"]}");
  ASSERT_TRUE(got);
  // Bob's existing artifact and an identifier that does not exist are reported alike, in the order
  // given, so the answer does not reveal which one exists.
  EXPECT_EQ(*got, ToolError("ArtifactRef 不存在或不属于当前用户: " + theirs + ", art-missing"));
  // Without a scope, even the owner's own artifact is refused unless the run carries it.
  auto unscoped =
      tool->InvokableRun(core::Context::Background(), "{\"task\":\"看图\",\"artifact_refs\":[\"" + theirs + "\"]}");
  ASSERT_TRUE(unscoped);
  EXPECT_EQ(*unscoped, ToolError("ArtifactRef 不存在或不属于当前用户: " + theirs));
  EXPECT_EQ(sub_->GenerateCallCount() + sub_->StreamCallCount(), 0);
}

TEST_F(DelegationArtifactTest, PassesImagesOnAsParts) {
  const std::string first = Put("alice", "image/png", "ab");
  const std::string second = Put("alice", "image/jpeg", "xyz!");
  sub_->SetResponse("看到了");
  auto tool = Build(StoreConfig());

  // Without references: the run's images, in the run's order.
  core::Context run = WithRunArtifactRefs(core::Context::Background(), {second, first});
  auto got = tool->InvokableRun(run, "{\"task\":\"描述图片\"}");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "看到了");
  // The content stays empty: the task becomes the first part, and the images follow as base64 with
  // their media types. "xyz!" becomes eHl6IQ== and "ab" becomes YWI=, with second ahead of first
  // as the run lists them.
  kernel::Message want = kernel::UserMessage("");
  want.user_input_multi_content = {
      kernel::ContentPart{"text", "描述图片", std::nullopt},
      kernel::ContentPart{"image_url", "", kernel::ImagePart{"", "eHl6IQ==", "image/jpeg", ""}},
      kernel::ContentPart{"image_url", "", kernel::ImagePart{"", "YWI=", "image/png", ""}},
  };
  EXPECT_EQ(LastInput(), want);

  // An explicit reference owned by the scope's owner.
  auto owned = tool->InvokableRun(Scope("alice"), "{\"task\":\"t\",\"artifact_refs\":[\"" + first + "\"]}");
  ASSERT_TRUE(owned) << owned.error().Message();
  // Two parts: the task text and the one referenced image.
  EXPECT_EQ(LastInput().user_input_multi_content.size(), 2u);
}

TEST_F(DelegationArtifactTest, RefusesArtifactsThatAreNoImages) {
  // Alice owns this artifact, so the ownership check passes and the media type alone causes the
  // refusal.
  const std::string text = Put("alice", "text/plain", "hello");
  auto tool = Build(StoreConfig());
  auto got = tool->InvokableRun(Scope("alice"), "{\"task\":\"读\",\"artifact_refs\":[\"" + text + "\"]}");
  ASSERT_TRUE(got);
  // The quotes around the identifier are escaped once for JSON and once more for the C++ literal.
  EXPECT_EQ(*got, ToolError("委派 Artifact \\\"" + text + "\\\" 不是图片，当前只支持多模态图片转发"));

  // A sub-agent without a store cannot take references.
  auto storeless = Build(SubConfig());
  // The model names no reference here; those carried by the run are enough to require a store.
  auto refused = storeless->InvokableRun(WithRunArtifactRefs(core::Context::Background(), {text}), "{\"task\":\"读\"}");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, ToolError("SubAgent 收到 ArtifactRef，但未配置 Artifact Store"));
}

TEST(DelegationInputLinkTest, IsLinkTwoOfSubAgentsOnly) {
  AgentConfig config;
  config.model = std::make_shared<kernel::MockChatModel>();
  auto plain = BuildMiddlewareStack(core::Context::Background(), config);
  ASSERT_TRUE(plain);
  // The count without the flag is the baseline: setting agent_tool_input below adds exactly one
  // link.
  EXPECT_EQ(plain->size(), 2u);
  config.agent_tool_input = true;
  auto sub = BuildMiddlewareStack(core::Context::Background(), config);
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 3u);

  // A plain task passes; a blank delegated task fails the run.
  framework::ModelState state{{kernel::UserMessage("直接的任务")}, {}};
  core::Context ctx = core::Context::Background();
  // Index 1 is the second link. Text that is not delegation JSON goes through with the messages
  // unchanged.
  ASSERT_TRUE((*sub)[1]->BeforeModel(ctx, state));
  EXPECT_EQ(state.messages, (std::vector<kernel::Message>{kernel::UserMessage("直接的任务")}));
  framework::ModelState blank{{kernel::UserMessage("{\"task\":\"  \"}")}, {}};
  // The link checks for a blank task itself, apart from the tool's own check, and reports it as an
  // error with its own wording rather than as a result envelope.
  auto failed = (*sub)[1]->BeforeModel(ctx, blank);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "SubAgent 委派任务不能为空");
}

}  // namespace
}  // namespace delegation_test
}  // namespace talveron::agent::runner
