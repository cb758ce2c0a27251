// The prompt of a task execution run: the duty of the task's role, the
// fixed execution contract, then "\nTask：" and one JSON document holding
// everything the agent needs to advance its one subtask. The document's
// keys, and those of the objects built for it, are written in ascending
// order; embedded records keep their own key order.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/workflow/collaborators.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::store {
class RobotPilots;
class RobotSkillPackages;
class Workflows;
}  // namespace talveron::store

namespace talveron::agent::tasks {

// The sentence that opens the prompt for a task role; a role without its
// own sentence gets "你是当前 Task 的结果责任人，只推进 current_subtask。".
std::string_view TaskRoleInstruction(std::string_view role);

// What every execution run must keep to: tools, the answer's shape and
// questions to the user.
std::string_view TaskExecutionContract();

// role sentence + " " + contract + "\nTask：" + document.
std::string BuildTaskExecutionPrompt(std::string_view role, std::string_view document);

// Sent once to a robot agent whose run ended without a stored robot
// execution of its subtask.
std::string_view RobotExecutionCorrection();

class TaskExecutionPrompt {
 public:
  // The execution guidance of a role in a project (ExecutionGuidance::For).
  using Guidance = std::function<core::Result<std::string>(const std::string& project_id, const std::string& role)>;

  // The areas must outlive this object.
  TaskExecutionPrompt(store::Workflows& workflows, store::RobotPilots& pilots, store::RobotSkillPackages& packages,
                      Guidance guidance)
      : workflows_(workflows), pilots_(pilots), packages_(packages), guidance_(std::move(guidance)) {}

  // The execution data document. Fails
  //   "Task Agent 每次必须只推进一个 SubTask: <ErrInvalidState>"
  //   "解析当前 Robot SubTask: <cause>"
  //   "当前 Robot 未安装或未启用 Skill <name>@<version>: <ErrInvalidState>"
  // and with the errors of the workflow view, the robot catalog, the skill
  // documentation and the guidance unchanged.
  core::Result<core::Json> Document(const workflow::TaskExecution& execution) const;

  // The whole prompt of the execution; fails as Document.
  core::Result<std::string> Build(const workflow::TaskExecution& execution) const;

 private:
  store::Workflows& workflows_;
  store::RobotPilots& pilots_;
  store::RobotSkillPackages& packages_;
  Guidance guidance_;
};

}  // namespace talveron::agent::tasks
