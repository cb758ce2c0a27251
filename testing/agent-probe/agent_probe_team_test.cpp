// agent-probe leading the built-in default team: delegations to the query
// member through "ask_query", as the run events show them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/store/store_testing.h"
#include "testing/agent-probe/probe_process_testing.h"

namespace talveron::agent_probe::testing {
namespace {

using core::Json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// The folder is fixed when the test is compiled; each test hands it to --profiles.
const std::string kProfiles = TALVERON_AGENT_TEMPLATES_DIR;

// The leader delegates task_json to ask_query on "请委派" and answers "完成"
// once the delegation's result arrives; sub_route is the query member's
// route(s).
std::string Script(const std::string& task_json, const std::string& sub_routes) {
  // Both arguments are pasted in as they are. sub_routes must end with a comma, since the leader's
  // route follows it in the array. task_json lands inside a JSON string, so its quotes must arrive
  // escaped, as in {\"task\":\"  \"}.
  return R"({"scripts":[)" + sub_routes +
         R"({"match":"请委派","replies":[{"tool_calls":[{"id":"d1","name":"ask_query","arguments":")" + task_json +
         R"("}]},{"content":"完成"}]}]})";
}

// Keeps the order of the stream and returns an empty vector when no event has the kind, so callers
// check the size before indexing.
std::vector<Json> OfKind(const ProbeRun& run, int kind) {
  std::vector<Json> out;
  for (const Json& event : run.events) {
    if (event["kind"] == kind) out.push_back(event);
  }
  return out;
}

// The task is two spaces, and a route for exactly that text stands ready with an answer that must
// not appear. The exact list 9, 1, 5 leaves no room for streamed sub-agent text (8): the refusal
// is itself the delegation's result, and the leader still answers and ends normally.
TEST(AgentProbeTeam, ABlankTaskIsRefusedWithoutCallingTheSubAgent) {
  ProbeRun run =
      RunProbe({"--profiles", kProfiles, "--script",
                Script(R"({\"task\":\"  \"})", R"({"match":"  ","replies":[{"content":"不该出现"}]},)"), "请委派"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(Kinds(run), ElementsAre(9, 1, 5));
  EXPECT_EQ(run.events[0]["agent_id"], "query-1");
  EXPECT_EQ(run.events[0]["text"],
            R"({"ok":false,"error":{"code":"TOOL_ERROR","message":"委派任务 task 不能为空","retryable":false}})");
}

TEST(AgentProbeTeam, ARealTaskStreamsTheSubAgentAndReportsItsVisibleAnswer) {
  ProbeRun run = RunProbe({"--profiles", kProfiles, "--script",
                           Script(R"({\"task\":\"查询时间\"})",
                                  R"({"match":"查询时间","replies":[{"content":"<think>想一想</think>现在是中午"}]},)"),
                           "请委派"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(Kinds(run), Not(Contains(3)));  // the delegation call itself is not reported
  auto deltas = OfKind(run, 8);
  ASSERT_FALSE(deltas.empty());
  // The pieces are joined before comparing, so the test does not depend on how many deltas the
  // answer is split into.
  std::string streamed;
  for (const Json& delta : deltas) {
    EXPECT_EQ(delta["agent_id"], "query-1");
    streamed += delta["text"].get<std::string>();
  }
  // The <think> part is missing from the streamed text as well as from the final result below.
  EXPECT_EQ(streamed, "现在是中午");
  auto results = OfKind(run, 9);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["agent_id"], "query-1");
  EXPECT_EQ(results[0]["task"], "查询时间");
  EXPECT_EQ(results[0]["text"], "现在是中午");
  EXPECT_EQ(run.events.back()["kind"], 5);
}

TEST(AgentProbeTeam, ASubAgentStillRunningAtTheLimitIsStopped) {
  // The steady clock is used because a change of the system time cannot distort the measured span.
  const auto start = std::chrono::steady_clock::now();
  ProbeRun run = RunProbe(
      {"--profiles", kProfiles, "--delegation-timeout", "1s", "--script",
       Script(
           R"({\"task\":\"查询时间\"})",
           R"({"match":"查询时间","replies":[{"tool_calls":[{"id":"s1","name":"sleep","arguments":"{\"ms\":60000}"}]}]},)"),
       "请委派"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto results = OfKind(run, 9);
  ASSERT_EQ(results.size(), 1u);
  // Unlike the blank task, a timeout is marked retryable. It reaches the leader as a result, not
  // as a run error, so the stream still ends with done (5).
  EXPECT_EQ(results[0]["text"],
            R"({"ok":false,"error":{"code":"TIMEOUT","message":"委派执行超过 1s 硬上限","retryable":true}})");
  EXPECT_EQ(run.events.back()["kind"], 5);
  // The process ended without waiting for the sub-agent's minute of sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(AgentProbeTeam, AnInterruptedSubAgentInterruptsTheLeaderUntilTheResume) {
  store::TempDir dir;
  // The routes form a chain. The task makes the sub-agent call interrupt; approval turns that
  // call's result into text with "approved:", which yields 批准后的答案; the leader, resumed with that
  // text as the delegation's result, matches the second route and answers 完成.
  const std::string routes =
      R"({"match_all":["approved:"],"replies":[{"content":"批准后的答案"}]},)"
      R"({"match":"批准后的答案","replies":[{"content":"完成"}]},)"
      R"({"match":"查询时间","replies":[{"tool_calls":[{"id":"i1","name":"interrupt","arguments":"{}"}]}]},)";
  ProbeRun run = RunProbe({"--db", (dir.path() / "t.db").string(), "--then", "approve", "--profiles", kProfiles,
                           "--script", Script(R"({\"task\":\"查询时间\"})", routes), "请委派"});
  ASSERT_EQ(run.status, 0) << run.err;
  // With --then the events of both streams arrive in one list, so the first 7 marks the border
  // between the stopped run and the resumed one.
  std::vector<int> kinds = Kinds(run);
  auto stop = std::find(kinds.begin(), kinds.end(), 7);
  ASSERT_NE(stop, kinds.end()) << ::testing::PrintToString(kinds);
  // Before the stop: the sub-agent's interrupting call, nothing of the leader's result.
  EXPECT_THAT(std::vector<int>(kinds.begin(), stop), Not(Contains(9)));
  auto results = OfKind(run, 9);
  // Counted over both streams: the resume delivers the delegation's result once.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["task"], "查询时间");
  EXPECT_EQ(results[0]["text"], "批准后的答案");
  EXPECT_EQ(run.events.back()["kind"], 5);
}

}  // namespace
}  // namespace talveron::agent_probe::testing
