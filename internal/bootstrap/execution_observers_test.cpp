// The map checkpoint of simulated robots, the first of the robot service's
// execution observers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/bootstrap/robot_map_checkpoint.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap {
namespace {

// Records as a test sets them; every read is counted.
class Records final : public RobotCheckpointRecords {
 public:
  core::Result<std::string> ActivePilotBackend(const std::string& robot_id) override {
    reads.push_back("pilot " + robot_id);
    return backend;
  }
  core::Result<std::string> SubTaskStatus(const std::string& subtask_id) override {
    reads.push_back("subtask " + subtask_id);
    return subtask_status;
  }
  core::Result<RobotScenePlace> LatestRobotRuntime(const core::Context&, const std::string& robot_id) override {
    reads.push_back("runtime " + robot_id);
    return runtime;
  }

  // The defaults describe the case in which a checkpoint is taken. A test case spoils one of them
  // through its setup, so its result can be traced to that value.
  core::Result<std::string> backend = std::string("mujoco");
  core::Result<std::string> subtask_status = std::string("running");
  // The project has to equal the project_id that Completed sets, otherwise each case would end in
  // the project mismatch error.
  core::Result<RobotScenePlace> runtime = RobotScenePlace{"p1", "inst-1"};
  std::vector<std::string> reads;
};

class Scenes final : public SceneCheckpointTaker {
 public:
  core::Status TakeSceneCheckpoint(const core::Context&, const std::string& project_id, const std::string& instance_id,
                                   const std::string& reason) override {
    // Noted before the error is considered, so a failed attempt is listed too. The "runtime down"
    // case relies on this.
    taken.push_back(project_id + " " + instance_id + " " + reason);
    if (!error.empty()) return core::Fail(error);
    return core::Ok();
  }
  std::vector<std::string> taken;
  std::string error;
};

// Builds an execution that meets the conditions for a checkpoint as far as the skill allows. Its
// ids fit the defaults of Records.
store::RobotExecution Completed(const std::string& skill) {
  store::RobotExecution e;
  e.id = "rex-1";
  e.project_id = "p1";
  e.subtask_id = "st-1";
  e.robot_id = "r1";
  e.skill_name = skill;
  e.status = "completed";
  return e;
}

TEST(RobotMapCheckpointObserver, CompletedGraspsAndPlacesOfSimulatedRobots) {
  struct Case {
    std::string name;
    store::RobotExecution execution;
    std::function<void(Records&, Scenes&)> setup;
    std::vector<std::string> taken;
    std::string error;  // "" for success
  };
  // Starts from the accepted execution and changes the status alone, so that nothing else can
  // explain the missing checkpoint.
  const auto running = [] {
    auto e = Completed("place-object");
    e.status = "running";
    return e;
  }();
  const auto no_subtask = [] {
    auto e = Completed("place-object");
    e.subtask_id.clear();
    return e;
  }();
  // Three outcomes occur: a checkpoint is requested, the change is passed over without an error,
  // or a lookup or check fails before any request. In "no pilot" the record's error comes back
  // unchanged, while "no runtime" expects it behind a prefix.
  const std::vector<Case> cases = {
      {"place", Completed("place-object"), nullptr, {"p1 inst-1 robot_place_completed"}, ""},
      {"grasp", Completed("grasp-object"), nullptr, {"p1 inst-1 robot_grasp_completed"}, ""},
      {"still running", running, nullptr, {}, ""},
      {"another skill", Completed("carry"), nullptr, {}, ""},
      {"no subtask", no_subtask, nullptr, {}, ""},
      {"a real robot",
       Completed("place-object"),
       [](Records& r, Scenes&) { r.backend = std::string("isaac"); },
       {},
       ""},
      {"completed before",
       Completed("place-object"),
       [](Records& r, Scenes&) { r.subtask_status = std::string("completed"); },
       {},
       ""},
      {"no pilot",
       Completed("place-object"),
       [](Records& r, Scenes&) { r.backend = core::Fail("记录不存在"); },
       {},
       "记录不存在"},
      {"no runtime",
       Completed("place-object"),
       [](Records& r, Scenes&) { r.runtime = core::Fail("robot runtime instance not found"); },
       {},
       "查找 Robot 对应场景实例: robot runtime instance not found"},
      {"another project",
       Completed("place-object"),
       [](Records& r, Scenes&) { r.runtime = RobotScenePlace{"p2", "inst-1"}; },
       {},
       "Robot Runtime 与 Execution Project 不一致"},
      {"no scene",
       Completed("place-object"),
       [](Records& r, Scenes&) { r.runtime = RobotScenePlace{"p1", ""}; },
       {},
       "Robot Runtime 缺少 scene_instance_id"},
      {"runtime down",
       Completed("place-object"),
       [](Records&, Scenes& s) { s.error = "仿真 Runtime 不可用"; },
       {"p1 inst-1 robot_place_completed"},
       "仿真 Runtime 不可用"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Records records;
    Scenes scenes;
    // Cases without changes carry a null function, and calling an empty std::function would throw.
    if (c.setup) c.setup(records, scenes);
    RobotMapCheckpointObserver observer(records, scenes);
    // Every case uses the same event type, even the one still running, so it is the execution's
    // status that decides there.
    auto observed = observer.OnRobotExecutionChanged(core::Context::Background(), c.execution, "execution.terminal",
                                                     core::Json::object());
    // Checked before the result and for failing cases too, because an error may come with a
    // request ("runtime down") or without one ("no scene").
    EXPECT_EQ(scenes.taken, c.taken);
    if (c.error.empty()) {
      EXPECT_TRUE(observed) << observed.error().Message();
    } else {
      // Fatal, because the next line reads the error, which exists only on failure. It ends the
      // whole test, so later cases do not run.
      ASSERT_FALSE(observed);
      EXPECT_EQ(observed.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace talveron::bootstrap
