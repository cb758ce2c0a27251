// Who and where one tool call runs for, carried in the call's context.
#pragma once

#include <optional>
#include <string>

#include "pkg/core/context.h"

namespace talveron::tool {

struct ExecutionScope {
  std::string run_kind;          // "conversation", "task_planning" or "task_execution"
  std::string interaction_mode;  // "plan", "collaboration", …; empty for task runs
  std::string run_id;
  std::string agent_id;     // the agent that makes the call
  std::string workflow_id;  // of a task run
  std::string task_id;      // of a task run
  std::string subtask_id;   // the running subtask of a task run
  std::string robot_id;     // the robot the run is bound to
  std::string session_id;   // the conversation
  std::string project_id;
  std::string owner_id;                 // the user who owns the session
  std::string workspace_root;           // the project's workspace folder
  std::string skills_root;              // the folder of the skill store
  std::string execution_mode;           // the session's mode for code execution tools
  bool host_execution_enabled = false;  // the session enabled execution on the host
  bool host_execution_allowed = false;  // the server allows execution on the host
};

// A context that carries scope.
core::Context WithExecutionScope(const core::Context& ctx, ExecutionScope scope);

// The scope ctx carries, present only when its session_id, project_id and
// workspace_root are all set.
std::optional<ExecutionScope> ExecutionScopeFromContext(const core::Context& ctx);

}  // namespace talveron::tool
