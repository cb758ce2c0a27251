// Stand-ins for the agent side of robot work: a task executor that also
// decides for robots and recovers failed tasks as each test scripts it, a
// reply sink that records what would go to the robot, and a fixture on top
// of the robot stop fixture that wires both into the service.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/workflow/collaborators.h"
#include "internal/workflow/errors.h"
#include "internal/workflow/robot_stop_testing.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::workflow {

class ScriptedRobotAgent final : public TaskExecutor, public RobotAgentDecisionExecutor, public TaskRecoveryExecutor {
 public:
  using DecideFn = std::function<core::Result<core::Json>(const core::Context&, const RobotAgentDecisionRequest&)>;
  using RecoverFn = std::function<core::Result<TaskRecoveryDecision>(const core::Context&, const TaskRecoveryRequest&)>;

  // Execution runs are not what these tests look at: every one fails.
  core::Result<TaskResult> ExecuteTask(const core::Context&, const TaskExecution&) override {
    return core::Fail(core::Error::New("execution runs are not scripted here"));
  }
  core::Result<core::Json> ResolveRobotAgentRequest(const core::Context& ctx,
                                                    const RobotAgentDecisionRequest& request) override EXCLUDES(mu_) {
    DecideFn decide;
    {
      core::MutexLock lock(mu_);
      decisions_.push_back(request);
      decide = decide_;
    }
    if (!decide) return core::Fail(ErrExecutorUnavailable);
    return decide(ctx, request);
  }
  core::Result<TaskRecoveryDecision> RecoverTask(const core::Context& ctx, const TaskRecoveryRequest& request) override
      EXCLUDES(mu_) {
    RecoverFn recover;
    {
      core::MutexLock lock(mu_);
      recoveries_.push_back(request);
      recover = recover_;
    }
    if (!recover) return core::Fail(ErrExecutorUnavailable);
    return recover(ctx, request);
  }

  void OnDecide(DecideFn fn) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    decide_ = std::move(fn);
  }
  void OnRecover(RecoverFn fn) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    recover_ = std::move(fn);
  }
  std::vector<RobotAgentDecisionRequest> Decisions() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return decisions_;
  }
  std::vector<TaskRecoveryRequest> Recoveries() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return recoveries_;
  }

 private:
  mutable core::Mutex mu_;
  DecideFn decide_ GUARDED_BY(mu_);
  RecoverFn recover_ GUARDED_BY(mu_);
  std::vector<RobotAgentDecisionRequest> decisions_ GUARDED_BY(mu_);
  std::vector<TaskRecoveryRequest> recoveries_ GUARDED_BY(mu_);
};

class RecordingReplySink final : public RobotAgentReplySink {
 public:
  struct Reply {
    std::string execution_id;
    core::Json payload;
  };
  core::Status ReplyAgentRequest(const std::string& execution_id, const core::Json& payload) override EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    replies_.push_back({execution_id, payload});
    if (fail_with_) return core::Fail(*fail_with_);
    return core::Ok();
  }
  // Every later reply fails with the error (after being recorded).
  void FailWith(core::Error error) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    fail_with_ = std::move(error);
  }
  std::vector<Reply> Replies() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return replies_;
  }

 private:
  mutable core::Mutex mu_;
  std::vector<Reply> replies_ GUARDED_BY(mu_);
  std::optional<core::Error> fail_with_ GUARDED_BY(mu_);
};

// The robot stop fixture with the scripted agent as the service's task
// executor and the recording sink as its robot reply sink. Jobs wait in the
// manual runner until the test runs them.
class RobotAgentTest : public RobotStopTest {
 protected:
  void AddDeps(Deps& deps) override {
    deps.executor = &agent_;
    deps.robot_reply = &replies_;
  }

  ScriptedRobotAgent agent_;
  RecordingReplySink replies_;
};

}  // namespace talveron::workflow
