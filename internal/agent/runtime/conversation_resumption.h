// Continues a conversation once the question its agent asked has been
// answered or cancelled: a new run of the asking agent in the same
// conversation, told the question and its outcome, with the interaction as
// its source.
#pragma once

#include "internal/store/interactions.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/task_group.h"

namespace talveron::store {
class Projects;
class Runs;
}  // namespace talveron::store

namespace talveron::agent::runtime {

class Service;

// The message of the continuation run.
std::string ConversationResumptionMessage(const std::string& question, const store::Interaction& interaction);

class ConversationResumption {
 public:
  // runtime, runs and projects must outlive this object.
  ConversationResumption(Service& runtime, store::Runs& runs, store::Projects& projects)
      : runtime_(runtime), runs_(runs), projects_(projects) {}
  // Waits for the message handlings it started.
  ~ConversationResumption() { tasks_.Wait(); }
  ConversationResumption(const ConversationResumption&) = delete;
  ConversationResumption& operator=(const ConversationResumption&) = delete;

  // Only a question of a conversation run (no workflow or task) continues
  // a conversation; ErrInvalidState otherwise. A continuation that exists
  // already is no error while it is active or completed, and
  // ErrContinuationInterrupted once it failed or was cancelled. Otherwise
  // hands the message to the runtime on a task of its own and returns once
  // the continuation run exists, the handling ended (its error), or ctx
  // ended. Fails "读取 Interaction 问题失败: <cause>" when the stored
  // question cannot be read.
  core::Status Resume(const core::Context& ctx, const store::Interaction& interaction);

  // Joins the message handlings started so far.
  void Wait() { tasks_.Wait(); }

 private:
  Service& runtime_;
  store::Runs& runs_;
  store::Projects& projects_;
  core::TaskGroup tasks_;
};

}  // namespace talveron::agent::runtime
