// Planning runs end to end: a scripted model answers through the run
// driver, corrected once by the answer check.
#include <gtest/gtest.h>

#include <sstream>

#include "internal/agent/tasks/tasks_testing.h"
#include "internal/robot/skill_packages.h"
#include "internal/robot/store_areas_testing.h"
#include "internal/skillarchive/skill_zip_testing.h"
#include "internal/store/workflows.h"

namespace talveron::agent::tasks {
namespace {

// The script holds two answers: the first names a skill "x" at version "1" that the robot lacks,
// the second the published "pick" at "1.0.0". The accepted result must come from the second, with
// both model calls inside one run.
TEST(TaskPlanningRunTest, RobotPlanIsCorrectedOnceThenAccepted) {
  TaskRunsFixture f;
  store::TempDir temp;
  robot::TestStoreAreas areas(*f.st);
  robot::SkillPackages packages(areas.skill_packages, areas.pilots, f.clock, temp.path().string());
  std::istringstream archive(skillarchive::MakeTestZip(
      {skillarchive::ZipFile("SKILL.md", skillarchive::RobotSkillManifest("pick", "1.0.0"))}));
  ASSERT_TRUE(packages.PublishSkillArchive(archive));
  store::Task task = f.AddRobotTask();
  f.AddPilot();

  // Both answers are queued before the call, because the model takes one turn from the front of
  // its queue per call and returns an error once the queue is empty.
  f.model->Answer(R"({"summary":"抓取","subtasks":[{"id":"s1","kind":"robot_skill","goal":"抓取",)"
                  R"("spec":{"skill_name":"x","skill_version":"1","intent":{}}}]})");
  f.model->Answer(R"({"summary":"抓取货箱","subtasks":[{"id":"s1","kind":"robot_skill","goal":"抓取",)"
                  R"("spec":{"skill_name":"pick","skill_version":"1.0.0","intent":{"object":"box"}},)"
                  R"("completion_criteria":{"held":true}}]})");
  auto result = f.runs->PlanTaskWithResult(core::Context::Background(), f.PlanRequest(task));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->summary, "抓取货箱");
  ASSERT_EQ(result->subtasks.size(), 1u);
  // The spec is compared as text in the order the model wrote it, so parsing and writing it again
  // with sorted keys would fail here.
  EXPECT_EQ(core::RawText(result->subtasks[0].spec_json),
            R"({"skill_name":"pick","skill_version":"1.0.0","intent":{"object":"box"}})");

  const auto inputs = f.model->Inputs();
  ASSERT_EQ(inputs.size(), 2u);
  const std::string prompt = LastUserText(inputs[0]);
  EXPECT_NE(prompt.find("\n当前 Task：{\"task\":{\"id\":\"task-robot\""), std::string::npos) << prompt;
  // The position is kept so that the search for "pick" below starts inside the catalog and cannot
  // be met by text from the task part before it.
  const size_t catalog = prompt.find("\n已分配 Robot 的统一执行目录：{\"robot\":{\"id\":\"r1\"");
  ASSERT_NE(catalog, std::string::npos) << prompt;
  // Nothing may follow the catalog: the prompt ends with the close of its last list and of its
  // object.
  EXPECT_TRUE(prompt.ends_with("]}")) << prompt;
  EXPECT_NE(prompt.find(R"("name":"pick","version":"1.0.0")", catalog), std::string::npos);
  EXPECT_EQ(prompt.find("required_actions"), std::string::npos);
  // The complaint reaches the model as the latest user message of the second call; "x@1" joins the
  // name and version from the first answer.
  EXPECT_NE(LastUserText(inputs[1]).find("SubTask \"s1\" 引用了当前 Robot 未安装启用的 Skill \"x@1\""),
            std::string::npos);

  auto runs = f.Runs("task-robot");
  // The correction continues the same run, so two model calls leave a single record.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].kind, "task_planning");
  EXPECT_EQ(runs[0].status, "completed");
}

// The answer's summary has no place in PlanTask's result, which is the list of drafts alone. A
// task without a robot also gets no catalog section in its prompt.
TEST(TaskPlanningRunTest, DeveloperPlanKeepsOnlyTheSubtasks) {
  TaskRunsFixture f;
  f.model->Answer(R"({"summary":"两步","subtasks":[{"id":"a","kind":"agent_step","goal":"写"},)"
                  R"({"id":"b","kind":"agent_step","goal":"查","depends_on":["a"]}]})");
  auto drafts = f.runs->PlanTask(core::Context::Background(), f.PlanRequest(f.task));
  ASSERT_TRUE(drafts) << drafts.error().Message();
  ASSERT_EQ(drafts->size(), 2u);
  EXPECT_EQ((*drafts)[1].depends_on, (std::vector<std::string>{"a"}));
  const std::string prompt = LastUserText(f.model->Inputs().at(0));
  // The text stops right after the task's goal and its closing braces, where a robot task's prompt
  // would go on with the catalog.
  EXPECT_TRUE(prompt.ends_with("\"goal\":\"写报告\"}}")) << prompt;
  EXPECT_EQ(prompt.find("统一执行目录"), std::string::npos);
}

}  // namespace
}  // namespace talveron::agent::tasks
