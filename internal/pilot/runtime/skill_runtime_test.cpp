/*
 * Drives the skill runtime from start to end against a worker that plays a JSON script, and checks
 * what it returns, stores, reports and holds. A test calls Script before Start or Recover, so that
 * the worker has its answers when it comes up. The run goes on after Start returns, so tests wait
 * on sink_ for an event before they read the stored record or count runs. The recurring question
 * is whether the robot stays held: an interrupted execution keeps it, a completed or failed one
 * gives it back.
 */
#include "internal/pilot/runtime/skill_runtime.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pilot/records/status.h"
#include "internal/pilot/runtime/runtime_testing.h"
#include "pkg/core/json.h"

namespace talveron::pilot::runtime {
namespace {

using core::Json;
using namespace std::chrono_literals;

// A skill whose run never ends by itself.
constexpr const char* kRunForever = R"({"calls": {"skill.run": {"no_answer": true}}})";
// The same, telling first that its run began.
constexpr const char* kRunForeverTold = R"({"calls": {"skill.run": {"steps": [
  {"request": {"method": "event.report", "params": {"event": "run.began"}}}], "no_answer": true}}})";

// Follows one execution from start to its stored result, then starts the same id again. The first
// Start returns "running"; the result is seen only through the terminal event, which the test
// awaits before it looks at the store.
TEST_F(RuntimeTest, StartRunsTheSkillToItsResult) {
  Script(R"({"calls": {"skill.run": {"result": {"status": "completed", "result": {"picked": true}}}}})");
  auto started = runtime_->Start(core::Context::Background(), Request("ex1"));
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(started->status, "running");
  EXPECT_EQ(started->skill_version, "1.0.0");

  auto skill_started = sink_.Await("skill.started", 1, "ex1");
  EXPECT_EQ(skill_started[0].fields, (Json{{"status", "running"}}));
  auto terminal = sink_.Await("execution.terminal", 1, "ex1");
  EXPECT_EQ(terminal[0].fields, (Json{{"status", "completed"}, {"result", {{"picked", true}}}, {"error", nullptr}}));
  EXPECT_EQ(Stored("ex1").status, "completed");
  EXPECT_EQ(Stored("ex1").result, (Json{{"picked", true}}));
  // The robot is free once the end is told.
  EXPECT_FALSE(runtime_->RobotInUse("r1"));
  // The skill version is held as long as the execution is, and is let go along with the robot.
  EXPECT_FALSE(runtime_->SkillInUse("pick", "1.0.0"));

  // skill.run carried the record.
  auto runs = SkillRuns();
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0]["params"]["execution_id"], "ex1");
  EXPECT_EQ(runs[0]["params"]["robot_ref"], "r1");
  EXPECT_EQ(runs[0]["params"]["input"], (Json{{"target", "cup"}}));
  EXPECT_EQ(runs[0]["params"]["log_fields"]["skill_execution_id"], "ex1");
  EXPECT_EQ(runs[0]["params"]["log_fields"]["project_id"], "p1");

  // A repeated start returns the stored record and starts no worker.
  const size_t workers = WorkerStarts();
  // The id alone decides that this is a repeat: the stored end comes back as a success, here
  // "completed", and the worker count taken just before must not move.
  auto again = runtime_->Start(core::Context::Background(), Request("ex1"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->status, "completed");
  EXPECT_EQ(WorkerStarts(), workers);

  // Another robot, or an unresolved version, is another execution.
  auto other = runtime_->Start(core::Context::Background(), Request("ex1", "r2"));
  ASSERT_FALSE(other);
  // The message names the binding already stored (r1, pick, 1.0.0), not the r2 that was asked for.
  EXPECT_EQ(other.error().Message(), "execution ex1 已绑定到 r1/pick@1.0.0");
  auto unversioned = Request("ex1");
  unversioned.version = "";
  EXPECT_FALSE(runtime_->Start(core::Context::Background(), unversioned));
}

// First holds r1 with a run that does not end and has a second start refused, then checks how the
// status in the worker's result maps to the stored one. Each case gets its own robot, since r1
// stays taken and an interrupted case keeps its robot too.
TEST_F(RuntimeTest, OneExecutionPerRobotAndUnknownResultStatus) {
  Script(kRunForever);
  ASSERT_TRUE(runtime_->Start(core::Context::Background(), Request("ex1")));
  EXPECT_TRUE(runtime_->RobotInUse("r1"));
  EXPECT_TRUE(runtime_->SkillInUse("pick", "1.0.0"));

  auto busy = runtime_->Start(core::Context::Background(), Request("ex2"));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(ErrRobotBusy));
  EXPECT_EQ(busy.error().Message(), "robot already has a foreground physical action");
  // The refusal comes before anything is saved, so the refused id leaves no record behind.
  EXPECT_FALSE(store_.inner.GetSkillExecution("ex2"));

  struct Case {
    const char* result;
    const char* status;
    Json error;
  };
  // A status the runtime does not accept ends as "interrupted" with a code of its own. One that is
  // not a string is shown as empty text: 3 gives unexpected status "", while "paused" is quoted as
  // sent. A "failed" result passes the worker's own error through unchanged.
  const std::vector<Case> cases = {
      {R"({"status": "paused"})", "interrupted",
       Json{{"code", "WORKER_TERMINAL_INVALID"}, {"message", "unexpected status \"paused\""}}},
      {R"({"status": 3})", "interrupted",
       Json{{"code", "WORKER_TERMINAL_INVALID"}, {"message", "unexpected status \"\""}}},
      {R"({"status": "failed", "error": {"code": "GRIP_LOST", "message": "lost"}})", "failed",
       Json{{"code", "GRIP_LOST"}, {"message", "lost"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    const std::string robot = "rx" + std::to_string(++n);
    bindings::RobotProfile profile{robot, {}};
    // The skill needs both bindings: a robot with only move_arm is refused at start, as the next
    // test shows. The map key repeats the action type and schema version held in the value.
    profile.bindings["move_arm@1"] = {{"move_arm", 1}, "arm", "Pick", "inst-1", true};
    profile.bindings["stop_arm@2"] = {{"stop_arm", 2}, "arm", "Halt", "inst-1", false};
    bindings_.Upsert(profile);
    Script(std::string(R"({"calls": {"skill.run": {"result": )") + c.result + "}}}");
    const std::string id = "ex-" + robot;
    ASSERT_TRUE(runtime_->Start(core::Context::Background(), Request(id, robot)));
    auto terminal = sink_.Await("execution.terminal", 1, id);
    EXPECT_EQ(terminal[0].fields["status"], c.status);
    EXPECT_EQ(terminal[0].fields["error"], c.error);
    EXPECT_EQ(Stored(id).status, c.status);
    // Only an interrupted execution keeps its robot.
    EXPECT_EQ(runtime_->RobotInUse(robot), std::string(c.status) == "interrupted");
  }
}

// Start can fail on either side of the first save. A missing binding is found before it and leaves
// no record; a worker that does not come up is found after it, so the record is ended as "failed".
// Both ways the robot is free again.
TEST_F(RuntimeTest, StartFailuresStoreNothingOrAFailedRecord) {
  // A stop action without a binding on the robot.
  bindings::RobotProfile partial{"r3", {}};
  partial.bindings["move_arm@1"] = {{"move_arm", 1}, "arm", "Pick", "inst-1", true};
  bindings_.Upsert(partial);
  auto unbound = runtime_->Start(core::Context::Background(), Request("ex1", "r3"));
  ASSERT_FALSE(unbound);
  EXPECT_FALSE(store_.inner.GetSkillExecution("ex1"));
  EXPECT_FALSE(runtime_->RobotInUse("r3"));

  // A worker that cannot start.
  Script(R"({"exit_before_ready": 4})");
  auto failed = runtime_->Start(core::Context::Background(), Request("ex2"));
  ASSERT_FALSE(failed);
  // The error carries the failed record, so a caller can read its status without going back to the
  // store.
  const auto* record = failed.error().As<records::SkillExecution>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->status, "failed");
  EXPECT_EQ(Stored("ex2").status, "failed");
  EXPECT_EQ(Stored("ex2").error["code"], "WORKER_START_FAILED");
  EXPECT_EQ(Stored("ex2").error["message"], failed.error().Message());
  EXPECT_FALSE(runtime_->RobotInUse("r1"));
  EXPECT_TRUE(sink_.Events("skill.started").empty());
}

// Start must not overwrite an end that was stored while its worker was coming up. The hook plays
// the part of that stop at a fixed point, so the test needs no second thread and no timing.
TEST_F(RuntimeTest, StopDuringWorkerStartWins) {
  Script(kRunForever);
  // The stop finds no worker and ends the record while the worker starts
  // (the second read: the first looks for a repeated start).
  store_.OnRead("ex1", 2, [&] {
    // Goes to the inner store directly, past store_, on which the hook is set.
    auto record = store_.inner.GetSkillExecution("ex1");
    ASSERT_TRUE(record);
    record->status = "interrupted";
    record->error = Json{{"code", "WORKER_NOT_FOUND"}, {"message", "无法确认 Worker 和当前物理动作状态"}};
    ASSERT_TRUE(store_.inner.SaveSkillExecution(*record));
  });
  auto started = runtime_->Start(core::Context::Background(), Request("ex1"));
  ASSERT_TRUE(started) << started.error().Message();
  // Start still succeeds but hands back the stored end: the skill is not run, no start is
  // reported, and the robot stays held because the record is interrupted.
  EXPECT_EQ(started->status, "interrupted");
  EXPECT_EQ(started->error["code"], "WORKER_NOT_FOUND");
  EXPECT_TRUE(SkillRuns().empty());
  EXPECT_TRUE(sink_.Events("skill.started").empty());
  EXPECT_TRUE(runtime_->RobotInUse("r1"));
}

// The script makes a worker exit on each skill.run. The first exit brings one restart, the second
// ends the execution. As no action was started, the robot cannot have moved for it, so the end is
// "failed" and the robot is freed.
TEST_F(RuntimeTest, WorkerDyingTwiceBeforeAPhysicalActionFails) {
  Script(R"({"calls": {"skill.run": {"exit": 3}}})");
  ASSERT_TRUE(runtime_->Start(core::Context::Background(), Request("ex1")));
  auto restarted = sink_.Await("worker.restarted", 1, "ex1");
  EXPECT_EQ(restarted[0].fields["reason"], "worker_exit");
  EXPECT_TRUE(restarted[0].fields["error"].is_string());
  EXPECT_EQ(restarted[0].execution.status, "");
  auto terminal = sink_.Await("execution.terminal", 1, "ex1");
  EXPECT_EQ(terminal[0].fields["status"], "failed");
  EXPECT_EQ(Stored("ex1").error["code"], "WORKER_EXITED");
  EXPECT_FALSE(runtime_->RobotInUse("r1"));
  // One start plus one restart; a third worker would mean the restart limit is gone.
  EXPECT_EQ(WorkerStarts(), 2U);
  EXPECT_EQ(sink_.Events("worker.restarted").size(), 1U);
}

// The same two exits, but each worker starts an action first. What the robot does is then unknown,
// so the end is "interrupted" and the robot stays held.
TEST_F(RuntimeTest, WorkerDyingTwiceAfterAPhysicalActionInterrupts) {
  Script(R"({"calls": {"skill.run": {"steps": [
    {"request": {"method": "action.start", "params": {"key": "k1",
      "action": {"type": "move_arm", "schema_version": 1, "parameters": {"x": 1}}}}}],
    "exit": 3}}})");
  ASSERT_TRUE(runtime_->Start(core::Context::Background(), Request("ex1")));
  auto terminal = sink_.Await("execution.terminal", 1, "ex1");
  EXPECT_EQ(terminal[0].fields["status"], "interrupted");
  EXPECT_EQ(Stored("ex1").error["code"], "WORKER_EXITED");
  EXPECT_TRUE(runtime_->RobotInUse("r1"));
  // Both workers started the same action under the key.
  auto started = sink_.Events("action.started", "ex1");
  ASSERT_EQ(started.size(), 2U);
  // The key ties the repeated request to the first action, so a restarted worker gets the same
  // action id and not a second action.
  EXPECT_EQ(started[0].fields["action_id"], started[1].fields["action_id"]);
  EXPECT_EQ(started[0].fields["physical_started"], true);
}

// Ending the runtime must not look like a worker failure: no restart, no terminal event, and the
// record stays "running", a status from which Recover can take it up again.
TEST_F(RuntimeTest, ShutdownLeavesRunningExecutionsRecoverable) {
  Script(kRunForeverTold);
  ASSERT_TRUE(runtime_->Start(core::Context::Background(), Request("ex1")));
  // Without this wait the runtime could be gone before the skill had begun, and the test would not
  // cover a run under way.
  sink_.Await("run.began", 1, "ex1");
  runtime_.reset();  // ends the workers and joins the worker tasks
  EXPECT_EQ(Stored("ex1").status, "running");
  EXPECT_TRUE(sink_.Events("worker.restarted").empty());
  EXPECT_TRUE(sink_.Events("execution.terminal").empty());
}

// Two unfinished records claim the same robot. The first gets it and goes on; the second is
// interrupted, though its own stored status was just as valid.
TEST_F(RuntimeTest, RecoverResumesTheFirstAndInterruptsAConflict) {
  Script(kRunForeverTold);
  for (const char* id : {"ex-a", "ex-b"}) {
    records::SkillExecution record;
    record.id = id;
    record.robot_id = "r1";
    record.skill_name = "pick";
    record.skill_version = "1.0.0";
    record.status = std::string(id) == "ex-a" ? "waiting_agent" : "running";
    record.checkpoint = Json{{"stage", "reach"}};
    record.feedback_cursors = {{"k1", 4}};
    record.created_at = record.updated_at = clock_.Now();
    ASSERT_TRUE(store_.inner.SaveSkillExecution(record));
  }
  ASSERT_TRUE(runtime_->Recover(core::Context::Background()));
  auto terminal = sink_.Await("execution.terminal", 1, "ex-b");
  EXPECT_EQ(terminal[0].fields["error"],
            (Json{{"code", "ROBOT_LOCK_CONFLICT"}, {"message", "Robot 已被另一 Execution 占用"}}));
  EXPECT_EQ(Stored("ex-b").status, "interrupted");
  // Resuming moves "waiting_agent" back to "running", and is not reported as a new start.
  EXPECT_EQ(Stored("ex-a").status, "running");
  EXPECT_TRUE(runtime_->RobotInUse("r1"));
  EXPECT_TRUE(sink_.Events("skill.started").empty());

  // The resumed worker got the stored checkpoint and cursors.
  sink_.Await("run.began", 1, "ex-a");
  // Read only after run.began, since the run request is sent after Recover has returned. A single
  // run shows that ex-b did not reach a worker.
  auto runs = SkillRuns();
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0]["params"]["execution_id"], "ex-a");
  EXPECT_EQ(runs[0]["params"]["checkpoint"], (Json{{"stage", "reach"}}));
  EXPECT_EQ(runs[0]["params"]["feedback_cursors"], (Json{{"k1", 4}}));
}

}  // namespace
}  // namespace talveron::pilot::runtime
