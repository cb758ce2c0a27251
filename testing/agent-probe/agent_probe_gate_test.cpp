// agent-probe with registry tools behind the approval gate, run as a user
// would: refusals as tool results, an approval that stops the run in one
// process and is answered in another, tool search over dynamic tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/store_testing.h"
#include "testing/agent-probe/probe_process_testing.h"

namespace talveron::agent_probe::testing {
namespace {

using core::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One tool call, then an answer without text.
std::string CallThenEnd(const std::string& name, const std::string& arguments) {
  // The arguments go in as raw text, so a case can pass broken JSON such as "{bad". The second
  // reply, with empty content, lets the run finish after the tool result.
  return Json::array({Json{{"tool_calls", Json::array({Json{{"id", "c1"}, {"name", name}, {"arguments", arguments}}})}},
                      Json{{"content", ""}}})
      .dump();
}

Json Envelope(const std::string& text) {
  auto json = core::Parse(text);
  // EXPECT and not ASSERT, since ASSERT can only be used in functions returning void. Text that
  // does not parse yields a null Json, and the caller goes on to its own checks.
  EXPECT_TRUE(json.has_value()) << text;
  return json ? *json : Json();
}

TEST(AgentProbeGate, RefusalsAreToolResultsAndTheToolNeverRuns) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    // Null when the message ends in the JSON parser's own words; the loop then compares the fields
    // one by one and only the start of the message.
    Json want;
  };
  // In the first row x is offered while --define names only robot.run, so the call reaches a tool
  // without a definition. The scripted model calls robot.run as robot_run; flags and messages keep
  // the dot.
  const std::vector<Case> cases = {
      {"offered but not defined",
       {"--gate", "--offer", "x", "--offer", "robot.run", "--define", "robot.run", "--script", CallThenEnd("x", "{}")},
       Json::parse(R"({"ok":false,"error":{"code":"UNKNOWN_TOOL","message":"工具 \"x\" 未登记","retryable":false}})")},
      {"arguments not JSON", {"--gate", "--offer", "robot.run", "--script", CallThenEnd("robot_run", "{bad")}, Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProbeRun run = RunProbe(c.args);
    ASSERT_EQ(run.status, 0) << run.err;
    // Must stop the test on a mismatch, because the next line takes events[1] as the tool result,
    // the event of kind 4.
    ASSERT_THAT(Kinds(run), ElementsAre(3, 4, 5));
    const Json result = Envelope(run.events[1]["text"].get<std::string>());
    if (!c.want.is_null()) {
      EXPECT_EQ(result, c.want);
    } else {
      EXPECT_EQ(result["ok"], false);
      EXPECT_EQ(result["error"]["code"], "PARAM_VIOLATION");
      EXPECT_THAT(result["error"]["message"].get<std::string>(), StartsWith("参数不是合法 JSON: "));
      EXPECT_EQ(result["error"]["retryable"], false);
    }
    // A tool that executes leaves "tool … ran" on stderr, as the approval test shows, so the
    // missing word proves that the refusal came before execution.
    EXPECT_THAT(run.err, Not(HasSubstr("ran")));
  }
}

TEST(AgentProbeGate, ConversationApprovalIsAnsweredInANewProcess) {
  store::TempDir dir;
  // The database file carries the stopped run from the first process to the second. Both cases use
  // the same file and are kept apart by their run ids.
  const std::string db = (dir.path() / "probe.db").string();
  // Routed, so that the resuming process answers the tool result, not "go".
  const std::string script =
      Json{{"scripts", Json::array({Json{{"match", "\"ok\""}, {"replies", Json::array({Json{{"content", ""}}})}},
                                    Json{{"match", "go"},
                                         {"replies", Json::parse(CallThenEnd("robot_run", R"({"skill":"wave"})"))}}})}}
          .dump();
  // Shared by the starting and the resuming process, script included; only the arguments added in
  // the loop differ. The route "ok", matched with its quotes, is a key of both the approved and
  // the rejected envelope, so one route answers either result.
  const std::vector<std::string> flags = {"--db", db,        "--gate",       "--offer",  "robot.run", "--risk",
                                          "low",  "--scope", "conversation", "--script", script};
  struct Case {
    std::string run, answer;
    Json want;
    bool ran;
  };
  const std::vector<Case> cases = {
      {"run-no", "--reject",
       Json::parse(R"({"ok":false,"error":{"code":"APPROVAL_REJECTED",)"
                   R"("message":"操作未获批准（拒绝或超时），robot.run 未执行","retryable":false}})"),
       false},
      {"run-yes", "--approve",
       Json::parse(R"({"ok":true,"data":{"tool":"robot.run","arguments":"{\"skill\":\"wave\"}"}})"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    std::vector<std::string> first_args = flags;
    // "go" is the user message, which the second route of the script answers with the tool call.
    first_args.insert(first_args.end(), {"--run-id", c.run, "go"});
    ProbeRun first = RunProbe(first_args);
    ASSERT_EQ(first.status, 0) << first.err;
    // There is no event of kind 4: the run stops at the question, before the tool has given a
    // result, and the process still exits with 0.
    ASSERT_THAT(Kinds(first), ElementsAre(3, 7));
    ASSERT_EQ(first.events[1]["interrupts"].size(), 1u);
    // The question and the fields carry what a person needs to decide: tool, risk, agent and the
    // arguments exactly as the model gave them.
    const Json& info = first.events[1]["interrupts"][0]["info"];
    EXPECT_EQ(info["question"], "是否批准执行 robot.run（风险等级：low）？");
    EXPECT_EQ(info["tool"], "robot.run");
    EXPECT_EQ(info["namespace"], "robot");
    EXPECT_EQ(info["agent"], "agent-probe");
    EXPECT_EQ(info["args_json"], R"({"skill":"wave"})");
    EXPECT_THAT(first.err, HasSubstr("危险工具调用，发起审批中断"));

    std::vector<std::string> resume_args = flags;
    // No message is passed this time; the answer flag takes its place and applies to the interrupt
    // stored under this run id.
    resume_args.insert(resume_args.end(), {"--resume", c.run, c.answer});
    ProbeRun second = RunProbe(resume_args);
    ASSERT_EQ(second.status, 0) << second.err;
    // The resumed run opens with the tool result, without a second event of kind 3, and the empty
    // reply then ends it.
    ASSERT_THAT(Kinds(second), ElementsAre(4, 5));
    EXPECT_EQ(Envelope(second.events[0]["text"].get<std::string>()), c.want);
    // Checked in both directions: approval must leave the log line, and rejection must not.
    EXPECT_EQ(second.err.find("agent-probe: tool robot.run ran") != std::string::npos, c.ran) << second.err;
  }
}

TEST(AgentProbeGate, ABoundTaskExecutionRunsWithoutAsking) {
  // The risk is high here, yet the scope task_execution lets the call through: the result follows
  // directly, with no interrupt in between as in the conversation scope, where even low risk asks.
  ProbeRun run = RunProbe({"--gate", "--offer", "robot.run", "--risk", "high", "--scope", "task_execution", "--script",
                           CallThenEnd("robot_run", "{}")});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_THAT(Kinds(run), ElementsAre(3, 4, 5));
  EXPECT_EQ(Envelope(run.events[1]["text"].get<std::string>())["ok"], true);
  EXPECT_THAT(run.err, HasSubstr("工具调用放行"));
}

TEST(AgentProbeGate, DynamicToolsAreCalledAfterASearch) {
  const std::string script =
      Json::array(
          {
              Json{{"tool_calls",
                    Json::array({Json{{"id", "c1"}, {"name", "tool_search"}, {"arguments", R"({"query":"robot"})"}}})}},
              Json{{"tool_calls", Json::array({Json{{"id", "c2"}, {"name", "robot_run"}, {"arguments", "{}"}}})}},
              Json{{"content", ""}},
          })
          .dump();
  // Both tools are given with --dynamic and none with --offer, so the script searches first and
  // calls robot_run in the reply after that.
  ProbeRun run =
      RunProbe({"--gate", "--tool-search", "--dynamic", "robot.run", "--dynamic", "map.query", "--script", script});
  ASSERT_EQ(run.status, 0) << run.err;
  // Two rounds of call and result, so the search result is events[1] and the result of the tool
  // itself is events[3].
  ASSERT_THAT(Kinds(run), ElementsAre(3, 4, 3, 4, 5));
  const Json found = Envelope(run.events[1]["text"].get<std::string>());
  // The query "robot" finds robot.run and leaves map.query out. The entry has the callable name
  // robot_run, and its description keeps the dotted one.
  ASSERT_EQ(found["tools"].size(), 1u);
  EXPECT_EQ(found["tools"][0]["name"], "robot_run");
  EXPECT_EQ(found["tools"][0]["description"], "[robot.run] probe tool robot.run");
  EXPECT_EQ(Envelope(run.events[3]["text"].get<std::string>())["data"]["tool"], "robot.run");
}

TEST(AgentProbeGate, ABadSchemaStopsTheBuild) {
  struct Case {
    std::string schema, want;
  };
  // The two schemas fail at different stages: "{nope" is not JSON at all, while {"type":7} parses
  // but is no valid JSON Schema, where type must be a string or a list of strings.
  for (const auto& c : std::vector<Case>{{"{nope", "工具 \"x\" 的参数 schema 不是合法 JSON: "},
                                         {R"({"type":7})", "工具 \"x\" 的参数 schema 编译失败: "}}) {
    SCOPED_TRACE(c.schema);
    ProbeRun run = RunProbe({"--gate", "--offer", "x", "--schema", c.schema, "hi"});
    EXPECT_EQ(run.status, 1);
    // A message, "hi", is given, but the failure comes while the agent is being built, so no event
    // is produced. Only the start of the error is fixed, as the rest is the library's reason.
    EXPECT_TRUE(run.events.empty());
    EXPECT_THAT(run.err, HasSubstr(c.want));
  }
}

}  // namespace
}  // namespace talveron::agent_probe::testing
