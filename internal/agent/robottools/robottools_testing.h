// The fixture of the robot tool tests: a robot service over a test store
// with one project, its robot "r1" served by pilot "p1" whose commands a
// scripted pilot answers, the scopes of a direct request and of a task
// run, and the tools themselves.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/robottools/robot_get_tool.h"
#include "internal/agent/robottools/robot_run_tool.h"
#include "internal/agent/robottools/robot_stop_tool.h"
#include "internal/robot/robot_testing.h"
#include "internal/robot/service.h"
#include "internal/robot/skill_packages.h"
#include "internal/robot/store_areas_testing.h"
#include "internal/store/store_testing.h"
#include "internal/store/workflows.h"
#include "internal/tool/scope.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::agent::robottools {

// What one tool call gave: the result's "data", or the tool error's code
// and message (code "-" for an error that is no tool error).
struct ToolOutcome {
  core::Json data;
  std::string code;
  std::string message;
};
ToolOutcome CallTool(tool::Tool& t, const core::Context& ctx, std::string_view args);

// Answers the commands of one pilot session on a thread of its own:
// "skill.validate_input" with {"valid": true}, every other command with a
// plain success, then runs on_command for it (on that thread). Stops and
// joins when destroyed.
class ScriptedPilot {
 public:
  using OnCommand = std::function<void(const robot::PilotCommand&)>;
  ScriptedPilot(robot::Service& robots, std::string pilot_instance_id, robot::PilotRegistration registration,
                OnCommand on_command = nullptr);
  ~ScriptedPilot();
  ScriptedPilot(const ScriptedPilot&) = delete;
  ScriptedPilot& operator=(const ScriptedPilot&) = delete;

  // The types of the commands answered so far.
  std::vector<std::string> Commands() const EXCLUDES(mu_);
  // Waits until n commands have been answered and their on_command has
  // returned (the robot service has then handled what it sent); false after
  // 10 s.
  bool AwaitHandled(size_t n) EXCLUDES(mu_);

 private:
  void Serve(std::stop_token stop);

  robot::Service& robots_;
  const std::string pilot_instance_id_;
  robot::PilotRegistration registration_;
  OnCommand on_command_;
  mutable core::Mutex mu_;
  core::CondVar handled_cv_;
  std::vector<std::string> commands_ GUARDED_BY(mu_);
  size_t handled_ GUARDED_BY(mu_) = 0;
  std::jthread thread_;
};

class RobotToolsTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // {run_kind "conversation", run "run-1", agent "robot:r1", robot "r1"}
  // of the project.
  tool::ExecutionScope DirectScope() const;
  // {run_kind "task_execution", workflow "wf-1", task "task-1", subtask
  // "st-1", robot "r1"} of the project.
  tool::ExecutionScope TaskScope() const;
  // A context with the scope and, when not empty, the tool call id.
  static core::Context Ctx(const tool::ExecutionScope& scope, const std::string& call_id = "");

  // Connects pilot p1 of r1 with skill "s" version "1" (and any further
  // skills), enabled and installed.
  robot::PilotRegistration ConnectPilot(std::vector<store::RobotPilotSkill> more_skills = {});
  static store::RobotPilotSkill Skill(const std::string& name, const std::string& version, bool enabled = true,
                                      const std::string& status = "installed");
  // The direct run "run-1" of robot:r1 in the given status.
  void SeedDirectRun(const std::string& status = "running");
  // Running workflow wf-1 of the project, its running robot task task-1 on
  // r1 and that task's running step st-1 for skill s@1.
  void SeedTask();
  // An execution of r1 stored at revision 1.
  store::RobotExecution SeedExecution(const std::string& id, const std::string& status,
                                      const std::string& project_id = "", const std::string& robot_id = "r1");
  // Publishes the package s@version with the extra front matter lines.
  void PublishSkill(const std::string& version, const std::string& extra = "");
  void Exec(std::string_view sql, const std::vector<store::Arg>& args);

  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  robot::RecordingEventSink sink_;
  robot::TestStoreAreas areas_{*ts_};
  // The robot service is the tools' port, as the server wires it.
  robot::Service robots_{areas_.Areas(), sink_, clock_};
  robot::SkillPackages packages_{areas_.skill_packages, areas_.pilots, clock_};
  RobotGetTool get_{robots_, areas_.executions, areas_.admission, areas_.workflows};
  RobotRunTool run_{robots_};
  RobotStopTool stop_{robots_, areas_.executions};
  std::string project_id_;
};

}  // namespace talveron::agent::robottools
