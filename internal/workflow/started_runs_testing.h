// A fixture for the tests of agent runs that are started rather than
// waited for: user "u1"'s active project with conversation "cs-1", a
// recording publisher and a service whose task jobs share one thread. A
// fixture built on it adds its own planner or executor (AddDeps), or a
// runner of its own in place of the thread, and closes them in TearDown
// before this one's.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/store/assignment.h"
#include "internal/store/proposals.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store_testing.h"
#include "internal/workflow/service.h"
#include "internal/workflow/task_runner.h"
#include "internal/workflow/workflow_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::workflow {

class StartedRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto project = NewActiveProject(*ts_, "Tasks");
    ASSERT_TRUE(project) << project.error().Message();
    project_ = project->id;
    ASSERT_TRUE(NewConversation(*ts_, "cs-1", "u1", project_));
    Deps deps;
    deps.store = areas_.Areas();
    deps.publisher = &events_;
    deps.runner = &runner_;
    deps.logger = ts_.logger;
    AddDeps(deps);
    auto service = Service::New(std::move(deps), clock_);
    ASSERT_TRUE(service) << service.error().Message();
    service_ = std::move(*service);
  }
  // Waits for every job, then lets the service go before the collaborators
  // of the fixture built on this one.
  void TearDown() override {
    runner_.Wait();
    service_.reset();
  }

  // The collaborators of the fixture built on this one.
  virtual void AddDeps(Deps& deps) = 0;

  // The running workflow of n "developer" tasks "task-<i>", each assigned,
  // with the one agent step "step-<i>" when with_steps is set and without
  // subtasks otherwise.
  std::string Seed(int n, bool with_steps) {
    std::vector<store::TaskDraft> tasks;
    for (int i = 1; i <= n; ++i) {
      store::TaskDraft task;
      task.id = "task-" + std::to_string(i);
      task.required_role = "developer";
      task.goal = "目标 " + task.id;
      if (with_steps) {
        task.subtasks = {store::SubTaskDraft{"step-" + std::to_string(i), "agent_step", "做", {}, {}, {}}};
      }
      tasks.push_back(std::move(task));
    }
    return Seed(std::move(tasks));
  }
  // The running workflow of the tasks, each task assigned to "developer".
  std::string Seed(std::vector<store::TaskDraft> tasks) {
    store::WorkflowDraft draft;
    draft.goal = "整理仓库";
    draft.tasks = std::move(tasks);
    store::PlanProposals proposals(*ts_);
    auto proposal =
        proposals.SubmitPlanProposal(project_, "cs-1", draft, "计划", core::RawJSON("{}"), "# 计划", clock_.Now());
    EXPECT_TRUE(proposal) << proposal.error().Message();
    auto view = proposals.ApprovePlanProposal(proposal->id, proposal->revision, clock_.Now());
    EXPECT_TRUE(view) << view.error().Message();
    for (const auto& task : view->tasks) {
      auto assigned = store::TaskAssignments(*ts_).AssignTask(task.id, task.revision, "developer", "", clock_.Now());
      EXPECT_TRUE(assigned) << assigned.error().Message();
    }
    return view->workflow.id;
  }

  int64_t Count(std::string_view sql, const std::vector<store::Arg>& args = {}) {
    return store::sqltest::QueryInt(ts_, sql, args);
  }
  int CountEvents(std::string_view type) const {
    int n = 0;
    for (const auto& seen : events_.Types()) n += seen == type ? 1 : 0;
    return n;
  }

  core::FakeClock clock_{store::kT0};
  store::TestStore ts_ = store::OpenTestStore(clock_);
  TestStoreAreas areas_{*ts_};
  std::string project_;
  RecordingPublisher events_;
  PoolTaskRunner runner_{1};
  std::unique_ptr<Service> service_;
};

}  // namespace talveron::workflow
