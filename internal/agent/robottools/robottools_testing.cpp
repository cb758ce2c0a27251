/*
 * Supplies what the robot tool tests run on: a caller that unpacks tool results, a thread that
 * plays the pilot's side of the command channel, and seeders that fill the test store. SetUp comes
 * first, because the project id it obtains goes into the scopes and the seeded rows. Scopes, rows
 * and the pilot fit together through shared literal ids such as r1, p1 and task-1, so changing one
 * means changing the others. ScriptedPilot acknowledges commands to the service that sent them,
 * and a mutex guards what its thread shares with the test.
 */
#include "internal/agent/robottools/robottools_testing.h"

#include <sstream>
#include <utility>

#include "internal/skillarchive/skill_zip_testing.h"
#include "internal/store/db.h"
#include "internal/store/projects.h"
#include "internal/store/robot_executions.h"
#include "internal/tool/call_id.h"
#include "internal/tool/error.h"
#include "pkg/core/mutex.h"

namespace talveron::agent::robottools {

// An error fills code and message and returns before any parsing; a success fills only data, so
// tests take an empty code to mean success. A malformed envelope fails the test through EXPECT but
// still returns an outcome.
ToolOutcome CallTool(tool::Tool& t, const core::Context& ctx, std::string_view args) {
  auto result = t.Run(ctx, args);
  ToolOutcome out;
  if (!result) {
    const tool::Error* err = tool::AsError(result.error());
    out.code = err ? err->code : "-";
    out.message = err ? err->message : result.error().Message();
    return out;
  }
  auto envelope = core::Parse(*result);
  EXPECT_TRUE(envelope) << *result;
  if (envelope) {
    EXPECT_EQ((*envelope)["ok"], true) << *result;
    out.data = (*envelope)["data"];
  }
  return out;
}

// The thread starts inside the initializer list. thread_ is the last member declared, so the
// mutex, the counters and the callback exist before Serve uses them.
ScriptedPilot::ScriptedPilot(robot::Service& robots, std::string pilot_instance_id,
                             robot::PilotRegistration registration, OnCommand on_command)
    : robots_(robots),
      pilot_instance_id_(std::move(pilot_instance_id)),
      registration_(std::move(registration)),
      on_command_(std::move(on_command)),
      thread_([this](std::stop_token stop) { Serve(stop); }) {}

// The stop request ends the wait in Serve, and the join keeps the members alive until it has
// returned. The robot service and whatever on_command refers to must outlive this object.
ScriptedPilot::~ScriptedPilot() {
  thread_.request_stop();
  thread_.join();
}

std::vector<std::string> ScriptedPilot::Commands() const {
  core::MutexLock lock(mu_);
  return commands_;
}

// n counts from construction, not from the previous call: after two handled commands, waiting for
// one more takes AwaitHandled(3).
bool ScriptedPilot::AwaitHandled(size_t n) {
  core::MutexLock lock(mu_);
  return handled_cv_.WaitFor(lock, std::chrono::seconds(10), [&]() REQUIRES(mu_) { return handled_ >= n; });
}

void ScriptedPilot::Serve(std::stop_token stop) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Links the thread's stop token to the context, so that request_stop cancels a Receive that is
  // waiting for a command.
  std::stop_callback on_stop(stop, cancel);
  while (auto command = registration_.commands->Receive(ctx)) {
    {
      // The lock covers only the recording. It is released before the service and on_command_ are
      // called, so the callback may itself call Commands().
      core::MutexLock lock(mu_);
      commands_.push_back(command->type);
    }
    // Only validation gets a payload; for other commands the result stays a null JSON value.
    core::Json result = command->type == "skill.validate_input" ? core::Json{{"valid", true}} : core::Json();
    EXPECT_TRUE(robots_.HandleCommandAckResult(pilot_instance_id_, command->command_id, true, "", result));
    if (on_command_) on_command_(*command);
    // Counted only after on_command_ has returned, so AwaitHandled covers the callback's effects.
    // Until then Commands() can already list a command that handled_ does not include.
    core::MutexLock lock(mu_);
    ++handled_;
    handled_cv_.NotifyAll();
  }
}

void RobotToolsTest::SetUp() {
  auto project = store::Projects(*ts_).CreateProject("u1", "P");
  ASSERT_TRUE(project) << project.error().Message();
  project_id_ = project->id;
}

tool::ExecutionScope RobotToolsTest::DirectScope() const {
  tool::ExecutionScope scope;
  scope.run_kind = "conversation";
  scope.interaction_mode = "collaboration";
  scope.run_id = "run-1";
  scope.agent_id = "robot:r1";
  scope.robot_id = "r1";
  scope.session_id = "conv-1";
  scope.project_id = project_id_;
  scope.workspace_root = "/workspace";
  return scope;
}

// Robot, agent, session, project and workspace stay those of DirectScope; only the fields that
// mark a task run differ.
tool::ExecutionScope RobotToolsTest::TaskScope() const {
  tool::ExecutionScope scope = DirectScope();
  scope.run_kind = "task_execution";
  scope.interaction_mode.clear();
  scope.run_id = "run-task";
  scope.workflow_id = "wf-1";
  scope.task_id = "task-1";
  scope.subtask_id = "st-1";
  return scope;
}

// An empty call_id leaves the context without a call id instead of storing an empty one.
core::Context RobotToolsTest::Ctx(const tool::ExecutionScope& scope, const std::string& call_id) {
  core::Context ctx = tool::WithExecutionScope(core::Context::Background(), scope);
  return call_id.empty() ? ctx : tool::WithToolCallID(ctx, call_id);
}

store::RobotPilotSkill RobotToolsTest::Skill(const std::string& name, const std::string& version, bool enabled,
                                             const std::string& status) {
  store::RobotPilotSkill skill;
  skill.pilot_instance_id = "p1";
  skill.name = name;
  skill.version = version;
  skill.enabled = enabled;
  skill.status = status;
  return skill;
}

robot::PilotRegistration RobotToolsTest::ConnectPilot(std::vector<store::RobotPilotSkill> more_skills) {
  // Skill s@1 is the one that the step seeded by SeedTask asks for.
  std::vector<store::RobotPilotSkill> skills = {Skill("s", "1")};
  for (auto& skill : more_skills) skills.push_back(std::move(skill));
  auto registration = robots_.ConnectWithSkillSnapshot(robot::ReadyPilot("p1", "r1"), std::move(skills));
  // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void.
  EXPECT_TRUE(registration) << registration.error().Message();
  return registration ? *registration : robot::PilotRegistration{};
}

void RobotToolsTest::Exec(std::string_view sql, const std::vector<store::Arg>& args) {
  auto s = ts_.Raw();
  auto r = s.Exec(sql, args);
  ASSERT_TRUE(r) << r.error().Message() << " in " << sql;
}

// The ids repeat those of DirectScope, and the empty task and workflow ids mark the run as
// belonging to no task.
void RobotToolsTest::SeedDirectRun(const std::string& status) {
  Exec(
      "INSERT INTO run_sessions (id, project_id, chat_session_id, context_id, agent_id, status, revision, "
      "started_at, updated_at, task_id, workflow_id, kind, robot_id) "
      "VALUES ('run-1', ?, 'conv-1', 'leader:conv-1', 'robot:r1', ?, 1, ?, ?, '', '', 'conversation', 'r1')",
      {project_id_, status, clock_.Now(), clock_.Now()});
}

void RobotToolsTest::SeedTask() {
  // One reading of the clock gives the three rows the same times. They go in parent first, as each
  // names the row above it by id.
  const core::Time t = clock_.Now();
  Exec(
      "INSERT INTO workflows (id, project_id, conversation_id, goal, approved_scope_json, constraints_json, "
      "criteria_json, map_scope_json, status, reason, revision, confirmed_revision, created_at, started_at, "
      "updated_at) VALUES ('wf-1', ?, 'conv-1', 'goal', '{}', '[]', '[]', '{}', 'running', '', 2, 2, ?, ?, ?)",
      {project_id_, t, t, t});
  Exec(
      "INSERT INTO tasks (id, workflow_id, position, required_role, assigned_agent_id, assigned_robot_id, goal, "
      "status, waiting_reason, context_id, revision, created_at, updated_at) "
      "VALUES ('task-1', 'wf-1', 1, 'robot', 'robot:r1', 'r1', 'move the cups', 'running', '', 'task:task-1', 1, ?, "
      "?)",
      {t, t});
  Exec(
      "INSERT INTO subtasks (id, task_id, position, kind, goal, spec_json, execution_ref, status, "
      "waiting_reason, revision, created_at, updated_at) VALUES ('st-1', 'task-1', 1, 'robot_skill', 'pick one', "
      "'{\"skill_name\":\"s\",\"skill_version\":\"1\"}', '', 'running', '', 1, ?, ?)",
      {t, t});
}

// An empty project_id stands for the fixture's project. Another value is stored as given and no
// project row is created for it. The pilot is p1 even when robot_id is not r1.
store::RobotExecution RobotToolsTest::SeedExecution(const std::string& id, const std::string& status,
                                                    const std::string& project_id, const std::string& robot_id) {
  store::RobotExecution execution =
      robot::ExecutionUnderWay(id, status, project_id.empty() ? project_id_ : project_id, robot_id, "p1", clock_.Now());
  EXPECT_TRUE(store::RobotExecutions(*ts_).SaveRobotExecution(execution));
  return execution;
}

// The version goes into the manifest inside the zip; "1" matches the skill that ConnectPilot
// reports.
void RobotToolsTest::PublishSkill(const std::string& version, const std::string& extra) {
  std::istringstream zip(skillarchive::MakeTestZip(
      {skillarchive::ZipFile("s/SKILL.md", skillarchive::RobotSkillManifest("s", version, extra))}));
  auto published = packages_.PublishSkillArchive(zip);
  ASSERT_TRUE(published) << published.error().Message();
}

}  // namespace talveron::agent::robottools
