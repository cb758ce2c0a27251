// robot.stop over a robot service with a connected pilot: stops, answers
// about executions that can no longer stop, and refusals that describe no
// execution of another project or robot.
#include <gtest/gtest.h>

#include "internal/agent/robottools/robottools_testing.h"
#include "internal/store/robot_executions.h"

namespace talveron::agent::robottools {
namespace {

// Keeps the pilot's registration itself and starts no ScriptedPilot, so commands sent to the pilot
// stay queued until Commands() takes them, and the tests acknowledge none.
class RobotStopTest : public RobotToolsTest {
 protected:
  void SetUp() override {
    // The base creates the project whose id DirectScope and SeedExecution use, so it has to run
    // before a test builds either.
    RobotToolsTest::SetUp();
    registration_ = ConnectPilot();
  }
  ToolOutcome Stop(const tool::ExecutionScope& scope, const std::string& execution_id) {
    return CallTool(stop_, Ctx(scope),
                    core::Marshal(core::Json{{"execution_id", execution_id}, {"reason", "操作员要求"}}));
  }
  // The commands sent to the pilot so far, as "<type> <payload>".
  std::vector<std::string> Commands() {
    // Reading drains the queue: a second call returns only what was sent since the first.
    std::vector<std::string> out;
    while (auto c = registration_.commands->TryReceive()) out.push_back(c->type + " " + core::Marshal(c->payload));
    return out;
  }

  robot::PilotRegistration registration_;
};

TEST_F(RobotStopTest, AnActiveExecutionIsAskedToStop) {
  SeedExecution("rex-1", "running");
  ToolOutcome got = Stop(DirectScope(), "rex-1");
  ASSERT_EQ(got.code, "") << got.message;
  // The row was seeded as "running", so "stopping" shows that the answer carries the status after
  // the request. The comparison is of text, so key order counts too.
  EXPECT_EQ(core::Marshal(got.data), R"({"accepted":true,"execution_id":"rex-1","status":"stopping"})");
  EXPECT_EQ(Commands(), std::vector<std::string>{R"(execution.stop {"execution_id":"rex-1","reason":"操作员要求"})"});

  // A run without a robot may stop any execution of its project.
  SeedExecution("rex-r2", "running", "", "r2");
  // With robot_id left at "r1" the scope check would refuse rex-r2, which belongs to r2.
  tool::ExecutionScope leader = DirectScope();
  leader.robot_id.clear();
  leader.agent_id = "leader";
  got = Stop(leader, "rex-r2");
  ASSERT_EQ(got.code, "") << got.message;
  EXPECT_EQ(got.data["accepted"], true);
}

TEST_F(RobotStopTest, AnExecutionThatHasEndedIsAnAnswerNotAFailure) {
  // The execution belongs to r1 and the project, so it passes the scope check and the refusal
  // comes from the service.
  SeedExecution("rex-1", "completed");
  ToolOutcome got = Stop(DirectScope(), "rex-1");
  ASSERT_EQ(got.code, "") << got.message;
  EXPECT_EQ(core::Marshal(got.data),
            R"({"accepted":false,"execution_id":"rex-1","status":"completed","error":"Robot Execution 当前不可停止"})");
  EXPECT_TRUE(Commands().empty());
}

TEST_F(RobotStopTest, Refusals) {
  // Each row is foreign in one respect: rex-r2 has the right project but another robot, rex-other
  // has robot r1 but another project.
  SeedExecution("rex-r2", "running", "", "r2");
  SeedExecution("rex-other", "running", "proj-other");
  tool::ExecutionScope leader = DirectScope();
  leader.robot_id.clear();
  struct Case {
    const char* name;
    // nullopt runs the tool with a bare background context, which carries no scope.
    std::optional<tool::ExecutionScope> scope;
    std::string args;
    const char* code;
    std::string message;
  } cases[] = {
      {"not JSON", DirectScope(), "{bad", "BAD_ARGUMENTS", core::Parse("{bad").error().Message()},
      {"reason not a string", DirectScope(), R"({"execution_id":"rex-r2","reason":1})", "BAD_ARGUMENTS",
       "arguments.reason: expected a string, got the number 1"},
      {"no scope", std::nullopt, R"({"execution_id":"rex-r2","reason":"x"})", "EXECUTION_SCOPE_MISSING",
       "robot.stop 只能在 Project Run 中使用"},
      {"another robot's", DirectScope(), R"({"execution_id":"rex-r2","reason":"x"})", "ROBOT_EXECUTION_OUTSIDE_SCOPE",
       "Execution 不属于当前 Project 与 Robot"},
      {"unknown", DirectScope(), R"({"execution_id":"rex-none","reason":"x"})", "ROBOT_EXECUTION_OUTSIDE_SCOPE",
       "Execution 不属于当前 Project 与 Robot"},
      // Without a robot the project decides, and nothing of the execution
      // is told.
      {"another project's", leader, R"({"execution_id":"rex-other","reason":"x"})", "ROBOT_OPERATION_FAILED",
       "记录不存在"},
  };
  for (const auto& c : cases) {
    // Names the failing row in the test output, since all rows share the same expectations.
    SCOPED_TRACE(c.name);
    core::Context ctx = c.scope ? Ctx(*c.scope) : core::Context::Background();
    ToolOutcome got = CallTool(stop_, ctx, c.args);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.message, c.message);
  }
  // Checked once after the loop, so it covers every row: no refused call may have reached the
  // pilot.
  EXPECT_TRUE(Commands().empty());
}

}  // namespace
}  // namespace talveron::agent::robottools
