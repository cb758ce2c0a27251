/*
 * Tests the prompt a task agent run receives: its role sentence and contract, the JSON document
 * embedded after them, and the errors that stop a build. Most tests use a fixture that writes a
 * project, a workflow and a two-task plan into a test store, then hand a TaskExecution read back
 * from it to TaskExecutionPrompt. Seed has to run before AssignRobot, which updates a task row
 * that Seed creates. The execution holds copies of records, so a change made in the store
 * afterwards reaches it only by reading the record again.
 */
#include "internal/agent/tasks/execution_prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/agent/runtime/session_project.h"
#include "internal/agent/tasks/execution_guidance.h"
#include "internal/robot/skill_packages.h"
#include "internal/robot/store_areas_testing.h"
#include "internal/skillarchive/skill_zip_testing.h"
#include "internal/store/conversations.h"
#include "internal/store/errors.h"
#include "internal/store/interactions.h"
#include "internal/store/projects.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/robots.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store_testing.h"
#include "internal/store/workflows.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::agent::tasks {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The expected wording is spelled out here, so changing the sentence in the implementation fails
// these tests until this copy follows.
constexpr std::string_view kDefaultSentence = "你是当前 Task 的结果责任人，只推进 current_subtask。";

TEST(TaskRoleInstructionTest, KnownRolesHaveTheirOwnSentenceOthersTheDefault) {
  for (std::string_view role : {"robot", "map", "monitor", "developer"}) {
    EXPECT_NE(TaskRoleInstruction(role), kDefaultSentence) << role;
    EXPECT_THAT(std::string(TaskRoleInstruction(role)), StartsWith("你是当前")) << role;
  }
  // Roles match exactly: a leading space or a capital letter is enough to fall back to the default
  // sentence, just like an empty role.
  for (std::string_view role : {"query", "", " robot", "Robot"}) {
    EXPECT_EQ(TaskRoleInstruction(role), kDefaultSentence) << role;
  }
  EXPECT_THAT(std::string(TaskRoleInstruction("robot")), HasSubstr("robot.run"));
}

TEST(TaskRoleInstructionTest, PromptIsSentenceContractMarkerAndDocument) {
  // "query" has no sentence of its own, so the whole prompt can be written out with
  // kDefaultSentence. The document text follows the marker unchanged.
  EXPECT_EQ(BuildTaskExecutionPrompt("query", R"({"a":1})"),
            std::string(kDefaultSentence) + " " + std::string(TaskExecutionContract()) + "\nTask：" + R"({"a":1})");
  // These two checks pin the parts of the contract an agent depends on: the tool name for asking a
  // question and the exact shape of a result.
  EXPECT_THAT(std::string(TaskExecutionContract()), HasSubstr("interaction.ask"));
  EXPECT_THAT(std::string(TaskExecutionContract()),
              HasSubstr(R"({"kind":"result","summary":string,"evidence":object|array})"));
}

class ExecutionPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Exec(
        "INSERT INTO projects (id, name, workspace_root, created_at, updated_at, mode, revision) "
        "VALUES ('proj-1', 'P', '/tmp/proj-1', ?, ?, 'running', 1)",
        {store::kT0, store::kT0});
    // The row is written as running at once. Its goal and approved scope come back in the
    // "workflow" part that AgentStepDocument compares.
    Exec(
        "INSERT INTO workflows (id, project_id, conversation_id, goal, approved_scope_json, constraints_json, "
        "criteria_json, map_scope_json, status, reason, revision, confirmed_revision, created_at, started_at, "
        "updated_at) VALUES ('wf-1', 'proj-1', 'conv-1', '整理仓库', '{\"robot_ids\":[\"r1\"]}', '[]', '[]', "
        "'{}', 'running', '', 1, 1, ?, ?, ?)",
        {store::kT0, store::kT0, store::kT0});
  }

  // Runs SQL directly on the test store, which lets a test put rows into a status without going
  // through the store classes.
  void Exec(std::string_view sql, const std::vector<store::Arg>& args = {}) { store::sqltest::ExecSQL(ts_, sql, args); }

  // Task "task-dep" (done earlier) and "task-main" of role, which depends on
  // it; task-main has a completed subtask "s-done" and the current "s-cur".
  workflow::TaskExecution Seed(const std::string& role, const std::string& current_kind,
                               const std::string& current_definition) {
    store::WorkflowDraft draft;
    draft.goal = "整理仓库";
    store::TaskDraft dep;
    dep.id = "task-dep";
    dep.required_role = "developer";
    dep.goal = "写脚本";
    dep.subtasks = {store::SubTaskDraft{"s-dep", "agent_step", "写", {}, {}, {}}};
    store::TaskDraft main;
    main.id = "task-main";
    main.required_role = role;
    main.goal = "搬箱子";
    main.input = core::RawJSON(R"({"box":"b1"})");
    // Only s-cur takes current_definition. s-done always names pick 1.0, which is where skill_name
    // and skill_version in completed_subtasks come from.
    main.subtasks = {
        store::SubTaskDraft{"s-done",
                            current_kind,
                            "抓取",
                            core::RawJSON(R"({"skill_name":"pick","skill_version":"1.0","intent":{}})"),
                            {},
                            {}},
        store::SubTaskDraft{"s-cur", current_kind, "放下", core::RawJSON(current_definition), {}, {"s-done"}}};
    draft.tasks = {dep, main};
    // The dependent task comes first, the one it waits for second.
    draft.dependencies = {store::TaskDependency{"task-main", "task-dep"}};
    // EXPECT is used throughout Seed because the ASSERT macros return without a value and so do
    // not compile in a function that returns one.
    EXPECT_TRUE(store::validateDraft(draft));
    auto workflow = store::Workflows(*ts_).GetWorkflow("wf-1");
    EXPECT_TRUE(workflow);
    {
      // The transaction sits in its own block so that it is gone before the updates below use the
      // store again.
      auto tx = ts_->db().Begin();
      EXPECT_TRUE(tx);
      EXPECT_TRUE(store::ReplacePlanTx(*tx, *workflow, draft, store::kT0));
      EXPECT_TRUE(tx->Commit());
    }
    // The plan is committed by now, so the rows exist. The summary and evidence set here reappear
    // as "result" and "evidence" in dependency_results.
    Exec(
        "UPDATE tasks SET status = 'completed', result_summary = '脚本已写好', evidence_json = '[\"commit-1\"]' "
        "WHERE id = 'task-dep'");
    Exec("UPDATE tasks SET status = 'running' WHERE id = 'task-main'");
    // execution_ref and evidence_json reappear as "execution_id" and "evidence_refs" in
    // completed_subtasks. No summary is written for the step; the document is expected to give
    // 抓取已完成, the goal 抓取 followed by 已完成.
    Exec(
        "UPDATE subtasks SET status = 'completed', execution_ref = 'exec-1', evidence_json = '[\"photo-1\"]' "
        "WHERE id = 's-done'");
    Exec("UPDATE subtasks SET status = 'running' WHERE id = 's-cur'");

    workflow::TaskExecution execution;
    execution.project.id = "proj-1";
    // The records are read after the updates so that the execution carries the running statuses
    // rather than those the new plan started with.
    execution.workflow = *store::Workflows(*ts_).GetWorkflow("wf-1");
    auto task = store::Workflows(*ts_).GetTask("task-main");
    EXPECT_TRUE(task);
    execution.task = *task;
    auto current = store::Workflows(*ts_).GetSubTask("s-cur");
    EXPECT_TRUE(current);
    // Build demands exactly one subtask, so only the current one goes in. The finished s-done can
    // reach the document only through the store.
    execution.subtasks = {*current};
    return execution;
  }

  // The agent id is derived from the robot id: "r1" gives the agent "robot:r1".
  void AssignRobot(const std::string& robot_id) {
    Exec("UPDATE tasks SET assigned_robot_id = ?, assigned_agent_id = ? WHERE id = 'task-main'",
         {robot_id, "robot:" + robot_id});
  }

  // Each call makes a new prompt builder whose guidance callback returns the given text and
  // records its arguments as project/role, for example "proj-1/query". The callback captures this,
  // so the builder must not outlive the fixture.
  TaskExecutionPrompt Prompt(std::string guidance = "") {
    return TaskExecutionPrompt(areas_.workflows, areas_.pilots, areas_.skill_packages,
                               [this, guidance](const std::string& project_id, const std::string& role) {
                                 guidance_calls_.push_back(project_id + "/" + role);
                                 return core::Result<std::string>(guidance);
                               });
  }

  // The order of these members matters: ts_ is opened with clock_, areas_ is built on *ts_, and
  // packages_ takes areas_, clock_ and the directory. Members are built in this order and
  // destroyed in reverse, so a member has to stand after those it uses.
  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  store::TempDir packages_dir_;
  robot::TestStoreAreas areas_{*ts_};
  robot::SkillPackages packages_{areas_.skill_packages, areas_.pilots, clock_, packages_dir_.path().string()};
  std::vector<std::string> guidance_calls_;
};

TEST_F(ExecutionPromptTest, ExactlyOneSubtaskPerRun) {
  workflow::TaskExecution execution = Seed("developer", "agent_step", "{}");
  auto two = execution;
  // The second entry is a copy of the first, so even a repeated subtask counts as two.
  two.subtasks.push_back(two.subtasks.front());
  auto none = execution;
  none.subtasks.clear();
  for (const auto& bad : {two, none}) {
    auto prompt = Prompt().Build(bad);
    ASSERT_FALSE(prompt);
    // The message is the specific text, then ": " and the text of the wrapped error. core::Is
    // still finds ErrInvalidState through the wrapping.
    EXPECT_EQ(prompt.error().Message(), "Task Agent 每次必须只推进一个 SubTask: 状态或状态迁移非法");
    EXPECT_TRUE(core::Is(prompt.error(), store::ErrInvalidState));
  }
}

TEST_F(ExecutionPromptTest, AgentStepDocument) {
  // The role "query" gets the default sentence, which the check of the full prompt at the end
  // relies on.
  workflow::TaskExecution execution = Seed("query", "agent_step", "{}");
  auto document = Prompt("# Agent Skill: a\nbody").Document(execution);
  ASSERT_TRUE(document) << document.error().Message();

  std::vector<std::string> keys;
  for (const auto& [key, value] : document->items()) keys.push_back(key);
  // Comparing vectors checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"completed_subtasks", "current_skill_contract", "current_subtask",
                                            "dependency_results", "execution_guidance", "interaction_answer",
                                            "live_resource_snapshot", "task", "workflow"}));
  EXPECT_EQ(core::Marshal((*document)["workflow"]),
            R"({"approved_scope":{"robot_ids":["r1"]},"goal":"整理仓库","id":"wf-1","status":"running"})");
  // The assigned ids are empty because AssignRobot was not called, and the criteria are an empty
  // list because the draft set none.
  EXPECT_EQ(core::Marshal((*document)["task"]),
            R"({"assigned_agent_id":"","assigned_robot_id":"","completion_criteria":[],"goal":"搬箱子",)"
            R"("input":{"box":"b1"},"required_role":"query"})");
  EXPECT_EQ(core::Marshal((*document)["dependency_results"]),
            R"([{"evidence":["commit-1"],"goal":"写脚本","result":"脚本已写好","status":"completed",)"
            R"("task_id":"task-dep"}])");
  EXPECT_EQ(core::Marshal((*document)["completed_subtasks"]),
            R"([{"evidence_refs":["photo-1"],"execution_id":"exec-1","result_summary":"抓取已完成",)"
            R"("skill_name":"pick","skill_version":"1.0","status":"completed","subtask_id":"s-done"}])");
  EXPECT_EQ((*document)["current_subtask"]["id"], "s-cur");
  EXPECT_EQ((*document)["execution_guidance"], "# Agent Skill: a\nbody");
  // One Document call asks for guidance once, with the project id and the task's role. The check
  // stands before the Build below, which would add a second entry to the same list.
  EXPECT_EQ(guidance_calls_, (std::vector<std::string>{"proj-1/query"}));
  EXPECT_TRUE((*document)["current_skill_contract"].is_null());
  // With no robot assigned the snapshot is an empty object, whereas a contract or an answer that
  // does not apply is null.
  EXPECT_EQ(core::Marshal((*document)["live_resource_snapshot"]), "{}");
  EXPECT_TRUE((*document)["interaction_answer"].is_null());

  auto prompt = Prompt().Build(execution);
  ASSERT_TRUE(prompt);
  // The JSON follows the marker directly and opens with completed_subtasks, the first key of the
  // document.
  EXPECT_THAT(*prompt, StartsWith(std::string(kDefaultSentence) + " " + std::string(TaskExecutionContract()) +
                                  "\nTask：{\"completed_subtasks\":"));
}

TEST_F(ExecutionPromptTest, AnswerKeepsTheRecordFieldNames) {
  workflow::TaskExecution execution = Seed("developer", "agent_step", "{}");
  store::Interaction answer;
  answer.id = "ia-1";
  answer.reply = R"({"ok":true})";
  answer.created_at = store::kT0;
  answer.answered_at = store::kT0;
  execution.answer = answer;
  auto document = Prompt().Document(execution);
  ASSERT_TRUE(document) << document.error().Message();
  const core::Json& embedded = (*document)["interaction_answer"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : embedded.items()) keys.push_back(key);
  // The keys come in the order of the record's fields, not alphabetically, so moving a field in
  // the conversion fails here too.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "ID",           "ProjectID",      "SessionID",  "Revision",      "WorkflowID",    "TaskID",
                "UIKind",       "SourceRevision", "MapID",      "MapGeneration", "TargetAgentID", "ResponseSchema",
                "Agent",        "Type",           "Status",     "Payload",       "Reply",         "RunID",
                "CheckpointID", "CreatedAt",      "AnsweredAt", "ExpiredAt",     "ExpiresAt",     "CancelledAt",
                "HandledAt",    "HandlingError"}));
  EXPECT_EQ(embedded["ID"], "ia-1");
  // The reply stays one string even though it holds JSON text; it is not parsed into an object.
  EXPECT_EQ(embedded["Reply"], R"({"ok":true})");
  // The time falls on a whole second, so the nanosecond format prints no fraction.
  EXPECT_EQ(embedded["AnsweredAt"], "2026-12-16T12:00:00Z");
  EXPECT_TRUE(embedded["HandledAt"].is_null());
}

TEST_F(ExecutionPromptTest, LiveResourceSnapshot) {
  workflow::TaskExecution execution = Seed("robot", "robot_skill", "{}");
  AssignRobot("r1");
  // Without this second read the execution would keep the empty assigned_robot_id it copied before
  // AssignRobot ran.
  execution.task = *store::Workflows(*ts_).GetTask("task-main");

  // No pilot record to read: an empty object, no error.
  auto unread = Prompt().Document(execution);
  ASSERT_TRUE(unread) << unread.error().Message();
  EXPECT_EQ(core::Marshal((*unread)["live_resource_snapshot"]), "{}");

  store::RobotPilot pilot;
  pilot.pilot_instance_id = "pilot-1";
  pilot.robot_id = "r1";
  pilot.status = "online";
  pilot.robot_status = "idle";
  pilot.ability_framework_status = "ready";
  pilot.current_execution_id = "exec-9";
  pilot.configuration = core::RawJSON(R"({"sdk":{}})");
  pilot.revision = 1;
  pilot.last_seen_at = store::kT0;
  ASSERT_TRUE(store::RobotPilots(*ts_).SaveRobotPilot(pilot));
  // The execution is the same as before and only the store has gained a pilot record, so the
  // snapshot must be read at the time Document runs.
  auto read = Prompt().Document(execution);
  ASSERT_TRUE(read) << read.error().Message();
  // The three distances read 0 because the configuration has no sdk options. The pilot's status
  // appears as "pilot_status", next to the separate "robot_status".
  EXPECT_EQ(core::Marshal((*read)["live_resource_snapshot"]),
            R"({"ability_framework_status":"ready","base_footprint_radius_m":0,"current_execution_id":"exec-9",)"
            R"("manipulation_work_distance_m":0,"navigation_resolution_m":0,"pilot_status":"online",)"
            R"("robot_id":"r1","robot_status":"idle"})");
  // A step definition naming no skill has no contract.
  EXPECT_TRUE((*read)["current_skill_contract"].is_null());
}

TEST_F(ExecutionPromptTest, CurrentSkillContractComesFromTheRobotsEnabledSkills) {
  workflow::TaskExecution execution = Seed("robot", "robot_skill", "{}");
  AssignRobot("r1");
  execution.task = *store::Workflows(*ts_).GetTask("task-main");
  store::RobotPilot pilot;
  pilot.pilot_instance_id = "p-r1";
  pilot.robot_id = "r1";
  pilot.status = "online";
  pilot.robot_status = "idle";
  pilot.ability_framework_status = "ready";
  // One option of each sort: 0.3 is usable and is kept, while the text "x" and the negative -1
  // must both come out as 0 in the snapshot checked below.
  pilot.configuration =
      core::RawJSON(R"({"sdk":{"options":{"base_footprint_radius_m":0.3,"navigation_resolution_m":"x",)"
                    R"("manipulation_work_distance_m":-1}}})");
  pilot.last_seen_at = clock_.Now();
  ASSERT_TRUE(store::RobotPilots(*ts_).SaveRobotPilot(pilot));
  // Two versions of the same skill, both installed; they differ only in version and in whether
  // they are enabled.
  std::vector<store::RobotPilotSkill> skills(2);
  for (auto& skill : skills) {
    skill.pilot_instance_id = "p-r1";
    skill.name = "pick";
    skill.status = "installed";
    skill.enabled = true;
  }
  skills[0].version = "1.0";
  skills[1].version = "2.0";
  skills[1].enabled = false;
  ASSERT_TRUE(store::RobotPilots(*ts_).ReplaceRobotPilotSkills("p-r1", skills));
  // Both versions are published, so the refusal of 2.0 below cannot come from a missing package.
  for (const char* version : {"1.0", "2.0"}) {
    std::istringstream archive(skillarchive::MakeTestZip({skillarchive::ZipFile(
        "SKILL.md", skillarchive::RobotSkillManifest("pick", version, "", std::string("# Pick ") + version))}));
    auto published = packages_.PublishSkillArchive(archive);
    ASSERT_TRUE(published) << published.error().Message();
  }

  // Installed but not enabled.
  execution.subtasks.front().spec_json = core::RawJSON(R"({"skill_name":"pick","skill_version":"2.0","intent":{}})");
  // The new definition exists only in the execution, while the stored s-cur row still holds {}.
  // The prompt therefore reads the current step from the execution it is given.
  auto disabled = Prompt().Build(execution);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Message(), "当前 Robot 未安装或未启用 Skill pick@2.0: 状态或状态迁移非法");
  EXPECT_TRUE(core::Is(disabled.error(), store::ErrInvalidState));

  // Without a version the first enabled skill of the name.
  execution.subtasks.front().spec_json = core::RawJSON(R"({"skill_name":"pick","intent":{"box":"b1"}})");
  auto document = Prompt().Document(execution);
  ASSERT_TRUE(document) << document.error().Message();
  const core::Json& contract = (*document)["current_skill_contract"];
  EXPECT_EQ(contract["name"], "pick");
  // 2.0 is disabled, which leaves 1.0 as the only candidate for the name.
  EXPECT_EQ(contract["version"], "1.0");
  // This is the text passed as the last argument of RobotSkillManifest, so the documentation comes
  // from the published archive.
  EXPECT_EQ(contract["documentation"], "# Pick 1.0");
  const core::Json& snapshot = (*document)["live_resource_snapshot"];
  EXPECT_EQ(snapshot["base_footprint_radius_m"], 0.3);
  EXPECT_EQ(snapshot["navigation_resolution_m"], 0);
  EXPECT_EQ(snapshot["manipulation_work_distance_m"], 0);

  // A role other than "robot" gets no contract whatever its step definition names.
  execution.task.required_role = "developer";
  // The step still names pick and the robot is still assigned, so the role alone makes the
  // contract null.
  auto worker = Prompt().Document(execution);
  ASSERT_TRUE(worker);
  EXPECT_TRUE((*worker)["current_skill_contract"].is_null());
}

TEST_F(ExecutionPromptTest, RobotStepDefinitionThatCannotBeRead) {
  // The first definition is a list instead of an object, the second has a number as the skill
  // name. validateDraft in Seed accepts both, so the wrong shape is noticed only when the prompt
  // is built.
  for (const char* definition : {"[1]", R"({"skill_name":7})"}) {
    workflow::TaskExecution execution = Seed("robot", "robot_skill", definition);
    auto prompt = Prompt().Build(execution);
    ASSERT_FALSE(prompt) << definition;
    // Only the prefix is compared, since the rest of the message differs with the definition.
    EXPECT_THAT(prompt.error().Message(), StartsWith("解析当前 Robot SubTask: ")) << definition;
    // The next round seeds the same ids again, so the plan has to go first. Dependency rows are
    // deleted before the subtasks and tasks they link.
    Exec("DELETE FROM subtask_dependencies");
    Exec("DELETE FROM subtasks");
    Exec("DELETE FROM task_dependencies");
    Exec("DELETE FROM tasks");
  }
}

TEST_F(ExecutionPromptTest, GuidanceErrorIsReturned) {
  workflow::TaskExecution execution = Seed("developer", "agent_step", "{}");
  // The fixture's Prompt() cannot be used here because its guidance callback always succeeds.
  TaskExecutionPrompt prompt(
      areas_.workflows, areas_.pilots, areas_.skill_packages,
      [](const std::string&, const std::string&) -> core::Result<std::string> { return core::Fail("profile gone"); });
  auto built = prompt.Build(execution);
  ASSERT_FALSE(built);
  // The message is exactly the callback's own: Build passes the error on without adding a prefix.
  EXPECT_EQ(built.error().Message(), "profile gone");
}

TEST(ExecutionGuidanceTest, EmptyWithoutSkillStore) {
  auto ts = store::OpenTestStore();
  store::Conversations conversations(*ts);
  store::Projects projects(*ts);
  runtime::SessionProject project(conversations, projects, {});
  // The second argument is left empty and the test inserts no project, yet For succeeds with an
  // empty text. Absent guidance is thus a normal result and not an error.
  ExecutionGuidance guidance(project, {});
  auto text = guidance.For("proj-1", "developer");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
}

}  // namespace
}  // namespace talveron::agent::tasks
