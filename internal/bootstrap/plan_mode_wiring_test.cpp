// Plan Mode through the wired server: a chat message sent with the plan
// intent runs the leader on its one-off plan runtime, guarded against
// repeated failing calls, and "plan.suggest" answers by the run's scope.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/agent/kernel/mock_script.h"
#include "internal/bootstrap/plan_mode_testing.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap::runtime_wiring_test {
namespace {

using PlanModeTest = PlanModeServerTest;

// Sends an ordinary, a plan and another ordinary message in one session. The ordinary replies come
// from a two-item queue, so the third message shows whether the plan run disturbed it: "协作二" means
// the queue kept its place, "协作一" would mean it started over.
TEST_F(PlanModeTest, ThePlanIntentRunsTheLeadersPlanRuntimeAndLeavesTheCachedOneAsItWas) {
  // The script is set before Start() so that it is in place when the server comes up. None of the
  // three user messages contains the match_all sentence, so the plan reply depends on that
  // sentence reaching the model some other way.
  ASSERT_TRUE(core::env::Set(agent::kernel::kMockScriptEnv, R"({"scripts":[
    {"match_all":["当前对话由用户显式选择了 Plan Mode。"],"replies":[{"content":"计划回答"}]},
    {"match":"甲","replies":[{"content":"协作一"},{"content":"协作二"}]}]})"));
  Start();
  const std::string id = CreateSession()["id"];
  Client client;
  Open(client, id);

  client.Send(Message(id, "甲问题"));
  // Reads up to "message.done" before the next message is sent, so frames of two runs do not mix.
  EXPECT_EQ(Answer(RunFrames(client)), "协作一");
  client.Send(PlanMessage(id, "帮我规划"));
  auto plan = RunFrames(client);
  EXPECT_EQ(Answer(plan), "计划回答");
  EXPECT_EQ(plan.front()["payload"]["run"]["agent_id"], "leader");
  // The cached leader runtime goes on where its queue stood.
  client.Send(Message(id, "甲再问"));
  EXPECT_EQ(Answer(RunFrames(client)), "协作二");
}

// Two runs use the same failing call. In the first it comes twice in a row and ends the run; in
// the second a different outcome always separates the repeats.
TEST_F(PlanModeTest, TheSameFailingCallTwiceInARowEndsAPlanRun) {
  const std::string missing = Call("map_query", R"({"map_id":"real_map"})");
  const std::string invalid = Call("map_query", R"({"map_id":"bogus"})");
  const std::string found = Call("map_query", R"({"map_id":"real_map","entity_types":["pallet"]})");
  // The first script queues missing, missing and then an answer that must not be reached. The
  // second queues missing, invalid, missing, found, missing and then the final answer.
  ASSERT_TRUE(core::env::Set(agent::kernel::kMockScriptEnv,
                             R"({"scripts":[{"match":"查两次","replies":[)" + missing + "," + missing +
                                 R"(,{"content":"不应到达"}]},{"match":"换着查","replies":[)" + missing + "," +
                                 invalid + "," + missing + "," + found + "," + missing +
                                 R"(,{"content":"查完了"}]}]})"));
  Start();
  const std::string id = CreateSession()["id"];
  Client client;
  Open(client, id);

  client.Send(PlanMessage(id, "查两次"));
  auto failed = RunFrames(client);
  ASSERT_GE(failed.size(), 2u);
  // The last frame is "message.done", so the run's outcome is the one before it. The size check
  // above keeps this index valid.
  EXPECT_EQ(Type(failed[failed.size() - 2]), "run.failed");
  auto results = ToolResults(failed);
  // The script makes the call twice, but only the first produces a result frame; the second ends
  // the run instead.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["error"]["code"], "MAP_FILTER_REQUIRED");
  const std::string error = failed.back()["payload"].value("error", "");
  EXPECT_NE(error.find("Agent 连续调用工具 \"map.query\" 得到相同错误且没有新增证据: MAP_FILTER_REQUIRED: "
                       "map.query 必须提供至少一个过滤条件"),
            std::string::npos)
      << error;

  // Another failure, or a success, in between: the run goes on.
  client.Send(PlanMessage(id, "换着查"));
  auto completed = RunFrames(client);
  ASSERT_GE(completed.size(), 2u);
  EXPECT_EQ(Type(completed[completed.size() - 2]), "run.completed");
  EXPECT_EQ(Answer(completed), "查完了");
  std::vector<std::string> codes;
  for (const auto& r : ToolResults(completed)) codes.push_back(r["ok"] == true ? "ok" : r["error"]["code"]);
  // MAP_FILTER_REQUIRED appears three times, yet no two are neighbours: PARAM_VIOLATION separates
  // the first two and a success the last two. The guard therefore looks at consecutive calls, not
  // at a total.
  EXPECT_EQ(codes, (std::vector<std::string>{"MAP_FILTER_REQUIRED", "PARAM_VIOLATION", "MAP_FILTER_REQUIRED", "ok",
                                             "MAP_FILTER_REQUIRED"}));
}

TEST_F(PlanModeTest, PlanSuggestAnswersByTheRunsScope) {
  const std::string valid = R"({"goal":"搬运","summary":"搬托盘","tasks":[{"required_role":"monitor","goal":"检查"}]})";
  // Differs from the valid arguments only in the summary, a single space, which has to be refused
  // as empty.
  const std::string blank = R"({"goal":"搬运","summary":" ","tasks":[{"required_role":"monitor","goal":"检查"}]})";
  ASSERT_TRUE(core::env::Set(agent::kernel::kMockScriptEnv,
                             R"({"scripts":[{"match":"方案甲","replies":[)" + Call("plan_suggest", valid) +
                                 R"(,{"content":"好"}]},{"match":"方案乙","replies":[)" + Call("plan_suggest", blank) +
                                 R"(,{"content":"好"}]},{"match":"协作提交","replies":[)" +
                                 Call("plan_suggest", valid) + R"(,{"content":"好"}]}]})"));
  Start();
  const std::string id = CreateSession()["id"];
  Client client;
  Open(client, id);
  struct Case {
    bool plan;
    std::string text, code, message;
  } cases[] = {
      {true, "方案甲", "", ""},  // stored as the project's ready proposal
      {true, "方案乙", "BAD_ARGUMENTS", "summary 不能为空"},
      {false, "协作提交", "PLAN_SUGGEST_SCOPE_INVALID", "plan.suggest 只能由显式 Plan Mode 的 Leader Run 调用"},
  };
  // An empty code marks the case expected to succeed. The third case sends the same valid
  // arguments as the first but without the plan intent, so only the run's scope can explain its
  // refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    client.Send(c.plan ? PlanMessage(id, c.text) : Message(id, c.text));
    auto frames = RunFrames(client);
    // Expected in each case, refused ones included: a single failed suggestion goes back to the
    // model as a tool result and the run still reaches its answer.
    EXPECT_EQ(Answer(frames), "好");
    auto results = ToolResults(frames);
    ASSERT_EQ(results.size(), 1u);
    if (c.code.empty()) {
      EXPECT_EQ(results[0]["ok"], true) << results[0].dump();
      const auto& data = results[0]["data"];
      // rfind with position 0 matches only at the start, so this checks the "plan-" prefix and
      // leaves the rest of the id open.
      EXPECT_EQ(data.value("plan_proposal_id", "").rfind("plan-", 0), 0u) << data.dump();
      EXPECT_EQ(data["revision"], 1);
      EXPECT_EQ(data["status"], "ready");
      EXPECT_EQ(data["action"], "review_plan");
      continue;
    }
    EXPECT_EQ(results[0]["ok"], false);
    EXPECT_EQ(results[0]["error"]["code"], c.code);
    EXPECT_EQ(results[0]["error"]["message"], c.message);
  }
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test
