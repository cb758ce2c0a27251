// robot.run over a robot service whose pilot a test thread plays: refusals,
// a robot agent's direct requests waiting for their executions, and task
// runs that return at once.
#include <gtest/gtest.h>

#include <mutex>

#include "internal/agent/robottools/robottools_testing.h"
#include "internal/robot/errors.h"
#include "internal/store/artifacts.h"
#include "internal/store/robot_executions.h"
#include "internal/store/runs.h"
#include "internal/tool/registry.h"

namespace talveron::agent::robottools {
namespace {

// The skill, version and input that the seeded task's step accepts; the task test changes one part
// at a time to get its refusals.
constexpr const char* kRunS1 = R"({"skill_name":"s","skill_version":"1","input":{"n":1}})";

// Plays the pilot's side as well as the agent's: a direct call blocks until an event arrives, so
// the event has to come from the pilot's callback while Run is waiting.
class RobotRunTest : public RobotToolsTest {
 protected:
  // A pilot that answers every command and, on "execution.start", sends
  // the event the test set for the execution (none when the type is empty).
  void StartPilot() {
    pilot_.emplace(robots_, "p1", ConnectPilot(), [this](const robot::PilotCommand& command) {
      // Other commands, such as "skill.validate_input", are answered without an event.
      if (command.type != "execution.start") return;
      std::string type;
      core::Json payload;
      {
        // Held just for the copy and released before the event is handled, so the robot service is
        // never called under this lock.
        std::lock_guard lock(mu_);
        type = event_type_;
        payload = event_payload_;
      }
      const std::string id = command.payload["execution"]["id"];
      // The execution's id is made by the service during the call, so a test cannot put it into
      // the payload beforehand; it is taken from the command.
      payload["execution_id"] = id;
      if (!type.empty()) {
        EXPECT_TRUE(robots_.HandlePilotEvent("p1", type, 1, payload));
      }
      // Runs last, after the event if there is one, so the hook sees a skill that has started.
      if (on_start_) on_start_();
    });
  }
  void OnStartSend(std::string type, core::Json payload = core::Json::object()) {
    // The callback reads these two fields under the same lock and must not see the type of one
    // case with the payload of another.
    std::lock_guard lock(mu_);
    event_type_ = std::move(type);
    event_payload_ = std::move(payload);
  }
  // Puts the call id into the context, where a direct request takes its key from.
  ToolOutcome Run(const tool::ExecutionScope& scope, const std::string& call_id, std::string_view args = kRunS1) {
    return CallTool(run_, Ctx(scope, call_id), args);
  }
  size_t Executions() {
    auto all = store::RobotExecutions(*ts_).ListRobotExecutions(project_id_, "", 200);
    return all ? all->size() : 0;
  }
  // A missing record fails the test without ending it, and the empty execution returned lets the
  // caller's comparisons go on.
  store::RobotExecution Stored(const std::string& id) {
    auto stored = store::RobotExecutions(*ts_).GetRobotExecution(id);
    EXPECT_TRUE(stored) << id;
    return stored ? *stored : store::RobotExecution{};
  }

  // Guards the two event fields below, which the test writes and the pilot's callback reads.
  std::mutex mu_;
  std::string event_type_;
  core::Json event_payload_;
  std::function<void()> on_start_;  // set before the pilot starts
  // Declared last and so destroyed first: its callback uses the lock, the event fields and the
  // hook above, which must still exist while the pilot shuts down.
  std::optional<ScriptedPilot> pilot_;
};

// Goes through the refusals in a table, then through two that need the robot or the run to change
// first.
TEST_F(RobotRunTest, RefusalsStartNothing) {
  SeedDirectRun();
  StartPilot();
  tool::ExecutionScope unbound = DirectScope();
  unbound.robot_id.clear();
  tool::ExecutionScope planning = DirectScope();
  planning.interaction_mode = "plan";
  // Taken from the parser itself, so the test checks that its text is passed on unchanged without
  // fixing the wording.
  const std::string not_json = core::Parse("{bad").error().Message();
  struct Case {
    const char* name;
    std::optional<tool::ExecutionScope> scope;
    const char* call_id;
    std::string args;
    const char* code;
    std::string message;
  } cases[] = {
      {"not JSON", DirectScope(), "c1", "{bad", "BAD_ARGUMENTS", not_json},
      {"input not an object", DirectScope(), "c1", R"({"skill_name":"s","skill_version":"1","input":[1]})",
       "BAD_ARGUMENTS", "arguments.input: expected an object, got a list"},
      {"no scope", std::nullopt, "c1", kRunS1, "ROBOT_BINDING_MISSING",
       "robot.run 需要当前 Robot Agent 或已绑定 Robot 的 Task"},
      {"no robot", unbound, "c1", kRunS1, "ROBOT_BINDING_MISSING",
       "robot.run 需要当前 Robot Agent 或已绑定 Robot 的 Task"},
      {"plan mode", planning, "c1", kRunS1, "ROBOT_SKILL_OUTSIDE_APPROVED_SCOPE", "规划模式不能执行 Robot 动作"},
      {"no call id", DirectScope(), "", kRunS1, "ROBOT_REQUEST_IDENTITY_MISSING", "直接 Robot 请求缺少工具调用身份"},
      {"task outside its step", TaskScope(), "c1", kRunS1, "ROBOT_SKILL_OUTSIDE_APPROVED_SCOPE",
       "Robot Skill 不在当前已批准 SubTask 范围内"},
      {"skill not installed", DirectScope(), "c1", R"({"skill_name":"t","skill_version":"1","input":{}})",
       "ROBOT_SKILL_UNAVAILABLE", "Robot Skill 未在 Pilot 安装并启用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case without a scope gets a bare context, so its call id is not used.
    core::Context ctx = c.scope ? Ctx(*c.scope, c.call_id) : core::Context::Background();
    ToolOutcome got = CallTool(run_, ctx, c.args);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.message, c.message);
  }
  // The pilot must not have received even the command that validates an input, and nothing may
  // have been stored.
  EXPECT_EQ(Executions(), 0u);
  EXPECT_TRUE(pilot_->Commands().empty());

  // Another execution holds the robot; a run no longer going is no scope.
  SeedExecution("rex-busy", "running");
  ToolOutcome busy = Run(DirectScope(), "c2");
  EXPECT_EQ(busy.code, "ROBOT_BUSY");
  EXPECT_EQ(busy.message, "Robot 已有活动 Execution: Robot 已被其他工作占用: Execution rex-busy");
  // "rex-busy" still holds the robot, so getting the scope refusal and not ROBOT_BUSY shows that
  // the run is checked first.
  Exec("UPDATE run_sessions SET status = 'completed' WHERE id = 'run-1'", {});
  ToolOutcome ended = Run(DirectScope(), "c3");
  EXPECT_EQ(ended.code, "ROBOT_RUN_SCOPE_INVALID");
  EXPECT_EQ(ended.message, "直接 Robot 请求不属于当前有效 Robot Agent Run");
}

// One run makes three calls with the same arguments, and each must start its own execution because
// the call ids differ.
TEST_F(RobotRunTest, ADirectRequestWaitsUntilItsExecutionEndsOrNeedsAttention) {
  SeedDirectRun();
  StartPilot();
  auto image = store::Artifacts(*ts_).PutUserArtifact("u1", "image/png", "cup", "{}", "png");
  ASSERT_TRUE(image) << image.error().Message();
  // Placed inside the input, the reference must also turn up in the stored artifact_refs, which
  // the caller never fills in.
  const std::string ref = "artifact://" + image->id;
  const std::string args =
      core::Marshal(core::Json{{"skill_name", "s"}, {"skill_version", "1"}, {"input", {{"image", ref}, {"n", 1}}}});
  // A failed skill is still a successful tool call: the code stays empty and the failure shows in
  // the status. The third case ends the wait without ending the execution.
  struct Case {
    const char* call_id;
    const char* event;
    core::Json payload;
    const char* status;
    bool attention;
  } cases[] = {
      {"call-1", "execution.terminal", {{"status", "completed"}, {"result", {{"ok", true}}}}, "completed", false},
      {"call-2", "execution.terminal", {{"status", "failed"}, {"error", {{"code", "F"}}}}, "failed", false},
      // Last: the robot stays busy while its skill waits.
      {"call-3", "agent.requested", core::Json::object(), "waiting_agent", true},
  };
  size_t handled = 0;  // each call sends "skill.validate_input" and "execution.start"
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call_id);
    // Set before the call, because the pilot sends the event as soon as the start command reaches
    // it.
    OnStartSend(c.event, c.payload);
    ToolOutcome got = Run(DirectScope(), c.call_id, args);
    ASSERT_EQ(got.code, "") << got.message;
    std::vector<std::string> keys;
    for (const auto& [key, value] : got.data.items()) keys.push_back(key);
    std::vector<std::string> want = {"accepted", "execution_id", "status", "execution"};
    // The key must be there for the waiting case and absent for the other two, and comparing the
    // whole list checks both.
    if (c.attention) want.push_back("requires_attention");
    EXPECT_EQ(keys, want);
    EXPECT_EQ(got.data["accepted"], true);
    const std::string id = got.data["execution_id"];
    EXPECT_TRUE(id.starts_with("rex-")) << id;
    EXPECT_EQ(got.data["status"], c.status);
    EXPECT_EQ(got.data["execution"]["id"], id);
    EXPECT_EQ(got.data["execution"]["status"], c.status);
    if (c.attention) {
      EXPECT_EQ(got.data["requires_attention"],
                "该 Execution 正等待处理。请查看执行详情或安全停止；不要重新调用 Skill 重放旧参数。");
    }
    store::RobotExecution stored = Stored(id);
    // The key is a JSON list of run and call after the prefix, here with the id of the current
    // case.
    EXPECT_EQ(stored.request_key, std::string(R"(conversation:["run-1",")") + c.call_id + "\"]");
    EXPECT_EQ(stored.run_id, "run-1");
    EXPECT_EQ(stored.workflow_id, "");
    EXPECT_EQ(stored.artifact_refs, std::vector<std::string>{ref});
    EXPECT_EQ(core::Marshal(stored.input), core::Marshal(core::Json{{"image", ref}, {"n", 1}}));
    // The robot is free again once the pilot's event has been handled.
    handled += 2;
    // The total grows to 2, 4 and 6. Without this wait the next call could find the robot still
    // busy, since Run may return before the callback is done.
    ASSERT_TRUE(pilot_->AwaitHandled(handled));
  }
  EXPECT_EQ(Executions(), 3u);

  // The same tool call again (its re-run after an approval, say) gets its
  // execution back and starts nothing.
  const size_t commands = pilot_->Commands().size();
  // The third execution still holds the robot, yet this is not refused as busy: the key leads back
  // to the finished execution and its status.
  ToolOutcome again = Run(DirectScope(), "call-1", args);
  ASSERT_EQ(again.code, "") << again.message;
  EXPECT_EQ(again.data["status"], "completed");
  EXPECT_EQ(Executions(), 3u);
  // The unchanged count shows that the repeat did not even have its input validated again.
  EXPECT_EQ(pilot_->Commands().size(), commands);
}

// No event is set, so the wait has nothing to end it but the cancellation.
TEST_F(RobotRunTest, ADirectRequestGivenUpStopsItsExecutionAndReturnsTheContextsError) {
  SeedDirectRun();
  auto [ctx, cancel] = core::Context::WithCancel(Ctx(DirectScope(), "call-1"));
  // Has to be set before StartPilot, since the callback reads it without the lock.
  on_start_ = cancel;  // the caller gives up once the skill has started
  StartPilot();
  // Called directly and not through CallTool, because the test needs the error object itself to
  // compare it with ErrCanceled.
  auto result = run_.Run(ctx, kRunS1);
  ASSERT_FALSE(result);
  EXPECT_TRUE(core::Is(result.error(), core::ErrCanceled)) << result.error().Message();
  EXPECT_EQ(result.error().Message(), "context canceled");
  auto executions = store::RobotExecutions(*ts_).ListRobotExecutions(project_id_, "r1", 10);
  ASSERT_TRUE(executions);
  ASSERT_EQ(executions->size(), 1u);
  // Giving up asks the execution to stop; with no terminal event from the pilot it stays
  // "stopping". The run likewise stays at "cancelling".
  EXPECT_EQ(executions->front().status, "stopping");
  EXPECT_EQ(store::Runs(*ts_).GetRunSession("run-1")->status, "cancelling");
}

// The pilot sends no event here, so a call that waited as a direct request does would not come
// back with "queued".
TEST_F(RobotRunTest, ATaskRunReturnsAtOnceWithOneExecutionPerStep) {
  SeedTask();
  StartPilot();
  ToolOutcome got = Run(TaskScope(), "call-1");
  ASSERT_EQ(got.code, "") << got.message;
  const std::string id = got.data["execution_id"];
  // Exactly three keys: the full execution belongs to the answer of a direct request.
  EXPECT_EQ(core::Marshal(got.data), R"({"accepted":true,"execution_id":")" + id + R"(","status":"queued"})");
  store::RobotExecution stored = Stored(id);
  // Built from the three ids of the scope. The call id has no part in it, which is why "call-2"
  // below gets the same execution.
  EXPECT_EQ(stored.request_key, "workflow:wf-1:task:task-1:subtask:st-1");
  EXPECT_EQ(stored.workflow_id, "wf-1");
  EXPECT_EQ(stored.task_id, "task-1");
  EXPECT_EQ(stored.subtask_id, "st-1");

  // Another tool call for the same step: the same execution.
  ToolOutcome again = Run(TaskScope(), "call-2");
  ASSERT_EQ(again.code, "") << again.message;
  EXPECT_EQ(again.data["execution_id"], id);

  // The first case keeps the step and so the key, but changes the input from 1 to 2, which
  // conflicts with the stored request. The second asks for version 2 and is already refused by the
  // check against the approved step.
  struct Case {
    const char* args;
    const char* code;
    const char* message;
  } cases[] = {
      {R"({"skill_name":"s","skill_version":"1","input":{"n":2}})", "ROBOT_REQUEST_CONFLICT",
       "request_key 已用于不同的 Robot Skill 请求"},
      {R"({"skill_name":"s","skill_version":"2","input":{"n":1}})", "ROBOT_SKILL_OUTSIDE_APPROVED_SCOPE",
       "Robot Skill 不在当前已批准 SubTask 范围内"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ToolOutcome refused = Run(TaskScope(), "call-3", c.args);
    EXPECT_EQ(refused.code, c.code);
    EXPECT_EQ(refused.message, c.message);
  }
  // Four calls for one step, two of them refused, leave a single execution.
  EXPECT_EQ(Executions(), 1u);
}

}  // namespace
}  // namespace talveron::agent::robottools
