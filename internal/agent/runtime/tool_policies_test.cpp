// The tool policies of restricted runs and the repetition guard around
// them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/runtime/tool_policies.h"
#include "internal/tool/result.h"

namespace talveron::agent::runtime {
namespace {

// The tool behind the guard: answers from a script and counts its calls.
struct ScriptedTool {
  std::vector<std::string> answers;  // the last one repeats
  // Stays 0 when a guard refuses the call, which is how the tests tell a refusal from a run.
  int calls = 0;
  // The endpoint captures this, so the tool must outlive it.
  runner::ToolCallEndpoint Endpoint() {
    return [this](const core::Context&, std::string_view) -> core::Result<std::string> {
      // The index is clamped to the last answer: with two answers, calls 0, 1 and 2 get the first,
      // the second and the second again. There must be at least one answer.
      const std::string& answer = answers[std::min<size_t>(calls, answers.size() - 1)];
      ++calls;
      return answer;
    };
  }
};

// Sends one call through the guard with a fixed call id and empty arguments; only the tool name
// and the scripted answer vary between tests.
core::Result<std::string> Call(runner::ToolCallGuard& guard, const std::string& name, ScriptedTool& tool) {
  return guard.WrapToolCall(core::Context::Background(), {name, "call-1"}, "{}", tool.Endpoint());
}

// Two TaskDecisionToolPolicy objects with different lists show that the list comes from the
// constructor: "map.query" is refused by decision and runs under navigation. The "system" and
// "systemtime" rows pin down that the prefix needs its dot.
TEST(ToolPoliciesTest, EachPolicyRunsItsToolsAndRefusesTheRest) {
  PlanningToolPolicy planning;
  ConversationPlanToolPolicy plan_mode;
  TaskDecisionToolPolicy decision({"skill", "interaction.ask"});
  TaskDecisionToolPolicy navigation({"skill", "interaction.ask", "robot.get", "map.query"});
  struct Case {
    runner::ToolCallGuard* policy;
    std::string tool;
    std::string refusal;  // empty: the tool runs
  } cases[] = {
      {&planning, "map.query", ""},
      {&planning, "skill", ""},
      {&planning, "robot.run", "Planning Run 不允许调用工具 \"robot.run\""},
      {&plan_mode, "system.time", ""},
      {&plan_mode, "read_file", ""},
      {&plan_mode, "plan.suggest", ""},
      {&plan_mode, "robot.get", ""},
      {&plan_mode, "systemtime", "Plan Mode 不允许调用工具 \"systemtime\""},
      {&plan_mode, "system", "Plan Mode 不允许调用工具 \"system\""},
      {&plan_mode, "execute", "Plan Mode 不允许调用工具 \"execute\""},
      {&plan_mode, "robot.run", "Plan Mode 不允许调用工具 \"robot.run\""},
      {&decision, "interaction.ask", ""},
      {&decision, "map.query", "当前 Task 决策 Run 不允许调用工具 \"map.query\""},
      {&navigation, "map.query", ""},
      {&navigation, "robot.run", "当前 Task 决策 Run 不允许调用工具 \"robot.run\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " / " + c.refusal);
    // A fresh tool for each case, so the count starts at 0.
    ScriptedTool tool{{tool::OKResult()}};
    auto result = Call(*c.policy, c.tool, tool);
    // Holds for refused calls too, since a refusal is a value and not an error.
    ASSERT_TRUE(result);
    if (c.refusal.empty()) {
      EXPECT_EQ(tool.calls, 1);
      EXPECT_EQ(*result, tool::OKResult());
    } else {
      EXPECT_EQ(tool.calls, 0);
      EXPECT_EQ(*result, tool::ErrorResult("TOOL_ERROR", c.refusal, false));
    }
  }
}

// Plays a series of answers through one guard and checks at which call, if any, the run ends.
TEST(ToolPoliciesTest, TheSameFailureTwiceInARowEndsTheRun) {
  const std::string filter = tool::ErrorResult("MAP_FILTER_REQUIRED", "map.query 必须提供至少一个过滤条件", false);
  const std::string stale = tool::ErrorResult("STALE_MAP_GENERATION", "地图 generation 已过期", false);
  // Retryable, unlike the two above, so three in a row must still pass.
  const std::string busy = tool::ErrorResult("ROBOT_BUSY", "忙", true);
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // one per call
    // Counted from 0, so 1 means the second call.
    int ends_at;                       // the call that ends the run, -1 for none
  } cases[] = {
      {"same failure twice", {filter, filter}, 1},
      {"different failures", {filter, stale, filter}, -1},
      {"a success in between", {filter, tool::OKResult(), filter}, -1},
      {"retryable failures never count", {busy, busy, busy}, -1},
      {"no envelope breaks the series", {filter, "plain text", filter}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new guard for each case, so no failure carries over from the one before. "map.query" is on
    // the Plan Mode list, so the inner policy lets each call through to the script.
    NoProgressToolPolicy guard(std::make_shared<ConversationPlanToolPolicy>());
    for (size_t i = 0; i < c.answers.size(); ++i) {
      // The guard's memory must span the calls, the tool's need not: each step gets its own tool
      // with a single answer.
      ScriptedTool tool{{c.answers[i]}};
      auto result = Call(guard, "map.query", tool);
      if (static_cast<int>(i) == c.ends_at) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Message(),
                  "Agent 连续调用工具 \"map.query\" 得到相同错误且没有新增证据: MAP_FILTER_REQUIRED: "
                  "map.query 必须提供至少一个过滤条件");
      } else {
        ASSERT_TRUE(result);
        // Results that do not end the run come back unchanged, failures included.
        EXPECT_EQ(*result, c.answers[i]);
      }
    }
  }
}

// The guard and a refusing policy together: the first refusal reaches the agent as a result, the
// second identical one becomes the error that ends the run.
TEST(ToolPoliciesTest, ARepeatedRefusalEndsAPlanningRun) {
  NoProgressToolPolicy guard(std::make_shared<PlanningToolPolicy>());
  // Would answer with success, so the failures seen below can only come from the policy.
  ScriptedTool tool{{tool::OKResult()}};
  auto first = Call(guard, "robot.run", tool);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, tool::ErrorResult("TOOL_ERROR", "Planning Run 不允许调用工具 \"robot.run\"", false));
  auto second = Call(guard, "robot.run", tool);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "Agent 连续调用工具 \"robot.run\" 得到相同错误且没有新增证据: TOOL_ERROR: Planning Run 不允许调用工具 "
            "\"robot.run\"");
  EXPECT_EQ(tool.calls, 0);

  // An error of the wrapped chain is passed on as it is.
  NoProgressToolPolicy failing(std::make_shared<PlanningToolPolicy>());
  // "skill" is on the planning list, so the call reaches the endpoint, whose error must come back
  // without being read as an envelope or given the guard's own message.
  auto err = failing.WrapToolCall(
      core::Context::Background(), {"skill", "c"}, "{}",
      [](const core::Context&, std::string_view) -> core::Result<std::string> { return core::Fail("中断"); });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "中断");
}

TEST(ToolPoliciesTest, TheLastToolFailureAndTheMissingRobotExecution) {
  EXPECT_FALSE(ParsePurposeToolFailure("robot.run", "not json"));
  EXPECT_FALSE(ParsePurposeToolFailure("robot.run", tool::OKResult()));
  // ok false without an error object is not a failure in this sense.
  EXPECT_FALSE(ParsePurposeToolFailure("robot.run", R"({"ok":false})"));
  // The reverse case: a missing ok reads as false, so the error object alone is enough.
  EXPECT_EQ(ParsePurposeToolFailure("map.query", R"({"error":{"code":"X","message":"m"}})"),
            (PurposeToolFailure{"map.query", "X", "m"}));
  // Retryable, yet still reported, because the parser does not look at that flag.
  auto failure = ParsePurposeToolFailure("robot.run", tool::ErrorResult("ROBOT_BUSY", "忙", true));
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, (PurposeToolFailure{"robot.run", "ROBOT_BUSY", "忙"}));

  EXPECT_EQ(MissingRobotExecutionError(failure).Message(),
            "Robot Agent未成功建立Robot Execution；最后工具错误 robot.run/ROBOT_BUSY: 忙");
  EXPECT_EQ(MissingRobotExecutionError(std::nullopt).Message(),
            "Robot Agent未成功建立Robot Execution；本Run没有产生可关联的robot.run执行记录");
}

}  // namespace
}  // namespace talveron::agent::runtime
