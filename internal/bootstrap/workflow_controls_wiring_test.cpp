// Pausing and resuming a workflow through the wired server's workflow
// action route, and what a start-up makes of the workflows an earlier
// server left: after an orderly stop, or killed in the middle of its work
// (the database as it was at that moment, with no shutdown after it).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/bootstrap/robot_task_testing.h"
#include "internal/bootstrap/task_road_testing.h"
#include "internal/store/events.h"
#include "internal/store/workflows.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap::runtime_wiring_test {
namespace {

// One robot task: without a pilot for it, it waits pending.
const std::string kWaitingRobotPlan =
    core::Marshal(core::Json{{"goal", "巡检仓库"},
                             {"summary", "一台机器人巡检"},
                             {"tasks", {{{"id", "t1"}, {"required_role", "robot"}, {"goal", "巡检货架"}}}}});

// Holds the first model call that carries the marker until released: the
// agent step of that marker is then under way.
class StepHold {
 public:
  explicit StepHold(std::string marker) : marker_(std::move(marker)) {}

  // The lock is given up while the call waits, so AwaitHeld and Release can still get in. There is
  // no time limit on the wait: a test that holds a call must release it, or the thread that made
  // the call stays blocked.
  void Pass(const std::vector<kernel::Message>& messages) {
    std::unique_lock lock(mu_);
    // held_ stays true for good, so one call is held at most. A later call with the same marker
    // goes straight through, even while the first is still waiting.
    if (held_ || !Carries(messages)) return;
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }
  // False means that no marked call came within kWait. Since held_ is not cleared, the answer
  // stays true after Release.
  bool AwaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, Clock::now() + kWait, [this] { return held_; });
  }
  // May be called twice, or before a marked call has come: that call then finds released_ set and
  // goes on without waiting.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  bool Carries(const std::vector<kernel::Message>& messages) const {
    for (const auto& m : messages) {
      if (m.content.find(marker_) != std::string::npos) return true;
    }
    return false;
  }

  const std::string marker_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Both are guarded by mu_ and go from false to true once, so a hold serves a single step;
  // another step to be held needs another StepHold.
  bool held_ = false, released_ = false;
};

// Wraps a model and passes each call on unchanged, after the hold has let it through. A held call
// has therefore not yet reached the inner model, and no reply has been asked of it.
class HeldModel final : public kernel::ChatModel {
 public:
  HeldModel(std::shared_ptr<StepHold> hold, std::shared_ptr<kernel::ChatModel> inner)
      : hold_(std::move(hold)), inner_(std::move(inner)) {}
  core::Result<kernel::Message> Generate(const core::Context& ctx, const std::vector<kernel::Message>& messages,
                                         const kernel::CallOptions& options) override {
    hold_->Pass(messages);
    return inner_->Generate(ctx, messages, options);
  }
  core::Result<kernel::StreamReader<kernel::Message>> Stream(const core::Context& ctx,
                                                             const std::vector<kernel::Message>& messages,
                                                             const kernel::CallOptions& options) override {
    hold_->Pass(messages);
    return inner_->Stream(ctx, messages, options);
  }
  std::string GetType() const override { return inner_->GetType(); }
  bool IsCallbacksEnabled() const override { return inner_->IsCallbacksEnabled(); }

 private:
  std::shared_ptr<StepHold> hold_;
  std::shared_ptr<kernel::ChatModel> inner_;
};

class WorkflowControlsWiringTest : public RobotTaskTest {
 protected:
  // hold_ is read here, when the builder is made, so a test must set it before StartWith. The
  // builder keeps its own reference to the hold, and without one the recorded models are used as
  // they are.
  agent::runtime::ModelBuilder BuildModels() override {
    auto recorded = models_.Builder();
    if (!hold_) return recorded;
    return [recorded, hold = hold_](const core::Context& ctx, const llm::Provider& endpoint,
                                    const std::string& key) -> core::Result<std::shared_ptr<kernel::ChatModel>> {
      auto inner = recorded(ctx, endpoint, key);
      if (!inner) return inner;
      return std::shared_ptr<kernel::ChatModel>(std::make_shared<HeldModel>(hold, *inner));
    };
  }

  // What the database holds at this moment, as a process killed now would
  // leave it: a consistent copy taken beside the server's connection.
  void TakeCrashImage() {
    // VACUUM INTO writes the committed content, including what is still in the write-ahead log,
    // into one new file. SQLite refuses a target that already has content, so a test can take one
    // image in its folder.
    const fs::path db = dir_ / "talveron.db";
    crash_image_ = dir_ / "crash-image.db";
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // The server may hold a lock at this moment; wait up to 5000 ms for it instead of failing at
    // once as busy.
    sqlite3_busy_timeout(h, 5000);
    char* error = nullptr;
    const std::string sql = "VACUUM INTO '" + crash_image_.string() + "'";
    const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &error);
    // The text belongs to SQLite and is copied before it is freed. The result is asserted last, so
    // that the connection is closed on a failed copy too.
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(h);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  // The server dies without its shutdown (as by kill -9) at the moment of
  // the crash image and starts again over what that left on disk.
  void RestartFromCrashImage() {
    // A held model call waits without a limit, so it is let go before the server running it is
    // stopped. Whatever the freed step still writes goes to the old database, which the image
    // replaces below.
    if (hold_) hold_->Release();
    client_.Close();
    sim_.Close();
    events_.reset();
    StopServer();
    // The old application must be gone before its database file is replaced under it.
    app_.reset();
    const fs::path db = dir_ / "talveron.db";
    std::error_code ec;
    // A write-ahead log left by the old database does not belong to the image and must not be
    // applied to it. The files may already be gone, which is no error here.
    fs::remove(dir_ / "talveron.db-wal", ec);
    fs::remove(dir_ / "talveron.db-shm", ec);
    ASSERT_TRUE(fs::copy_file(crash_image_, db, fs::copy_options::overwrite_existing, ec)) << ec.message();
    StartAgain();
  }

  // Uses the recorded models directly, not BuildModels, so no step is held after a restart even
  // when hold_ is set. events_ is a new log subscribed after Start: it has nothing from before the
  // restart, and what the start-up itself did is read from the store.
  void StartAgain() {
    RuntimeOptions options;
    options.build_model = models_.Builder();
    Start(DefaultTeam, std::move(options));
    events_.emplace(app_->EventBus().Subscribe(event::kTopicAgentEvents));
  }

  // The project's stored events of the type about the workflow.
  int StoredEvents(const std::string& type, const std::string& workflow_id) {
    // A failed read fails the test and counts as 0 events, since the loop then runs over an empty
    // list.
    auto stored = store::Events(app_->Store()).ListProjectEventsAfter(project_, 0, 0);
    EXPECT_TRUE(stored) << stored.error().Message();
    int n = 0;
    for (const auto& e : stored ? *stored : std::vector<store::Event>{}) {
      if (e.type == type && e.resource_id == workflow_id) ++n;
    }
    return n;
  }

  // Where the workflow, its tasks and subtasks stand: "status/reason".
  static std::string StateOf(const std::string& status, const std::string& reason) { return status + "/" + reason; }

  // The revision is the one the caller believes to be current; the server answers 409 when it is
  // not. The response is returned unjudged, as many tests here expect a refusal.
  server::http::ClientResponse Act(const std::string& workflow_id, const std::string& action, int64_t revision) {
    return Http("POST", "/api/v1/projects/" + project_ + "/workflows/" + workflow_id + "/" + action,
                core::Marshal(core::Json{{"revision", revision}}));
  }
  static core::Json Body(const server::http::ClientResponse& res) {
    return core::Parse(res.body).value_or(core::Json());
  }
  // Stops the server and starts it again on the same folder and team.
  void Restart() {
    // The database stays as the orderly stop left it. Neither hold_ nor sim_ is dealt with here,
    // so a test with a held step or a connected pilot has to see to them first.
    client_.Close();
    events_.reset();
    StopServer();
    StartAgain();
  }

  // Null unless a test sets it, which it must do before StartWith.
  std::shared_ptr<StepHold> hold_;
  // Set by TakeCrashImage, which must run before RestartFromCrashImage.
  fs::path crash_image_;
};

TEST_F(WorkflowControlsWiringTest, AUserPauseOutlivesARestartUntilTheUserResumes) {
  StartWith({}, kWaitingRobotPlan);
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());
  ASSERT_TRUE(events_->AwaitType("task.waiting"));
  // Read once the task has settled into waiting, because the pause below must name the current
  // revision.
  const int64_t revision = View(workflow_id).workflow.revision;

  // A revision ahead of the stored one is refused just like an old one. With the workflow at 3,
  // for example, a pause at 4 gets 409, and the pause at 3 that follows still succeeds, so the
  // refusal changed nothing.
  auto stale = Act(workflow_id, "pause", revision + 1);
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(Body(stale)["error"]["code"], "REVISION_CONFLICT");
  auto paused = Act(workflow_id, "pause", revision);
  ASSERT_EQ(paused.status, 200) << paused.body;
  const core::Json view = Body(paused)["workflow_view"]["workflow"];
  EXPECT_EQ(view["status"], "paused");
  EXPECT_EQ(view["reason"], "user_paused");
  ASSERT_TRUE(events_->AwaitType("workflow.paused"));

  Restart();
  // An orderly restart keeps the user's own reason; it is not replaced by server_restarted, which
  // marks work that was cut off.
  const store::WorkflowView restarted = View(workflow_id);
  EXPECT_EQ(restarted.workflow.status + "/" + restarted.workflow.reason, "paused/user_paused");
  ASSERT_EQ(restarted.tasks.size(), 1u);
  EXPECT_EQ(restarted.tasks[0].status, "pending");
  // A failed decision can only be retried when one paused the workflow.
  auto retry = Act(workflow_id, "retry-decision", restarted.workflow.revision);
  // The request named the current revision, so the refusal is about the state. The resume below
  // succeeds at the same revision, which shows that the refused retry left the workflow untouched.
  EXPECT_EQ(retry.status, 422) << retry.body;
  EXPECT_EQ(Body(retry)["error"]["code"], "INVALID_STATE");

  auto resumed = Act(workflow_id, "resume", restarted.workflow.revision);
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(Body(resumed)["workflow_view"]["workflow"]["status"], "running");
  // The reason is left out of the answer once the workflow runs, not sent as an empty string.
  EXPECT_FALSE(Body(resumed)["workflow_view"]["workflow"].contains("reason"));
  ASSERT_TRUE(events_->AwaitType("workflow.resumed"));

  // A running workflow whose task only waits for a robot lost nothing.
  Restart();
  EXPECT_EQ(View(workflow_id).workflow.status, "running");
}

// The agent steps of a developer task: s1 then s2, each told by its marker.
std::vector<core::Json> TwoStepRoutes(const std::string& summary) {
  // The marker texts must agree in three places: the planning answer hands them to s1 and s2, the
  // step routes are matched by them, and a test's StepHold looks for the first one.
  return {Route(kSummaryPrompt, {Text(summary)}),
          Route("第一步标记", {Text(Outcome("初稿完成", {{"files", {"draft.md"}}}))}),
          Route("第二步标记", {Text(Outcome("报告已定稿", {{"files", {"report.md"}}}))}),
          Route(kPlanningPrompt, {Text(StepsAnswer({{"s1", "第一步标记"}, {"s2", "第二步标记"}}))})};
}

// The subtasks of the task in a view's JSON form.
std::vector<core::Json> SubtasksOf(const core::Json& view, const std::string& task_id) {
  // Subtasks of all tasks stand in one list in the view; the order is kept, so the first one
  // returned is the task's first step.
  std::vector<core::Json> out;
  for (const auto& subtask : view["subtasks"]) {
    if (subtask.value("task_id", "") == task_id) out.push_back(subtask);
  }
  return out;
}

TEST_F(WorkflowControlsWiringTest, APauseLetsTheRunningTaskFinishAndStartsNoOtherTaskUntilResumed) {
  // Set before StartWith, which builds the models around it. Both tasks are planned with the same
  // marker, but the hold catches one call, so t2 is not held later.
  hold_ = std::make_shared<StepHold>("第一步标记");
  const std::string plan =
      core::Marshal(core::Json{{"goal", "整理仓库"},
                               {"summary", "写报告再审阅"},
                               {"tasks",
                                {{{"id", "t1"}, {"required_role", "developer"}, {"goal", "写报告"}},
                                 {{"id", "t2"}, {"required_role", "developer"}, {"goal", "审阅报告"}}}},
                               {"dependencies", {{{"task_id", "t2"}, {"depends_on_task_id", "t1"}}}}});
  StartWith(TwoStepRoutes("报告写完并已审阅"), plan);
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());
  // The first step of t1 is with the model.
  ASSERT_TRUE(hold_->AwaitHeld());

  // While the model call is held the step cannot end, so t1 does not move the workflow on between
  // reading the revision and pausing.
  auto paused = Act(workflow_id, "pause", View(workflow_id).workflow.revision);
  ASSERT_EQ(paused.status, 200) << paused.body;
  const core::Json paused_workflow = Body(paused)["workflow_view"]["workflow"];
  EXPECT_EQ(StateOf(paused_workflow.value("status", ""), paused_workflow.value("reason", "")), "paused/user_paused");
  // The pause is in place and published before the step is let go, so everything after the release
  // happens in a paused workflow.
  ASSERT_TRUE(events_->AwaitType("workflow.paused"));

  // The step's run finishes and the task goes on with its second step.
  hold_->Release();
  auto completed = events_->AwaitType("task.completed");
  ASSERT_TRUE(completed) << "t1 did not complete";
  // The view carried by the event shows the workflow as it stood when t1 completed, where a later
  // read could show a newer state.
  const core::Json at_completion = ViewOf(*completed);
  const std::string t1 = at_completion["tasks"].at(0).value("id", "");
  const auto steps = SubtasksOf(at_completion, t1);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]["status"], "completed");
  EXPECT_EQ(steps[1]["status"], "completed");
  EXPECT_EQ(at_completion["tasks"].at(0)["status"], "completed");
  EXPECT_EQ(at_completion["workflow"]["status"], "paused");

  // No new task starts while paused.
  const store::WorkflowView waiting = View(workflow_id);
  EXPECT_EQ(StateOf(waiting.workflow.status, waiting.workflow.reason), "paused/user_paused");
  ASSERT_EQ(waiting.tasks.size(), 2u);
  // t2 depends on t1 alone, and t1 is completed, so the pause is all that keeps it pending.
  EXPECT_EQ(waiting.tasks[1].status, "pending");
  // The start of t1 is in the log as well, so the event type alone proves nothing. Each
  // task.started is judged by the status of t2, at index 1, in its view; -1 means that none shows
  // t2 beyond pending.
  EXPECT_EQ(events_->IndexWhere([](const event::Envelope& e) {
    return e.type == "task.started" && ViewOf(e)["tasks"].at(1).value("status", "") != "pending";
  }),
            -1);

  // One below the current revision, the case of a user acting on an outdated view. The refusal
  // must not move the revision, or the resume that follows would fail too.
  auto stale = Act(workflow_id, "resume", waiting.workflow.revision - 1);
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(Body(stale)["error"]["code"], "REVISION_CONFLICT");
  EXPECT_EQ(View(workflow_id).workflow.revision, waiting.workflow.revision);

  auto resumed = Act(workflow_id, "resume", waiting.workflow.revision);
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(Body(resumed)["workflow_view"]["workflow"]["status"], "running");
  ASSERT_TRUE(events_->AwaitType("workflow.resumed"));
  // The waiting task starts and the workflow ends.
  auto ended = events_->AwaitType("workflow.completed");
  ASSERT_TRUE(ended) << "the workflow did not complete";
  EXPECT_EQ(ViewOf(*ended)["tasks"].at(1)["status"], "completed");
}

// Pauses the user cannot lift, set by the store on a running workflow.
TEST_F(WorkflowControlsWiringTest, OnlyUserAndRestartPausesCanBeResumed) {
  StartWith({}, kWaitingRobotPlan);
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());
  ASSERT_TRUE(events_->AwaitType("task.waiting"));
  // Writes to the running server's store directly, past the action route, so each reason can be
  // set without bringing about the failure behind it.
  store::Workflows workflows(app_->Store());
  for (const char* reason :
       {"map_generation_changed", "execution_state_unknown", "robot_agent_decision_failed", "resume_failed"}) {
    SCOPED_TRACE(reason);
    // Read anew in each round, since the transitions of the round before have changed the
    // revision.
    auto current = workflows.GetWorkflow(workflow_id);
    ASSERT_TRUE(current) << current.error().Message();
    auto paused = workflows.TransitionWorkflowWithReason(workflow_id, current->revision, "paused", reason,
                                                         core::SystemClock().Now());
    ASSERT_TRUE(paused) << paused.error().Message();

    // Sent at the current revision, so that a 422 can come from the pause reason and not from a
    // revision conflict.
    auto refused = Act(workflow_id, "resume", paused->revision);
    EXPECT_EQ(refused.status, 422) << refused.body;
    EXPECT_EQ(Body(refused)["error"]["code"], "INVALID_STATE");
    const store::Workflow after = View(workflow_id).workflow;
    EXPECT_EQ(StateOf(after.status, after.reason), StateOf("paused", reason));
    EXPECT_EQ(after.revision, paused->revision);

    // Back to running, so that the next reason can be set. It also relies on the refused resume
    // having left the revision alone.
    ASSERT_TRUE(workflows.TransitionWorkflow(workflow_id, paused->revision, "running", core::SystemClock().Now()));
  }
}

TEST_F(WorkflowControlsWiringTest, AnAgentStepCutByAKillIsPausedAndResumedWithANewRun) {
  hold_ = std::make_shared<StepHold>("第一步标记");
  StartWith(TwoStepRoutes("报告已写完"), DeveloperPlan("写报告"));
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());
  // Runs of other kinds may start as well, so the run is picked by its kind. Its identifier is
  // kept to tell it from the run made after the resume.
  auto old_run =
      events_->AwaitRun("run.started", [](const core::Json& run) { return run.value("kind", "") == "task_execution"; });
  ASSERT_TRUE(old_run);
  const std::string old_run_id = EventLog::Payload(*old_run)["run"].value("id", "");
  ASSERT_TRUE(hold_->AwaitHeld());
  // Taken while the call is still held, so the image has the run as started and not ended. A
  // release before this line could let the step complete in the image.
  TakeCrashImage();

  RestartFromCrashImage();
  // The cut run is not taken up again: the start-up closes it as failed, and the work goes on in
  // another run after the resume.
  EXPECT_EQ(RunOf(old_run_id)->status, "failed");
  const store::WorkflowView recovered = View(workflow_id);
  EXPECT_EQ(StateOf(recovered.workflow.status, recovered.workflow.reason), "paused/server_restarted");
  ASSERT_EQ(recovered.tasks.size(), 1u);
  EXPECT_EQ(StateOf(recovered.tasks[0].status, recovered.tasks[0].waiting_reason), "paused/server_restarted");
  ASSERT_EQ(recovered.subtasks.size(), 2u);
  EXPECT_EQ(StateOf(recovered.subtasks[0].status, recovered.subtasks[0].waiting_reason), "paused/server_restarted");
  // s2 had not begun and so lost nothing: it stays pending with an empty reason, which StateOf
  // writes as "pending/".
  EXPECT_EQ(StateOf(recovered.subtasks[1].status, recovered.subtasks[1].waiting_reason), "pending/");

  // Connected before the resume, so that the resume reaches it as a live event; the restart closed
  // client_.
  Client watcher;
  Open(watcher, session_);
  auto resumed = Act(workflow_id, "resume", recovered.workflow.revision);
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  const core::Json view = Body(resumed)["workflow_view"];
  EXPECT_EQ(view["workflow"]["status"], "running");
  EXPECT_EQ(view["tasks"].at(0)["status"], "running");
  // Whether s1 is already running when the answer is built depends on timing, so the test asks
  // just that it is no longer paused and has no reason left.
  EXPECT_NE(view["subtasks"].at(0)["status"], "paused");
  EXPECT_FALSE(view["subtasks"].at(0).contains("reason"));

  // The log was begun after the restart, so the old run's start cannot be found here. The run is
  // new, but it belongs to the same task.
  auto new_run =
      events_->AwaitRun("run.started", [](const core::Json& run) { return run.value("kind", "") == "task_execution"; });
  ASSERT_TRUE(new_run);
  const core::Json run = EventLog::Payload(*new_run)["run"];
  EXPECT_NE(run.value("id", ""), old_run_id);
  EXPECT_EQ(run["task_id"], recovered.tasks[0].id);
  auto ended = events_->AwaitType("workflow.completed");
  ASSERT_TRUE(ended) << "the workflow did not complete";
  const core::Json ended_view = ViewOf(*ended);
  // Without this check an empty list would pass the loop below unnoticed.
  ASSERT_FALSE(ended_view["subtasks"].empty());
  for (const auto& subtask : ended_view["subtasks"]) EXPECT_EQ(subtask["status"], "completed");

  // The client sees the resume after every earlier event was stored.
  FramesUntil(watcher, "workflow.resumed");
  watcher.Close();
  // Read from the store because events_ was subscribed after the start-up had finished. One
  // restart must leave exactly one such event.
  EXPECT_EQ(StoredEvents("workflow.recovered", workflow_id), 1);
}

TEST_F(WorkflowControlsWiringTest, ARobotExecutionCutByAKillLeavesAStateOnlyAnOperatorCanSettle) {
  const std::string id = StartExecution();
  ASSERT_FALSE(id.empty());
  ReportRunning(id);
  // The pilot has reported the execution as running, so the image has it under way with no
  // outcome.
  TakeCrashImage();

  RestartFromCrashImage();
  const store::WorkflowView recovered = View(workflow_id_);
  // Unlike a cut agent step, which a new run can repeat, a robot may have moved since the last
  // report. The reason is therefore not server_restarted, and the same state is expected on the
  // workflow, the task and the subtask.
  const std::string unknown = "paused/execution_state_unknown";
  EXPECT_EQ(StateOf(recovered.workflow.status, recovered.workflow.reason), unknown);
  ASSERT_EQ(recovered.tasks.size(), 1u);
  EXPECT_EQ(StateOf(recovered.tasks[0].status, recovered.tasks[0].waiting_reason), unknown);
  ASSERT_EQ(recovered.subtasks.size(), 1u);
  EXPECT_EQ(StateOf(recovered.subtasks[0].status, recovered.subtasks[0].waiting_reason), unknown);
  // The subtask keeps its link to the execution, so it stays known which one is unsettled.
  EXPECT_EQ(recovered.subtasks[0].execution_ref, id);

  auto refused = Act(workflow_id_, "resume", recovered.workflow.revision);
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(Body(refused)["error"]["code"], "INVALID_STATE");
  EXPECT_EQ(View(workflow_id_).workflow.revision, recovered.workflow.revision);
}

TEST_F(WorkflowControlsWiringTest, AStopUnderWayWhenTheServerWentDownEndsAtTheNextStart) {
  StartWith({}, kWaitingRobotPlan);
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());
  ASSERT_TRUE(events_->AwaitType("task.waiting"));
  store::Workflows workflows(app_->Store());
  // Writes just the status, as if the server went down after recording the stop and before ending
  // the task. workflows refers to the store of this server and is not used after the restart.
  ASSERT_TRUE(workflows.TransitionWorkflow(workflow_id, View(workflow_id).workflow.revision, "stopping",
                                           core::SystemClock().Now()));

  Restart();
  // Read with no event awaited: the stop has to be finished by the time the start-up returns.
  const store::WorkflowView converged = View(workflow_id);
  EXPECT_EQ(converged.workflow.status, "stopped");
  ASSERT_EQ(converged.tasks.size(), 1u);
  EXPECT_EQ(converged.tasks[0].status, "stopped");
}

TEST_F(WorkflowControlsWiringTest, AWorkflowThatCannotBeRecoveredStopsTheStart) {
  StartWith({}, kWaitingRobotPlan);
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());
  ASSERT_TRUE(events_->AwaitType("task.waiting"));
  ASSERT_TRUE(
      store::Workflows(app_->Store())
          .TransitionWorkflow(workflow_id, View(workflow_id).workflow.revision, "stopping", core::SystemClock().Now()));
  // Taken down by hand instead of with Restart, because the database is changed between the stop
  // and the next start.
  client_.Close();
  events_.reset();
  StopServer();
  app_.reset();

  // The workflow's record can no longer be written.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir_ / "talveron.db").c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The trigger is stored in the database file, so it also binds the next server's connection.
  // Reads still work, but an UPDATE of a workflow row is aborted with the given text, and ending
  // the stopping workflow needs one.
  const int rc = sqlite3_exec(
      h, "CREATE TRIGGER workflows_locked BEFORE UPDATE ON workflows BEGIN SELECT RAISE(ABORT, '磁盘只读'); END",
      nullptr, nullptr, nullptr);
  sqlite3_close(h);
  ASSERT_EQ(rc, SQLITE_OK);

  RuntimeOptions options;
  options.build_model = models_.Builder();
  // Wire is called directly to get at the error of the failed start.
  auto wired = Wire(DefaultTeam, std::move(options));
  ASSERT_FALSE(wired);
  const std::string message = wired.error().Message();
  // The message must name the workflow that blocked the start, and further on the database's own
  // error text. The two parts are checked apart, as the wording between them is not fixed here.
  EXPECT_TRUE(message.starts_with("收敛 Server 重启前的 Workflow 失败: 恢复 Workflow " + workflow_id + " 失败: "))
      << message;
  EXPECT_NE(message.find("磁盘只读"), std::string::npos) << message;
}

TEST_F(WorkflowControlsWiringTest, AWorkflowWhoseOnlyOpenTaskWaitsForAnAnswerRunsOnAfterAKill) {
  StartWith({Route(kSummaryPrompt, {Text("文档已起草")}), Route("起草标记", {AskForShelf(), Text("等待用户回答")}),
             Route("起草文档", {Text(StepsAnswer({{"s1", "起草标记"}}))})},
            DeveloperPlan("起草文档"));
  const std::string workflow_id = ApprovePlan();
  ASSERT_FALSE(workflow_id.empty());
  ASSERT_TRUE(events_->AwaitType("task.waiting_input"));
  const store::WorkflowView asked = View(workflow_id);
  ASSERT_EQ(asked.tasks.size(), 1u);
  // The wait for the answer is recorded on the task alone; this state must be stored before the
  // image is taken.
  ASSERT_EQ(StateOf(asked.tasks[0].status, asked.tasks[0].waiting_reason), "paused/waiting_input");
  TakeCrashImage();

  RestartFromCrashImage();
  const store::WorkflowView recovered = View(workflow_id);
  // No agent run was cut here, so the workflow is not paused and has an empty reason. The task
  // keeps waiting_input, not server_restarted, and so still waits for the user's answer.
  EXPECT_EQ(StateOf(recovered.workflow.status, recovered.workflow.reason), "running/");
  ASSERT_EQ(recovered.tasks.size(), 1u);
  EXPECT_EQ(StateOf(recovered.tasks[0].status, recovered.tasks[0].waiting_reason), "paused/waiting_input");
}

}  // namespace
}  // namespace talveron::bootstrap::runtime_wiring_test
