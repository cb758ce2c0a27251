// The pure parts of the robot tools: the refusal codes, request keys,
// artifact references of an input and the summaries shown to agents.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/agent/robottools/errors.h"
#include "internal/agent/robottools/run_request.h"
#include "internal/agent/robottools/summaries.h"
#include "internal/robot/errors.h"
#include "internal/robot/skill_detail.h"
#include "internal/store/robots.h"
#include "internal/store/workflows.h"
#include "internal/tool/error.h"
#include "internal/tool/scope.h"
#include "pkg/core/json.h"

namespace talveron::agent::robottools {
namespace {

TEST(RobotToolError, EachRefusalHasItsCodeThroughWrappingAndKeepsTheWholeText) {
  // Matches no row of the table, so it must fall through to the general code.
  const core::Error other = core::Error::New("磁盘已满");
  struct Case {
    core::Error err;
    const char* code;
  } cases[] = {
      {robot::ErrPilotOffline, "PILOT_OFFLINE"},
      {robot::ErrRobotBusy, "ROBOT_BUSY"},
      {core::Error::Wrap("s@2", robot::ErrSkillUnavailable), "ROBOT_SKILL_UNAVAILABLE"},
      {core::Error::Wrap("s", robot::ErrSkillVersionRequired), "ROBOT_SKILL_VERSION_REQUIRED"},
      {robot::ErrRequestConflict, "ROBOT_REQUEST_CONFLICT"},
      {robot::ErrSkillOutsideTask, "ROBOT_SKILL_OUTSIDE_APPROVED_SCOPE"},
      {robot::ErrDirectRunScope, "ROBOT_RUN_SCOPE_INVALID"},
      {robot::ErrSkillInputInvalid, "ROBOT_OPERATION_FAILED"},
      {other, "ROBOT_OPERATION_FAILED"},
      // The first row that matches decides.
      {core::Error::Join({robot::ErrRobotBusy, robot::ErrPilotOffline}), "PILOT_OFFLINE"},
  };
  // Every case goes through the same checks: the result must be recognisable as a tool error,
  // carry the full text including what wrapping added, and not be retryable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Message());
    const core::Error mapped = RobotToolError(c.err);
    const tool::Error* err = tool::AsError(mapped);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code, c.code);
    EXPECT_EQ(err->message, c.err.Message());
    EXPECT_FALSE(err->retryable);
  }
}

// The direct key holds its two ids as a JSON array, so a quote inside an id is escaped and cannot
// be mistaken for the end of that id. The task key simply joins its parts with colons.
TEST(RunRequest, KeysAndTheDirectRequestTest) {
  EXPECT_EQ(TaskRequestKey("wf-1", "task-1", "st-1"), "workflow:wf-1:task:task-1:subtask:st-1");
  EXPECT_EQ(DirectRequestKey("run-1", "call_7"), R"(conversation:["run-1","call_7"])");
  EXPECT_EQ(DirectRequestKey("run-1", "a\"b"), R"(conversation:["run-1","a\"b"])");

  tool::ExecutionScope scope;
  scope.run_kind = "conversation";
  EXPECT_TRUE(IsDirectRequest(scope));
  // Sets one id at a time on a copy of the scope: any single workflow, task or subtask id is
  // enough to make the request not direct, even in a conversation.
  for (auto field :
       {&tool::ExecutionScope::workflow_id, &tool::ExecutionScope::task_id, &tool::ExecutionScope::subtask_id}) {
    tool::ExecutionScope bound = scope;
    bound.*field = "x";
    EXPECT_FALSE(IsDirectRequest(bound));
  }
  // Here all three ids are still empty, so the run kind alone decides.
  scope.run_kind = "task_execution";
  EXPECT_FALSE(IsDirectRequest(scope));
}

TEST(RunRequest, ArtifactReferencesAreEveryDistinctReferenceStringOfTheInput) {
  auto input = core::Parse(R"({
    "image": "artifact://art-1",
    "artifact://art-key": 1,
    "list": ["artifact://art-2", ["artifact://art-1"], {"deep": "artifact://art-3"}],
    "short": "artifact:/",
    "bare": "artifact://",
    "other": ["art-4", 5, true, null, "see artifact://art-5"]
  })");
  ASSERT_TRUE(input);
  auto refs = CollectArtifactRefs(*input);
  // Sorted before comparing, so the test does not depend on the order in which references are
  // collected.
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(refs,
            (std::vector<std::string>{"artifact://", "artifact://art-1", "artifact://art-2", "artifact://art-3"}));
  // A default Json is null, which has nothing to walk and gives an empty list.
  EXPECT_TRUE(CollectArtifactRefs(core::Json()).empty());
}

// The limit counts characters, not bytes: 机器人抓取 has five, so a limit of 4 cuts one off, while 机器人抓
// fits exactly. The ellipsis comes on top of the limit. In the last case each invalid byte counts
// as one character, so both are kept and "ab" is cut.
TEST(Summaries, LongTextsKeepTheirFirstCharactersAndGainAnEllipsis) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc…"},
      {"机器人抓取", 4, "机器人抓…"},
      {"机器人抓", 4, "机器人抓"},
      {"", 0, ""},
      {"\xff\xfe"
       "ab",
       2, "\xff\xfe…"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortenForAgent(c.text, c.max), c.want) << c.text;
}

TEST(Summaries, TaskSubtaskAndExecutionViews) {
  store::Task task;
  task.id = "task-1";
  task.workflow_id = "wf-1";
  task.status = "paused";
  // 600 characters exceed the goal limit of 512, and the 300 below exceed the reason limit of 256,
  // so both texts must be shortened.
  task.goal = std::string(600, 'g');
  task.waiting_reason = std::string(300, 'r');
  task.assigned_agent_id = "robot:r1";
  task.assigned_robot_id = "r1";
  task.updated_at = core::Time::FromUnix(1'800'000'000, 5);
  core::Json view = TaskSummary(task);
  EXPECT_EQ(view["goal"], std::string(512, 'g') + "…");
  EXPECT_EQ(view["reason"], std::string(256, 'r') + "…");
  EXPECT_EQ(view["updated_at"], "2027-01-15T08:00:00.000000005Z");
  // Fixing the number of keys makes a field added to the agent's view fail here until the test is
  // adapted.
  EXPECT_EQ(view.size(), 8u);

  store::SubTask subtask;
  subtask.id = "st-1";
  subtask.position = 2;
  subtask.goal = "短";
  // Compared as text, so the order of the keys counts as well. Unset strings appear as "", and the
  // unset time as the first instant of year 1.
  EXPECT_EQ(core::Marshal(SubTaskSummary(subtask)),
            R"({"id":"st-1","task_id":"","position":2,"kind":"","status":"","goal":"短",)"
            R"("updated_at":"0001-01-01T00:00:00Z"})");

  store::RobotExecution execution;
  execution.id = "rex-1";
  // An empty object counts as no result, which is why has_result is expected to be false below
  // although the field was assigned.
  execution.result = core::Json::object();
  execution.error = core::Json{{"code", "E"}};
  execution.artifact_refs = std::vector<std::string>{"artifact://a", "artifact://b"};
  view = ExecutionSummary(execution);
  EXPECT_EQ(view.size(), 15u);
  // Progress that was never set is shown as null and so stays distinct from a real 0.
  EXPECT_TRUE(view["progress"].is_null());
  EXPECT_EQ(view["has_result"], false);
  EXPECT_EQ(view["has_error"], true);
  EXPECT_EQ(view["artifact_count"], 2);
  execution.progress = 0.5;
  EXPECT_EQ(ExecutionSummary(execution)["progress"], 0.5);
}

}  // namespace
}  // namespace talveron::agent::robottools
