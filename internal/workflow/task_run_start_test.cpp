// Task runs of an executor that starts runs: a run under way holds no
// thread of the workflow's pool, and its end is settled in a job of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/workflow/service.h"
#include "internal/workflow/started_runs_testing.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::workflow {
namespace {

// Keeps every started run waiting, as a model that has not answered yet
// would, until the test ends it.
class WaitingExecutor final : public TaskExecutor, public TaskRunStarter {
 public:
  core::Result<TaskResult> ExecuteTask(const core::Context&, const TaskExecution&) override {
    return core::Fail("unexpected ExecuteTask");
  }
  void StartTask(const core::Context& ctx, const TaskExecution& execution, TaskRunDone done) override EXCLUDES(mu_) {
    {
      core::MutexLock lock(mu_);
      if (!closed_) {
        waiting_.push_back(Started{ctx, execution.subtasks.at(0).id, std::move(done)});
        changed_.NotifyAll();
        return;
      }
    }
    done(core::Fail("执行器已关闭"));
  }

  // Waits until n runs wait at once.
  void AwaitWaiting(size_t n) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    changed_.Wait(lock, [&]() REQUIRES(mu_) { return waiting_.size() >= n; });
  }
  // Fails every run waiting or started from now on.
  void Close() EXCLUDES(mu_) {
    std::vector<Started> ending;
    {
      core::MutexLock lock(mu_);
      closed_ = true;
      ending.swap(waiting_);
    }
    for (auto& run : ending) run.done(core::Fail("执行器已关闭"));
  }
  // Ends every waiting run, from the calling thread: a run whose context
  // ended reports the cancellation, the others a result naming the subtask.
  void EndAll() EXCLUDES(mu_) {
    std::vector<Started> ending;
    {
      core::MutexLock lock(mu_);
      ending.swap(waiting_);
    }
    for (auto& run : ending) {
      if (run.ctx.Done()) {
        run.done(core::Fail(core::ErrCanceled));
      } else {
        run.done(TaskResult{"完成 " + run.subtask_id, core::RawJSON(R"({"ok":true})")});
      }
    }
  }

 private:
  struct Started {
    core::Context ctx;
    std::string subtask_id;
    TaskRunDone done;
  };
  core::Mutex mu_;
  core::CondVar changed_;
  std::vector<Started> waiting_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

class TaskRunStartTest : public StartedRunsTest {
 protected:
  void AddDeps(Deps& deps) override { deps.executor = &executor_; }
  void TearDown() override {
    executor_.Close();
    StartedRunsTest::TearDown();
  }

  WaitingExecutor executor_;
};

// Eight runs wait at once on a pool of one thread; once they end, each is
// settled in a job and the workflow completes after its last task.
TEST_F(TaskRunStartTest, RunsWaitingForTheirAgentHoldNoThreadAndAreSettledWhenTheyEnd) {
  constexpr int kTasks = 8;
  const std::string wf = Seed(kTasks, true);
  service_->Schedule(core::Context::Background(), "u1", wf);

  executor_.AwaitWaiting(kTasks);
  EXPECT_EQ(runner_.Threads(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM run_sessions WHERE status = 'running'"), kTasks);
  EXPECT_EQ(CountEvents("task.completed"), 0);

  executor_.EndAll();
  runner_.Wait();  // the promised settlements included
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE workflow_id = ? AND status = 'completed'", {wf}), kTasks);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM run_sessions WHERE status = 'completed'"), kTasks);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM subtasks WHERE status = 'completed' AND result_json LIKE '%完成 %'"), kTasks);
  EXPECT_EQ(CountEvents("subtask.completed"), kTasks);
  EXPECT_EQ(CountEvents("task.completed"), kTasks);
  EXPECT_EQ(CountEvents("workflow.completed"), 1);
  std::vector<std::string> types = events_.Types();
  std::erase(types, "message.done");  // the milestone messages
  EXPECT_EQ(types.back(), "workflow.completed");
  EXPECT_EQ(runner_.Threads(), 1);
}

// A waiting run whose attempt is cancelled ends as cancelled when its
// executor reports the cancellation; Wait covers the promised settlement.
TEST_F(TaskRunStartTest, ACancelledWaitingRunIsSettledAsCancelled) {
  const std::string wf = Seed(1, true);
  service_->Schedule(core::Context::Background(), "u1", wf);
  executor_.AwaitWaiting(1);

  service_->CancelTaskAttempt("task-1");
  executor_.EndAll();
  runner_.Wait();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM run_sessions WHERE status = 'cancelled' AND error = 'Task 已停止'"), 1);
  EXPECT_EQ(CountEvents("task.completed"), 0);
}

}  // namespace
}  // namespace talveron::workflow
