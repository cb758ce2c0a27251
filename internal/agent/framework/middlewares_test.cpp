// The framework's own links: tool-call patching, history summarisation and
// tool-result reduction, with the text cutting and token estimate they use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/agent/framework/framework.h"
#include "internal/agent/kernel/mock_chat_model.h"

namespace talveron::agent::framework {
namespace middlewares_test {
namespace {

using kernel::FunctionToolCall;
using kernel::Message;
using kernel::MockReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A tool answering with a fixed text.
class TextTool final : public Tool {
 public:
  // The text is fixed at construction and the call's arguments are ignored, so a test knows the
  // exact bytes a link receives as the tool's result.
  TextTool(std::string name, std::string text) : name_(std::move(name)), text_(std::move(text)) {}
  kernel::ToolInfo Info(const core::Context&) const override { return {name_, "d", "{}"}; }
  core::Result<std::string> InvokableRun(const core::Context&, std::string_view) override { return text_; }

 private:
  std::string name_;
  std::string text_;
};

// Builds a model that answers from script in order, one reply per call. Recording is switched on
// because the tests read back, through CallInputs, the messages each call was given. Where a test
// hands the same model to the agent and to a summarising link, both draw on this one script, so
// the order of replies must follow the order of calls.
std::shared_ptr<kernel::MockChatModel> Model(std::vector<MockReply> script) {
  auto model = std::make_shared<kernel::MockChatModel>();
  model->RecordCalls();
  model->SetScript(std::move(script));
  return model;
}

// A reply with no text and one tool call with empty arguments. It makes the agent run the tool and
// then call the model again, so a script using it needs a further reply to end the run.
MockReply Calls(std::string id, std::string name) {
  return MockReply{"", {FunctionToolCall(std::move(id), std::move(name), "{}")}};
}

// Builds an agent named "main" from the given parts and runs it once to its end. A refused
// configuration is recorded as a test failure and yields a default outcome, so the missing agent
// is never dereferenced.
RunOutcome RunWith(std::shared_ptr<kernel::ChatModel> model, std::vector<std::shared_ptr<Middleware>> links,
                   std::vector<Message> input, std::vector<std::shared_ptr<Tool>> tools = {}) {
  AgentConfig config;
  config.name = "main";
  config.model = std::move(model);
  config.tools = std::move(tools);
  config.middlewares = std::move(links);
  auto agent = NewAgent(std::move(config));
  EXPECT_TRUE(agent.has_value()) << (agent ? "" : agent.error().Message());
  if (!agent) return {};
  // The callback drops each event and returns true; the tests judge a run by its outcome and by
  // the inputs the model recorded.
  return (*agent)->Run(core::Context::Background(), std::move(input), false, [](AgentEvent) { return true; });
}

std::vector<std::string> Roles(const std::vector<Message>& messages) {
  std::vector<std::string> roles;
  for (const auto& m : messages) roles.push_back(m.role);
  return roles;
}

// The character 中 occupies bytes 2 to 4 of the sample. Limits of 2 and 3 bytes end inside it and
// fall back to "a", 4 is the first that admits it, and a limit beyond the end returns the whole
// text.
TEST(TextCut, CutsOnlyAtCharacterBoundaries) {
  const std::string mixed = "a中b";  // 1 + 3 + 1 bytes
  struct Case {
    std::size_t max_bytes;
    std::string want;
  } cases[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, "a"}, {4, "a中"}, {5, "a中b"}, {99, "a中b"}};
  for (const auto& c : cases) EXPECT_EQ(PrefixWithinBytes(mixed, c.max_bytes), c.want) << c.max_bytes;

  // These count characters, not bytes: two characters here are four bytes. Asking for more
  // characters than there are returns the text unchanged.
  EXPECT_EQ(PrefixOfChars(mixed, 2), "a中");
  EXPECT_EQ(PrefixOfChars(mixed, 9), mixed);
  EXPECT_EQ(CharCount(mixed), 3u);
  // A byte that starts no character counts as one of its own.
  EXPECT_EQ(CharCount("x\xff\xe4\xb8"), 4u);
  // The prefix must count as CharCount does: the stray byte uses up the one character allowed, so
  // "z" is left out.
  EXPECT_EQ(PrefixOfChars("\xffz", 1), "\xff");
  EXPECT_EQ(CharCount("😀"), 1u);
}

// A message costs 4 tokens plus its ASCII bytes divided by 4, rounded up, plus one for each other
// character. So "abcde" is 4 + 2 = 6 and "中文" is 4 + 2 = 6. The bytes of a message's parts are
// added up before rounding: the assistant case has 2 + 2 + 2 = 6 bytes, hence 2 tokens, where
// rounding each part would give 3.
TEST(TokenEstimate, QuarterTokenPerAsciiByteOneTokenPerOtherCharacter) {
  struct Case {
    Message message;
    int64_t want;
  } cases[] = {
      {kernel::UserMessage(""), 4},
      {kernel::UserMessage("abcd"), 5},
      {kernel::UserMessage("abcde"), 6},
      {kernel::UserMessage("中文"), 6},
      {kernel::AssistantMessage("ab", {FunctionToolCall("c", "ab", "{}")}), 6},  // 6 ASCII bytes
      {kernel::ToolMessage("abcd", "c", "tool"), 6},                             // content + tool name
  };
  for (const auto& c : cases) EXPECT_EQ(EstimateTokens(c.message), c.want) << c.message.content;
  Message image = kernel::UserMessage("");
  image.user_input_multi_content = {kernel::ContentPart{"image_url", "", kernel::ImagePart{"http://x", "", "", ""}}};
  // An image costs a flat amount; the length of its URL adds nothing.
  EXPECT_EQ(EstimateTokens(image), 4 + kTokensPerImage);
  // A history costs the sum of its messages, here 5 + 6, with no charge of its own.
  EXPECT_EQ(EstimateTokens(std::vector<Message>{kernel::UserMessage("abcd"), kernel::UserMessage("中文")}), 11);
}

// Placeholders must stand directly after the results already present for the same assistant
// message and before any later turn, in the order of the calls. The second case checks the
// position before a user message, the third that an existing result is kept and only c2 is filled
// in.
TEST(PatchToolCalls, AddsAPlaceholderForEveryCallLeftWithoutResult) {
  const Message ask =
      kernel::AssistantMessage("", {FunctionToolCall("c1", "a", "{}"), FunctionToolCall("c2", "b", "{}")});
  struct Case {
    std::string name;
    std::vector<Message> history;
    std::vector<Message> want;
  } cases[] = {
      {"sound history unchanged",
       {kernel::UserMessage("u"), ask, kernel::ToolMessage("r1", "c1", "a"), kernel::ToolMessage("r2", "c2", "b")},
       {kernel::UserMessage("u"), ask, kernel::ToolMessage("r1", "c1", "a"), kernel::ToolMessage("r2", "c2", "b")}},
      {"both calls unanswered, a later user turn",
       {kernel::UserMessage("u"), ask, kernel::UserMessage("again")},
       {kernel::UserMessage("u"), ask, kernel::ToolMessage(PlaceholderToolResult("a"), "c1", "a"),
        kernel::ToolMessage(PlaceholderToolResult("b"), "c2", "b"), kernel::UserMessage("again")}},
      {"second call unanswered at the end",
       {ask, kernel::ToolMessage("r1", "c1", "a")},
       {ask, kernel::ToolMessage("r1", "c1", "a"), kernel::ToolMessage(PlaceholderToolResult("b"), "c2", "b")}},
  };
  // The hook is called directly, without an agent or model, and one link serves all the cases, so
  // nothing from one history may leak into the next.
  auto link = NewPatchToolCallsMiddleware();
  core::Context ctx = core::Context::Background();
  for (auto& c : cases) {
    ModelState state{c.history, {}};
    ASSERT_TRUE(link->BeforeModel(ctx, state));
    EXPECT_EQ(state.messages, c.want) << c.name;
  }
  // The cases above build their expected text with the same function, so only this literal
  // comparison notices a change of wording.
  EXPECT_EQ(PlaceholderToolResult("robot_run"),
            "工具 robot_run 的调用没有结果：运行在该调用完成前已中断。如仍需要，请重新调用。");
}

// What a finaliser was given.
struct FinalizerCalls {
  // Both vectors grow by one entry per finaliser call, so equal indexes belong to the same call.
  std::vector<std::vector<Message>> summarised;
  std::vector<Message> summaries;
};

// Makes a summarising link and, when calls is given, records what its finaliser receives. The link
// keeps the bare pointer, so calls must outlive every run that uses the link. Without it, finalize
// stays unset.
std::shared_ptr<Middleware> Summarizer(std::shared_ptr<kernel::ChatModel> model, int64_t trigger,
                                       FinalizerCalls* calls = nullptr) {
  SummarizationConfig config;
  config.model = std::move(model);
  config.trigger_tokens = trigger;
  if (calls) {
    config.finalize = [calls](const core::Context&, const std::vector<Message>& summarised, const Message& summary) {
      calls->summarised.push_back(summarised);
      calls->summaries.push_back(summary);
      // Handing on to the default finaliser keeps the outcome the same as without recording.
      return DefaultSummaryFinalize(summarised, summary);
    };
  }
  auto link = NewSummarizationMiddleware(std::move(config));
  EXPECT_TRUE(link.has_value()) << (link ? "" : link.error().Message());
  return link ? *link : nullptr;
}

TEST(Summarization, ReplacesTheHistoryAboveTheTriggerKeepingLeadingSystemMessages) {
  // The first reply answers the summarising call, the second the agent's own call, which comes
  // after it.
  auto model = Model({MockReply{"用户要求 X", {}}, MockReply{"done", {}}});
  FinalizerCalls calls;
  // The estimate is 6 tokens for "memory" (4 + 2) and 54 for the 200 letters (4 + 50). Together
  // they make 60, above the trigger of 40.
  const std::vector<Message> input = {kernel::SystemMessage("memory"), kernel::UserMessage(std::string(200, 'q'))};
  auto out = RunWith(model, {Summarizer(model, 40, &calls)}, input);
  ASSERT_EQ(out.kind, RunOutcome::Kind::kDone);
  EXPECT_EQ(out.final_text, "done");

  auto inputs = model->CallInputs();
  ASSERT_EQ(inputs.size(), 2u);
  // The summarising call: the prompt and a transcript of the history after
  // its leading system messages.
  ASSERT_EQ(inputs[0].size(), 2u);
  EXPECT_EQ(inputs[0][0], kernel::SystemMessage(std::string(kSummaryPrompt)));
  EXPECT_EQ(inputs[0][1], kernel::UserMessage("[用户]\n" + std::string(200, 'q')));
  // The finaliser got the whole history and the model's answer; the agent's
  // call sees what it returned.
  ASSERT_EQ(calls.summarised.size(), 1u);
  // The system message is part of what the finaliser gets although the transcript leaves it out;
  // without it the finaliser could not put it back at the head of the new history.
  EXPECT_EQ(calls.summarised[0], input);
  EXPECT_EQ(calls.summaries[0].content, "用户要求 X");
  EXPECT_EQ(inputs[1], (std::vector<Message>{kernel::SystemMessage("memory"), kernel::UserMessage("用户要求 X")}));
}

// The trigger must be exceeded, not just reached: 54 tokens against 54 cause no summarising call,
// against 53 they do. A summary of nothing but whitespace counts as none, so the history stays as
// it was and the finaliser is not asked.
TEST(Summarization, LeavesTheHistoryAtOrBelowTheTriggerAndOnABlankSummary) {
  const std::vector<Message> input = {kernel::UserMessage(std::string(200, 'q'))};  // 54 tokens
  struct Case {
    std::string name;
    int64_t trigger;
    std::vector<MockReply> script;
    int calls;
  } cases[] = {
      {"at the trigger", 54, {MockReply{"done", {}}}, 1},
      {"blank summary", 53, {MockReply{" \n ", {}}, MockReply{"done", {}}}, 2},
  };
  for (const auto& c : cases) {
    auto model = Model(c.script);
    FinalizerCalls calls;
    auto out = RunWith(model, {Summarizer(model, c.trigger, &calls)}, input);
    EXPECT_EQ(out.kind, RunOutcome::Kind::kDone) << c.name;
    // The number of calls shows whether the summariser ran: one is the agent's call alone, two
    // includes a summarising call before it.
    ASSERT_EQ(model->CallInputs().size(), static_cast<std::size_t>(c.calls)) << c.name;
    EXPECT_EQ(model->CallInputs().back(), input) << c.name;
    EXPECT_TRUE(calls.summarised.empty()) << c.name;
  }
}

TEST(Summarization, FailuresOfSettingsModelAndFinaliser) {
  // This model only has to be non-null; settings are checked when the link is made, before any
  // model call.
  auto model = Model({});
  struct Case {
    SummarizationConfig config;
    std::string want;
  } cases[] = {
      {{nullptr, 10, {}}, "摘要模型不能为空"},
      {{model, 0, {}}, "摘要触发阈值必须大于 0，当前为 0"},
  };
  for (auto& c : cases) {
    auto link = NewSummarizationMiddleware(c.config);
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error().Message(), c.want);
  }

  const std::vector<Message> input = {kernel::UserMessage(std::string(200, 'q'))};
  auto failing = Model({});
  failing->SetError(core::Error::New("down"));
  // The agent and the link share the failing model, so the prefix in the message is what shows
  // that the summarising call failed, before the agent's own.
  auto out = RunWith(failing, {Summarizer(failing, 10)}, input);
  ASSERT_EQ(out.kind, RunOutcome::Kind::kFailed);
  EXPECT_EQ(out.err->Message(), "生成历史摘要失败: down");

  auto answering = Model({MockReply{"s", {}}});
  // The trigger of 10 is well below the input's 54 tokens, so the summary "s" is produced and the
  // finaliser's refusal ends the run. One scripted reply is enough because the agent's own call is
  // never reached.
  auto refused =
      NewSummarizationMiddleware({answering, 10, [](const core::Context&, const std::vector<Message>&, const Message&) {
                                    return core::Result<std::vector<Message>>(core::Fail("no"));
                                  }});
  ASSERT_TRUE(refused.has_value());
  out = RunWith(answering, {*refused}, input);
  ASSERT_EQ(out.kind, RunOutcome::Kind::kFailed);
  EXPECT_EQ(out.err->Message(), "整理历史摘要失败: no");
}

TEST(Summarization, TranscriptNamesRolesToolCallsAndCutsLongTexts) {
  Message user = kernel::UserMessage("");
  user.user_input_multi_content = {kernel::ContentPart{"text", "看图", std::nullopt},
                                   kernel::ContentPart{"image_url", "", kernel::ImagePart{"http://x", "", "", ""}}};
  // This is two bytes over the limit, and a cut exactly at the limit would split 中. The cut
  // therefore falls back one byte and keeps only the letters.
  const std::string long_text = std::string(kTranscriptMessageBytes - 1, 'x') + "中";
  // Messages are separated by a blank line. Text and image parts run together within a message,
  // while a tool call takes a line of its own with its arguments unaltered.
  EXPECT_EQ(SummaryTranscript({user, kernel::AssistantMessage("好", {FunctionToolCall("c", "robot_run", "{\"a\":1}")}),
                               kernel::ToolMessage("ok", "c", "robot_run")}),
            "[用户]\n看图[图片]\n\n[助手]\n好\n调用工具 robot_run，参数：{\"a\":1}\n\n[工具结果 robot_run]\nok");
  EXPECT_EQ(SummaryTranscript({kernel::UserMessage(long_text)}),
            "[用户]\n" + std::string(kTranscriptMessageBytes - 1, 'x') + "…（已截断）");
}

// Keeps every write; fails them all while err is set.
class MemoryBackend final : public OffloadBackend {
 public:
  // A refused write is not kept, so Writes() lists successful offloads only.
  core::Status Write(const core::Context&, const OffloadRequest& request) override {
    std::lock_guard lock(mu_);
    if (err_) return core::Fail(*err_);
    writes_.push_back(request);
    return core::Ok();
  }
  void Fail(core::Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  // Returns a copy made under the lock, so a test can inspect it without holding the lock.
  std::vector<OffloadRequest> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  // Empty means that writes succeed. Once Fail has set it, nothing in this class clears it.
  std::optional<core::Error> err_;
  std::vector<OffloadRequest> writes_;
};

// The surroundings of a reduction link: where it writes, the failures it reports and the paths it
// hands out. Links made by Link point back to this object, so it must outlive them and stay in
// place. Several links made from one Reducer share the backend and the path counter.
struct Reducer {
  std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
  std::vector<OffloadFailure> failures;
  int paths = 0;

  std::shared_ptr<Middleware> Link(std::size_t max_length, int64_t clear_threshold) {
    ReductionConfig config;
    config.backend = backend;
    // Paths are numbered from p1 in the order they are asked for, which lets a test tell from a
    // notice which offload it belongs to. A path is used up even when the write then fails.
    config.generate_path = [this](const core::Context&, const OffloadDetail&) -> core::Result<std::string> {
      return "p" + std::to_string(++paths);
    };
    config.read_tool = "read_it";
    config.max_length_for_trunc = max_length;
    config.clear_threshold_tokens = clear_threshold;
    config.on_failure = [this](const OffloadFailure& failure) { failures.push_back(failure); };
    auto link = NewReductionMiddleware(std::move(config));
    EXPECT_TRUE(link.has_value()) << (link ? "" : link.error().Message());
    return link ? *link : nullptr;
  }
};

// A result is cut only when longer than the limit, so 25 bytes pass a limit of 25 untouched. With
// 4 the cut falls back to "ab" and the notice reports 2 bytes kept, not 4. The notice is added on
// top of the limit.
TEST(Reduction, CutsLongResultsAtACharacterBoundaryAfterOffloadingThem) {
  const std::string text = "ab中" + std::string(20, 'z');  // 25 bytes; a cut at 4 would split 中
  struct Case {
    std::size_t max_length;
    std::string want;
  } cases[] = {
      {25, text},
      {4, "ab" + TruncationNotice(25, 2, "p1", "read_it")},
      {5, "ab中" + TruncationNotice(25, 5, "p1", "read_it")},
  };
  for (const auto& c : cases) {
    // A new Reducer for each case restarts the paths at p1 and empties the list of writes.
    Reducer reducer;
    auto model = Model({Calls("c1", "big"), MockReply{"done", {}}});
    auto out = RunWith(model, {reducer.Link(c.max_length, 0)}, {kernel::UserMessage("go")},
                       {std::make_shared<TextTool>("big", text)});
    ASSERT_EQ(out.kind, RunOutcome::Kind::kDone);
    // The last message of the model's last call is the tool result as it left the link.
    EXPECT_EQ(model->CallInputs().back().back().content, c.want) << c.max_length;
    if (c.want == text) {
      EXPECT_TRUE(reducer.backend->Writes().empty());
    } else {
      ASSERT_EQ(reducer.backend->Writes().size(), 1u);
      EXPECT_EQ(reducer.backend->Writes()[0].path, "p1");
      EXPECT_EQ(reducer.backend->Writes()[0].content, text);
    }
  }
  EXPECT_EQ(TruncationNotice(25, 2, "art-1", "artifact_get"),
            "\n\n[工具结果过长（共 25 字节），以上仅保留前 2 字节。完整内容已保存为 art-1，需要时请调用 artifact_get "
            "工具读取：{\"artifact_id\":\"art-1\"}]");
}

// Cutting before the content is stored would lose the rest of it, so a failed write must leave all
// 30 bytes despite the limit of 10. The run still completes, and the failure reaches only the
// callback.
TEST(Reduction, AFailedOffloadKeepsTheResultWhole) {
  const std::string text(30, 'x');
  Reducer reducer;
  reducer.backend->Fail(core::Error::New("disk full"));
  auto model = Model({Calls("c1", "big"), MockReply{"done", {}}});
  auto out =
      RunWith(model, {reducer.Link(10, 0)}, {kernel::UserMessage("go")}, {std::make_shared<TextTool>("big", text)});
  ASSERT_EQ(out.kind, RunOutcome::Kind::kDone);
  EXPECT_EQ(model->CallInputs().back().back().content, text);
  ASSERT_EQ(reducer.failures.size(), 1u);
  EXPECT_EQ(reducer.failures[0].tool.tool_name, "big");
  EXPECT_EQ(reducer.failures[0].tool.call_id, "c1");
  // The path is generated before the write is tried, so the report can name it.
  EXPECT_EQ(reducer.failures[0].path, "p1");
  EXPECT_EQ(reducer.failures[0].err.Message(), "disk full");
  EXPECT_FALSE(reducer.failures[0].clearing);
}

TEST(Reduction, ClearsOldResultsOldestFirstUntilBelowTheThreshold) {
  const std::string big(800, 'r');  // 200 tokens each
  auto ask = [](std::string id) { return kernel::AssistantMessage("", {FunctionToolCall(id, "t", "{}")}); };
  const std::vector<Message> history = {
      kernel::UserMessage("go"),
      ask("c1"),
      kernel::ToolMessage(big, "c1", "t"),
      ask("c2"),
      kernel::ToolMessage(big, "c2", "t"),
      ask("c3"),
      kernel::ToolMessage(std::string(100, 's'), "c3", "t"),  // small: kept
      ask("c4"),
      kernel::ToolMessage(big, "c4", "t"),  // the latest turn: kept
  };
  Reducer reducer;
  auto link = reducer.Link(100000, 600);
  ModelState state{history, {}};
  core::Context ctx = core::Context::Background();
  // By the estimate's rules the history costs 5 for "go", 4 × 5 for the asking messages, 3 × 205
  // for the big results and 30 for the small one: 670 in all. Without this check the clearing
  // below could pass or fail for the wrong reason.
  ASSERT_GT(EstimateTokens(history), 600);
  ASSERT_TRUE(link->BeforeModel(ctx, state));
  // Clearing c1 is enough.
  EXPECT_EQ(state.messages[2].content, ClearingNotice(800, "p1", "read_it"));
  // c2 is old and large enough to be cleared, but clearing stops as soon as the estimate no longer
  // exceeds the threshold.
  EXPECT_EQ(state.messages[4].content, big);
  EXPECT_EQ(state.messages[8].content, big);
  ASSERT_EQ(reducer.backend->Writes().size(), 1u);
  EXPECT_EQ(reducer.backend->Writes()[0].content, big);
  EXPECT_LE(EstimateTokens(state.messages), 600);

  // A lower threshold clears c2 as well, never a cleared, small or latest
  // result; a failed offload leaves its result and goes on to the next.
  Reducer failing;
  failing.backend->Fail(core::Error::New("down"));
  // Works on a copy, so the same state can be cleared for real further down.
  ModelState again{state.messages, {}};
  ASSERT_TRUE(failing.Link(100000, 10)->BeforeModel(ctx, again));
  EXPECT_EQ(again.messages, state.messages);
  // A threshold of 10 is out of reach, so the link tries whatever it may clear. A single failure,
  // for c2, shows that the other three results were not even attempted.
  ASSERT_EQ(failing.failures.size(), 1u);
  EXPECT_TRUE(failing.failures[0].clearing);
  EXPECT_EQ(failing.failures[0].tool.call_id, "c2");

  // The link is new but the Reducer is the earlier one, so its counter goes on and c2 gets p2. Had
  // c1 been offloaded a second time, it would have taken p2 itself.
  ASSERT_TRUE(reducer.Link(100000, 10)->BeforeModel(ctx, state));
  EXPECT_EQ(state.messages[2].content, ClearingNotice(800, "p1", "read_it"));
  EXPECT_EQ(state.messages[4].content, ClearingNotice(800, "p2", "read_it"));
  EXPECT_EQ(state.messages[6].content, std::string(100, 's'));
  EXPECT_EQ(state.messages[8].content, big);
  // Clearing replaces a result's content and never removes the message, so each tool call still
  // has its answer.
  EXPECT_THAT(Roles(state.messages),
              ElementsAre("user", "assistant", "tool", "assistant", "tool", "assistant", "tool", "assistant", "tool"));
  EXPECT_THAT(ClearingNotice(800, "art-1", "artifact_get"), HasSubstr("artifact_get"));
}

// Each case spoils one setting of an otherwise acceptable configuration, so the message must name
// that setting. A clearing threshold of 0 is accepted, as the links made with it above show; only
// negative values are refused.
TEST(Reduction, RefusesIncompleteSettings) {
  auto backend = std::make_shared<MemoryBackend>();
  OffloadPathGenerator gen = [](const core::Context&, const OffloadDetail&) -> core::Result<std::string> {
    return std::string("p");
  };
  struct Case {
    ReductionConfig config;
    std::string want;
  } cases[] = {
      {{nullptr, gen, "r", 10, 0, {}}, "结果卸载后端不能为空"},
      {{backend, nullptr, "r", 10, 0, {}}, "卸载路径生成函数不能为空"},
      {{backend, gen, "", 10, 0, {}}, "读取工具名不能为空"},
      {{backend, gen, "r", 0, 0, {}}, "截断长度必须大于 0"},
      {{backend, gen, "r", 10, -1, {}}, "清理阈值不能为负数"},
  };
  for (auto& c : cases) {
    auto link = NewReductionMiddleware(c.config);
    ASSERT_FALSE(link.has_value()) << c.want;
    EXPECT_EQ(link.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace middlewares_test
}  // namespace talveron::agent::framework
