// Commands to a pilot's session, their acknowledgements and the heartbeat
// branch of pilot events.
#include <gtest/gtest.h>

#include <thread>

#include "internal/robot/errors.h"
#include "internal/robot/robot_testing.h"
#include "internal/robot/service.h"
#include "internal/robot/store_areas_testing.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::robot {
namespace {

class Commands : public ::testing::Test {
 protected:
  // Connects a pilot with an idle robot. A failed connection is recorded as a test failure and
  // gives an empty registration, so a test should not go on to use its commands queue.
  PilotRegistration Register(const std::string& id, const std::string& robot) {
    store::RobotPilot p;
    p.pilot_instance_id = id;
    p.robot_id = robot;
    p.robot_status = "idle";
    auto reg = svc_.Connect(std::move(p));
    EXPECT_TRUE(reg) << reg.error().Message();
    return reg ? *reg : PilotRegistration{};
  }

  // An execution of the robot's pilot, stored directly.
  store::RobotExecution Execution(const std::string& id, const std::string& pilot, const std::string& status) {
    // Saving the same id again replaces the earlier record and sets its revision back to 1, which
    // the table test below relies on for each of its cases.
    store::RobotExecution exec;
    exec.id = id;
    exec.project_id = "proj-1";
    exec.robot_id = "r1";
    exec.pilot_instance_id = pilot;
    exec.request_key = id;
    exec.status = status;
    exec.revision = 1;
    exec.created_at = exec.updated_at = clock_.Now();
    EXPECT_TRUE(store::RobotExecutions(*ts_).SaveRobotExecution(exec));
    return exec;
  }

  // The order of these members matters: the store takes the clock, the areas take the store, and
  // the service takes the areas, the sink and the clock. Destruction runs in reverse, so the
  // service goes before what it uses.
  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  RecordingEventSink sink_;
  TestStoreAreas areas_{*ts_};
  Service svc_{areas_.Areas(), sink_, clock_};
};

TEST_F(Commands, SendQueuesWithoutWaitingAndRecordsThePendingCommand) {
  // No session exists for "p1" yet, so the send fails before anything is queued or recorded.
  EXPECT_TRUE(core::Is(svc_.SendCommand("p1", "execution.stop", nullptr).error(), ErrPilotOffline));
  auto reg = Register("p1", "r1");
  // Nothing receives from the queue during the loop, so it ends exactly full and the next send is
  // refused.
  for (size_t i = 0; i < kPilotCommandQueueSize; ++i) {
    ASSERT_TRUE(svc_.SendCommand("p1", "agent.reply", core::Json{{"n", i}})) << i;
  }
  auto full = svc_.SendCommand("p1", "agent.reply", nullptr);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "Pilot 命令队列已满");
  // The refused send left no pending record: the count equals the number of accepted commands.
  EXPECT_EQ(svc_.PendingCommands(), kPilotCommandQueueSize);
  // Taking a command from the queue does not acknowledge it. The oldest comes out first, hence n
  // is 0.
  auto first = reg.commands->TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "agent.reply");
  EXPECT_TRUE(first->command_id.starts_with("cmd-"));
  EXPECT_EQ(first->payload["n"], 0);

  reg.disconnect();
  // The queue has one free place after the receive above, so this failure comes from the closed
  // session and not from a full queue.
  EXPECT_TRUE(core::Is(svc_.SendCommand("p1", "agent.reply", nullptr).error(), ErrPilotOffline));
}

TEST_F(Commands, AcknowledgementsMatchOnlyTheirPilotsPendingCommand) {
  auto reg = Register("p1", "r1");
  auto other = Register("p2", "r2");
  auto id = svc_.SendCommand("p1", "execution.stop", core::Json{{"execution_id", "e1"}});
  ASSERT_TRUE(id);

  // "p2" has a live session of its own, so only the pilot recorded with the command can make this
  // fail. The command stays pending for "p1".
  auto foreign = svc_.HandleCommandAckResult("p2", *id, true, "", nullptr);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "Pilot command.ack 无法匹配已下发命令");
  EXPECT_EQ(svc_.PendingCommands(), 1u);

  EXPECT_TRUE(svc_.HandleCommandAckResult("p1", *id, true, "", nullptr));
  EXPECT_EQ(svc_.PendingCommands(), 0u);
  // The first acknowledgement removed the entry, so a repeat of it is unknown.
  EXPECT_FALSE(svc_.HandleCommandAckResult("p1", *id, true, "", nullptr));

  // With a null payload there is no execution to end, which leaves only the error text to check.
  // The blank error is replaced by the default message.
  auto rejected = svc_.SendCommand("p1", "execution.stop", nullptr);
  ASSERT_TRUE(rejected);
  auto answer = svc_.HandleCommandAckResult("p1", *rejected, false, "  ", nullptr);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Message(), "Pilot 命令 execution.stop (" + *rejected + ") 失败: Pilot 拒绝命令");
}

TEST_F(Commands, PendingCommandsLapseTenMinutesAfterSendingAndSurviveAReconnection) {
  auto reg = Register("p1", "r1");
  auto kept = svc_.SendCommand("p1", "execution.stop", nullptr);
  ASSERT_TRUE(kept);
  // Pending commands are recorded by pilot id and not by session, so the acknowledgement may
  // arrive over the new connection.
  reg.disconnect();
  reg = Register("p1", "r1");
  EXPECT_TRUE(svc_.HandleCommandAckResult("p1", *kept, true, "", nullptr));

  auto lapsed = svc_.SendCommand("p1", "execution.stop", nullptr);
  ASSERT_TRUE(lapsed);
  // Brings the first command to one second short of its lifetime. The next send sweeps and keeps
  // it, hence two pending. One more second makes its age equal to the lifetime, and the sweep
  // inside the acknowledgement drops it, while the fresh command is one second old and stays.
  clock_.Advance(kPendingCommandLifetime - std::chrono::seconds(1));
  auto fresh = svc_.SendCommand("p1", "execution.stop", nullptr);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(svc_.PendingCommands(), 2u);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(svc_.HandleCommandAckResult("p1", *lapsed, true, "", nullptr));
  EXPECT_EQ(svc_.PendingCommands(), 1u);
  EXPECT_TRUE(svc_.HandleCommandAckResult("p1", *fresh, true, "", nullptr));
}

TEST_F(Commands, SkillCommandsAreSentOncePerNameAndVersion) {
  auto reg = Register("p1", "r1");
  EXPECT_TRUE(core::Is(svc_.SendSkillCommandOnce("p9", "skill.install", nullptr).error(), ErrPilotOffline));
  auto install = svc_.SendSkillCommandOnce("p1", "skill.install", core::Json{{"name", "a"}, {"version", "1"}});
  ASSERT_TRUE(install);
  EXPECT_TRUE(install->queued);
  // Another type with the same name and version still counts as the same skill, so the pending
  // install is returned and the queue does not grow.
  auto same = svc_.SendSkillCommandOnce("p1", "skill.disable", core::Json{{"name", "a"}, {"version", "1"}});
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->queued);
  EXPECT_EQ(same->command_id, install->command_id);
  EXPECT_EQ(reg.commands->Size(), 1u);
  auto other = svc_.SendSkillCommandOnce("p1", "skill.disable", core::Json{{"name", "a"}, {"version", "2"}});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->queued);
  EXPECT_NE(other->command_id, install->command_id);
  EXPECT_EQ(reg.commands->Size(), 2u);

  // The refusal does two things checked below: it saves a failed report for the skill, and it
  // frees the name and version for a new command.
  auto rejected = svc_.HandleCommandAckResult("p1", install->command_id, false, "no space", nullptr);
  EXPECT_EQ(rejected.error().Message(), "Pilot 命令 skill.install (" + install->command_id + ") 失败: no space");
  auto skill = store::RobotPilots(*ts_).GetRobotPilotSkill("p1", "a", "1");
  ASSERT_TRUE(skill) << skill.error().Message();
  EXPECT_EQ(skill->status, "failed");
  EXPECT_FALSE(skill->enabled);
  EXPECT_EQ(skill->error, "no space");
  auto again = svc_.SendSkillCommandOnce("p1", "skill.install", core::Json{{"name", "a"}, {"version", "1"}});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->queued);
}

TEST_F(Commands, RejectedStartsAndStopsEndOnlyTheirPilotsActiveExecutions) {
  // One refused start or stop of "e1". An empty want_events means that the refusal must leave the
  // execution and the robot as they were.
  struct Case {
    const char* name;
    const char* command;
    const char* exec_pilot;
    const char* status;
    const char* current;  // the pilot's current execution
    const char* want_status;
    const char* want_robot;
    std::vector<std::string> want_events;  // of the project stream; the robot marks are device events
  };
  // The first two end the execution and settle the robot. In the third, "e1" fails but the robot
  // stays busy with "e2". The last two change nothing, one because the execution has already
  // completed, the other because it belongs to "p2".
  const std::vector<Case> cases = {
      {"stop", "execution.stop", "p1", "running", "e1", "interrupted", "interrupted", {"robot.execution.interrupted"}},
      {"start", "execution.start", "p1", "starting", "e1", "failed", "idle", {"robot.execution.failed"}},
      {"start, other current", "execution.start", "p1", "starting", "e2", "failed", "busy", {"robot.execution.failed"}},
      {"start of a completed execution", "execution.start", "p1", "completed", "e1", "completed", "busy", {}},
      {"stop of another pilot's", "execution.stop", "p2", "running", "e1", "running", "busy", {}},
  };
  RecordingExecutionObserver observer;
  svc_.SetExecutionObservers({&observer});
  auto reg = Register("p1", "r1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored anew for each case, so the revision starts at 1 and is 2 only if the refusal was
    // applied.
    Execution("e1", c.exec_pilot, c.status);
    auto pilot = store::RobotPilots(*ts_).GetRobotPilot("p1");
    ASSERT_TRUE(pilot);
    // Puts the robot to work on the case's current execution, which makes it busy. The background
    // tasks are waited for before the recorders are cleared, so that nothing from this setup is
    // counted among the events of the refusal.
    svc_.SetPilotExecution(c.current, *pilot);
    svc_.WaitBackgroundTasks();
    sink_.Clear();
    observer.Clear();

    // A stop names its execution at the top level of the payload, a start inside "execution".
    const core::Json payload = std::string_view(c.command) == "execution.stop"
                                   ? core::Json{{"execution_id", "e1"}}
                                   : core::Json{{"execution", {{"id", "e1"}}}};
    auto id = svc_.SendCommand("p1", c.command, payload);
    ASSERT_TRUE(id);
    auto answer = svc_.HandleCommandAckResult("p1", *id, false, "  ", nullptr);
    // The acknowledgement reports the refusal in every case, also where no execution was changed.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().Message(), std::string("Pilot 命令 ") + c.command + " (" + *id + ") 失败: Pilot 拒绝命令");

    auto exec = store::RobotExecutions(*ts_).GetRobotExecution("e1");
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->status, c.want_status);
    EXPECT_EQ(store::RobotPilots(*ts_).GetRobotPilot("p1")->robot_status, c.want_robot);
    EXPECT_EQ(sink_.Types(), c.want_events);
    if (c.want_events.empty()) {
      EXPECT_EQ(exec->revision, 1);
      EXPECT_TRUE(observer.Calls().empty());
      continue;
    }
    const std::string code =
        std::string_view(c.command) == "execution.stop" ? "PILOT_STOP_REJECTED" : "PILOT_START_REJECTED";
    const std::string error = R"({"code":")" + code + R"(","message":"Pilot 拒绝命令"})";
    EXPECT_EQ(core::Marshal(exec->error), error);
    EXPECT_EQ(exec->revision, 2);
    // The observer is told once, with the same error object that is stored in the execution and
    // published as the event's payload.
    EXPECT_EQ(observer.Calls(), std::vector<std::string>{"e1 " + c.want_events.back() + " " + error});
    const auto published = sink_.Events().back();
    EXPECT_EQ(published.resource_type, "robot_execution");
    EXPECT_EQ(published.project_id, "proj-1");
    EXPECT_EQ(published.payload["execution"]["status"], c.want_status);
    EXPECT_EQ(core::Marshal(published.payload["event"]["payload"]), error);
    // The error object has no "sequence", so the event falls back to 0.
    EXPECT_EQ(published.payload["event"]["sequence"], 0);
  }
}

TEST_F(Commands, AwaitedCommandsHandTheAcknowledgementToTheirSender) {
  auto reg = Register("p1", "r1");
  // Plays the pilot on another thread. Receive blocks until the command is queued, so the thread
  // may start before the send. The acknowledgement itself succeeds even when ok is false, because
  // a refusal of an awaited command goes to its sender.
  auto ack_next = [&](bool ok, const std::string& error, const core::Json& result) {
    auto sent = reg.commands->Receive(core::Context::Background());
    ASSERT_TRUE(sent);
    EXPECT_TRUE(svc_.HandleCommandAckResult("p1", sent->command_id, ok, error, result));
  };
  {
    // The jthread joins at the end of its block, so each exchange is over before the next one uses
    // the same queue.
    std::jthread acker([&] { ack_next(true, "", core::Json{{"valid", true}}); });
    auto answer = svc_.SendCommandAndWait(core::Context::Background(), "p1", "skill.validate_input", nullptr);
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(core::Marshal(*answer), R"({"valid":true})");
  }
  {
    std::jthread acker([&] { ack_next(false, "bad input", nullptr); });
    auto answer = svc_.SendCommandAndWait(core::Context::Background(), "p1", "skill.validate_input", nullptr);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().Message(), "bad input");
  }
  {
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    std::string id;
    // Receiving first ensures that the command is already queued when the context is cancelled, so
    // the wait is what ends and not the send.
    std::jthread canceller([&, cancel = cancel] {
      auto sent = reg.commands->Receive(core::Context::Background());
      id = sent->command_id;
      cancel();
    });
    auto answer = svc_.SendCommandAndWait(ctx, "p1", "skill.validate_input", nullptr);
    ASSERT_FALSE(answer);
    // The thread writes id, so it is joined before id is read. The late acknowledgement then finds
    // nothing, since the sender removed its entry on giving up.
    canceller.join();
    EXPECT_FALSE(svc_.HandleCommandAckResult("p1", id, true, "", nullptr));
  }
  {
    // Disconnects only after the command has been received, so the offline error comes from the
    // wait and not from a refused send.
    std::jthread closer([&] {
      (void)reg.commands->Receive(core::Context::Background());
      reg.disconnect();
    });
    auto answer = svc_.SendCommandAndWait(core::Context::Background(), "p1", "skill.validate_input", nullptr);
    EXPECT_TRUE(core::Is(answer.error(), ErrPilotOffline));
  }
  // Accepted, refused, cancelled and disconnected waits all leave no entry behind.
  EXPECT_EQ(svc_.PendingCommands(), 0u);
}

TEST_F(Commands, PilotEventsOfTheHeartbeatKindUpdateTheSession) {
  auto reg = Register("p1", "r1");
  EXPECT_TRUE(svc_.HandlePilotEvent("p1", "heartbeat", 0, core::Json{{"robot_status", "busy"}}));
  EXPECT_EQ(store::RobotPilots(*ts_).GetRobotPilot("p1")->robot_status, "busy");
  // A revision that is not a number cannot be read into a pilot record, so the event fails before
  // it reaches the session.
  EXPECT_FALSE(svc_.HandlePilotEvent("p1", "heartbeat", 0, core::Json{{"revision", "x"}}));
  EXPECT_TRUE(core::Is(svc_.HandlePilotEvent("p9", "heartbeat", 0, core::Json::object()).error(), ErrPilotOffline));
  // "skill.log" has no branch of its own and falls through to the execution events, which demand
  // an execution id.
  EXPECT_EQ(svc_.HandlePilotEvent("p1", "skill.log", 0, core::Json::object()).error().Message(),
            "Pilot 事件 skill.log 缺少 execution_id");
  // An execution the server does not hold is no part of the answer.
  EXPECT_EQ(core::Marshal(*svc_.Reconcile("p1", core::Json::array({{{"execution_id", "e1"}, {"status", "running"}}}))),
            "[]");
}

}  // namespace
}  // namespace talveron::robot
