// Planning runs of a planner that starts runs: a planning run under way
// holds no thread of the workflow's pool, and what follows it runs in a
// job of its own, or where it was started when the run ends at once.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/workflow/service.h"
#include "internal/workflow/started_runs_testing.h"
#include "internal/workflow/workflow_testing.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::workflow {
namespace {

// The plan every planning run gives: one agent step named after the task.
TaskPlanResult PlanOf(const TaskPlanRequest& request) {
  TaskPlanResult plan;
  plan.summary = "计划 " + request.task.id;
  plan.subtasks = {store::SubTaskDraft{"step-" + request.task.id, "agent_step", "做", {}, {}, {}}};
  return plan;
}

// Keeps every started planning run waiting, as a model that has not
// answered yet would, until the test ends it; or, with at_once set, ends
// each run before StartPlanTask returns with that result.
class WaitingPlanner final : public Planner, public TaskPlanStarter {
 public:
  core::Result<std::vector<store::SubTaskDraft>> PlanTask(const core::Context&, const TaskPlanRequest&) override {
    return core::Fail("unexpected PlanTask");
  }
  void StartPlanTask(const core::Context&, const TaskPlanRequest& request, TaskPlanDone done) override EXCLUDES(mu_) {
    {
      core::MutexLock lock(mu_);
      if (!closed_ && !at_once) {
        waiting_.push_back(Started{request, std::move(done)});
        changed_.NotifyAll();
        return;
      }
    }
    if (at_once) return done(*at_once ? core::Result<TaskPlanResult>(PlanOf(request)) : core::Fail("规划失败"));
    done(core::Fail("规划器已关闭"));
  }

  // Waits until n runs wait at once.
  void AwaitWaiting(size_t n) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    changed_.Wait(lock, [&]() REQUIRES(mu_) { return waiting_.size() >= n; });
  }
  // Ends every waiting run with its plan, from the calling thread.
  void EndAll() EXCLUDES(mu_) {
    std::vector<Started> ending;
    {
      core::MutexLock lock(mu_);
      ending.swap(waiting_);
    }
    for (auto& run : ending) run.done(PlanOf(run.request));
  }
  // Fails every run waiting or started from now on.
  void Close() EXCLUDES(mu_) {
    std::vector<Started> ending;
    {
      core::MutexLock lock(mu_);
      closed_ = true;
      ending.swap(waiting_);
    }
    for (auto& run : ending) run.done(core::Fail("规划器已关闭"));
  }

  // Set before the runs start: every run ends at once, planned (true) or
  // failed (false).
  std::optional<bool> at_once;

 private:
  struct Started {
    TaskPlanRequest request;
    TaskPlanDone done;
  };
  core::Mutex mu_;
  core::CondVar changed_;
  std::vector<Started> waiting_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Every subtask is carried out at once.
class TaskPlanStartTest : public StartedRunsTest {
 protected:
  void AddDeps(Deps& deps) override {
    deps.planner = &planner_;
    deps.executor = &executor_;
  }
  void TearDown() override {
    planner_.Close();
    StartedRunsTest::TearDown();
  }

  WaitingPlanner planner_;
  ScriptedExecutor executor_;
};

// Eight planning runs wait at once on a pool of one thread; once they end,
// each task stores its plan, runs it and completes, and so does the
// workflow.
TEST_F(TaskPlanStartTest, PlanningRunsWaitingForTheirAgentHoldNoThread) {
  constexpr int kTasks = 8;
  const std::string wf = Seed(kTasks, false);
  service_->Schedule(core::Context::Background(), "u1", wf);

  planner_.AwaitWaiting(kTasks);
  EXPECT_EQ(runner_.Threads(), 1);
  EXPECT_EQ(CountEvents("task.planning_subtasks"), kTasks);
  EXPECT_EQ(CountEvents("task.subtasks_planned"), 0);

  planner_.EndAll();
  runner_.Wait();  // the promised continuations included
  EXPECT_EQ(Count("SELECT COUNT(*) FROM subtasks WHERE id LIKE 'step-task-%' AND status = 'completed'"), kTasks);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE workflow_id = ? AND status = 'completed'", {wf}), kTasks);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_messages WHERE metadata LIKE '%task_plan_ready%'"), kTasks);
  EXPECT_EQ(CountEvents("task.subtasks_planned"), kTasks);
  EXPECT_EQ(CountEvents("task.started"), kTasks);
  EXPECT_EQ(CountEvents("workflow.completed"), 1);
  EXPECT_EQ(runner_.Threads(), 1);
}

// A planning run that ends before StartPlanTask returns goes on in the
// job that started it, as a run waited for would: planned, the task runs
// to its end; failed, the task fails with the planner's error.
TEST_F(TaskPlanStartTest, ARunThatEndsAtOnceGoesOnWhereItWasStarted) {
  struct Case {
    std::string name;
    bool planned;
    std::string task_status;
    std::string workflow_status;
  };
  const std::vector<Case> cases = {
      {"planned", true, "completed", "completed"},
      {"failed", false, "failed", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    planner_.at_once = c.planned;
    const std::string wf = Seed(1, false);
    service_->Schedule(core::Context::Background(), "u1", wf);
    runner_.Wait();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE workflow_id = ? AND status = ?", {wf, c.task_status}), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM workflows WHERE id = ? AND status = ?", {wf, c.workflow_status}), 1);
    if (!c.planned) {
      EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE workflow_id = ? AND waiting_reason LIKE '%规划失败%'", {wf}),
                1);
    }
  }
}

}  // namespace
}  // namespace talveron::workflow
