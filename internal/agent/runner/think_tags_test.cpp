/*
 * Checks the runner's small helpers by calling them directly, without building an agent: think-tag
 * splitting, model-safe tool names, the system prompt link and the interrupt primitives. The
 * splitter cases go through Split, which plays a stream of fragments into one ThinkTagSplitter,
 * and compare the outcome with parts written as R (reasoning) and P (visible text).
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/runner/context_prompt.h"
#include "internal/agent/runner/safe_tool_name.h"
#include "internal/agent/runner/think_tags.h"
#include "internal/agent/runner/tool_interrupt.h"

namespace talveron::agent::runner {
namespace {

using ::testing::ElementsAre;

// Collects the parts in the order they are handed out and does not join them across Write calls,
// so "hello " and "world" stay two parts.
std::vector<SplitPart> Split(const std::vector<std::string>& fragments, bool flush = true) {
  ThinkTagSplitter splitter;
  std::vector<SplitPart> parts;
  for (const auto& fragment : fragments) {
    for (auto& part : splitter.Write(fragment)) parts.push_back(std::move(part));
  }
  if (flush) {
    for (auto& part : splitter.Flush()) parts.push_back(std::move(part));
  }
  return parts;
}

SplitPart R(std::string text) { return SplitPart{std::move(text), true}; }
SplitPart P(std::string text) { return SplitPart{std::move(text), false}; }

TEST(ThinkTagSplitter, SplitsReasoningFromAnswerAcrossFragments) {
  struct Case {
    std::string name;
    std::vector<std::string> fragments;
    std::vector<SplitPart> parts;
  };
  // In the first case "<th" yields nothing, "ink>a</th" completes the opening tag, yields "a" and
  // holds back "</th", and "ink>b" closes the block and yields "b".
  std::vector<Case> cases = {
      {"tags cut across three fragments", {"<th", "ink>a</th", "ink>b"}, {R("a"), P("b")}},
      {"closing tag outside a block is text", {"x</think>y"}, {P("x</think>y")}},
      {"unclosed block runs to the end", {"x<think>y"}, {P("x"), R("y")}},
      {"held-back tag start is flushed as text", {"ab<thi"}, {P("ab"), P("<thi")}},
      {"opening tag inside a block is reasoning", {"<think>a<think>b</think>c"}, {R("a<think>b"), P("c")}},
      {"plain text", {"hello ", "world"}, {P("hello "), P("world")}},
      {"empty blocks give nothing", {"<think></think>", "z"}, {P("z")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Split(c.fragments), c.parts);
  }
  // A fragment ending in the first four bytes of the opening tag holds them
  // back until the next fragment.
  ThinkTagSplitter splitter;
  EXPECT_THAT(splitter.Write("ab<thi"), ElementsAre(P("ab")));
  // "nk>r" completes the tag begun by the held "<thi", so the block is open and only "r" comes
  // out.
  EXPECT_THAT(splitter.Write("nk>r"), ElementsAre(R("r")));
  EXPECT_TRUE(splitter.InThink());
}

TEST(ThinkTagSplitter, VisibleContentDropsThinkBlocks) {
  EXPECT_EQ(VisibleModelContent("<think>plan</think>answer"), "answer");
  EXPECT_EQ(VisibleModelContent("answer<think>unclosed"), "answer");
  // A closing tag with no block open is ordinary text, and the outer spaces survive.
  EXPECT_EQ(VisibleModelContent("  a </think> b "), "  a </think> b ");
}

TEST(SafeToolName, ReplacesEveryOtherCodePointByOneUnderscore) {
  struct Case {
    std::string in, out;
  };
  // Replacement counts code points, not bytes: "地图.查询" has five, the dot included, and gives five
  // underscores, while the four-byte emoji gives one. An invalid byte such as 0xff also gives one.
  std::vector<Case> cases = {
      {"robot.run", "robot_run"},
      {"robot_run", "robot_run"},
      {"mcp.fs.read-file", "mcp_fs_read-file"},
      {"地图.查询", "_____"},
      {"a b\tc", "a_b_c"},
      {"x\xff"
       "y",
       "x_y"},
      {"emoji\xF0\x9F\x98\x80", "emoji_"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeToolName(c.in), c.out) << c.in;
  // Names that differ only in non-ASCII letters collide.
  EXPECT_EQ(SafeToolName("map.é"), SafeToolName("map.ü"));
}

TEST(ContextPrompt, JoinsTrimmedInstructionAndSafetyDocument) {
  EXPECT_EQ(SystemPrompt("  word \n", ""), "word");
  EXPECT_EQ(SystemPrompt("", "  safe  "), "safe");
  EXPECT_EQ(SystemPrompt(" do ", " safe "), "do\n\nsafe");

  auto link = NewContextMiddleware("do", "");
  framework::ModelState state{{kernel::UserMessage("hi")}, {}};
  core::Context ctx = core::Context::Background();
  ASSERT_TRUE(link->BeforeModel(ctx, state));
  ASSERT_TRUE(link->BeforeModel(ctx, state));  // the same prompt is not added twice
  ASSERT_EQ(state.messages.size(), 2u);
  EXPECT_EQ(state.messages[0], kernel::SystemMessage("do"));
  // A different system message in front does not count as the prompt already being there: "do" is
  // put before "memory".
  framework::ModelState other{{kernel::SystemMessage("memory"), kernel::UserMessage("hi")}, {}};
  ASSERT_TRUE(link->BeforeModel(ctx, other));
  EXPECT_EQ(other.messages[0], kernel::SystemMessage("do"));
  EXPECT_EQ(other.messages[1], kernel::SystemMessage("memory"));
}

TEST(ToolInterrupt, FirstCallIsNoResumeTarget) {
  // A background context carries no resume data, as on a call's first arrival.
  const core::Context ctx = core::Context::Background();
  EXPECT_FALSE(ToolCallWasInterrupted(ctx));
  auto [target, has, value] = ToolCallResumed<bool>(ctx);
  EXPECT_FALSE(target);
  EXPECT_FALSE(has);
  EXPECT_FALSE(value);
  EXPECT_TRUE(framework::IsInterrupt(InterruptToolCall(ctx, std::string("why"))));
  EXPECT_FALSE(framework::IsInterrupt(core::Error::New("other")));
}

}  // namespace
}  // namespace talveron::agent::runner
