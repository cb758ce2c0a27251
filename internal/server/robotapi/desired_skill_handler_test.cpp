// The desired-skill routes over HTTP, behind the API's middlewares and
// login, on a robot service of their own.
#include "internal/server/robotapi/desired_skill_handler.h"
#include "internal/robot/store_areas_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/robot/robot_testing.h"
#include "internal/robot/service.h"
#include "internal/server/api/api_testing.h"
#include "internal/server/http/http_testing.h"
#include "internal/store/enrollments.h"
#include "internal/store/robot_skill_packages.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::server::robotapi {
namespace {

// One store, service and server per test, with version 1 of package "s" saved. No pilot is
// connected until a test calls Register.
class DesiredSkillRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = api::TestAPIServer::Start(ts_, clock_, {DesiredSkillRoutes(handler_)});
    ASSERT_TRUE(started) << started.error().Message();
    api_ = std::move(*started);
    store::RobotSkillPackage pkg;
    pkg.name = "s";
    pkg.version = "1";
    pkg.category = "robot_skill";
    pkg.package_path = "/packages/s/1/package.zip";
    ASSERT_TRUE(store::RobotSkillPackages(*ts_).SaveRobotSkillPackage(pkg));
  }
  // The server goes first, so no request can start new background work during the wait; the wait
  // ends that work before the store and service are destroyed.
  void TearDown() override {
    api_.reset();
    service_.WaitBackgroundTasks();
  }

  // Gives the status and the parsed body. A body that is no JSON comes back as a JSON text, so a
  // failed check can still print it.
  std::pair<int, core::Json> Call(const std::string& method, const std::string& target) {
    auto r = api_->Do(method, target, method == "POST" ? "{}" : "");
    auto parsed = core::Parse(r.body);
    return {r.status, parsed ? *parsed : core::Json(r.body)};
  }
  // An online pilot p1 of robot r1, once its registration's pass is done.
  robot::PilotRegistration Register() {
    store::RobotPilot p;
    p.pilot_instance_id = "p1";
    p.robot_id = "r1";
    p.robot_status = "idle";
    auto reg = service_.Connect(p);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(reg) << reg.error().Message();
    // Waiting here lets the registration's own work finish, so that it does not mix with what a
    // test's requests set off later.
    service_.WaitBackgroundTasks();
    return reg ? *reg : robot::PilotRegistration{};
  }
  std::vector<store::RobotDesiredSkill> Desires(const std::string& robot) {
    auto list = store::Enrollments(*ts_).ListRobotDesiredSkills(robot);
    return list ? *list : std::vector<store::RobotDesiredSkill>{};
  }

  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  robot::RecordingEventSink sink_;
  robot::TestStoreAreas areas_{*ts_};
  robot::Service service_{areas_.Areas(), sink_, clock_};
  DesiredSkillHandler handler_{service_};
  std::unique_ptr<api::TestAPIServer> api_;
};

// r9 has no pilot, so "robot" is null, but the desire must be stored and accepted all the same.
TEST_F(DesiredSkillRoutesTest, ActionsDesireTheSkillOfARobotWithoutADevice) {
  struct Case {
    const char* action;
    bool enabled;
  } cases[] = {{"install", true}, {"enable", true}, {"disable", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto [status, body] = Call("POST", std::string("/api/v1/devices/r9/skills/s/1/") + c.action);
    ASSERT_EQ(status, 202) << body;
    core::Json want = {{"accepted", true},
                       {"desired_skill",
                        {{"robot_id", "r9"},
                         {"name", "s"},
                         {"version", "1"},
                         {"enabled", c.enabled},
                         {"updated_at", "2026-01-01T00:00:00Z"}}},
                       {"robot", nullptr}};
    // Keys in ascending order.
    EXPECT_EQ(core::Marshal(body), core::Marshal(want));
    // Still one entry after each action, though the three run on the same robot without a reset: a
    // repeated desire replaces the stored one.
    ASSERT_EQ(Desires("r9").size(), 1u);
    EXPECT_EQ(Desires("r9")[0].enabled, c.enabled);
  }
}

TEST_F(DesiredSkillRoutesTest, RefusedRequests) {
  // Gives the removal cases something to remove. It has version 1 while their paths say 7, so an
  // empty list at the end also shows that the path's version is ignored.
  ASSERT_TRUE(service_.SetDesiredSkill("r9", "s", "1", true));
  // In the blank cases %20 is a space and %09 a tab. The path segment is there and the route
  // matches, so the 400 comes from the check of the values.
  struct Case {
    const char* name;
    std::string method, target;
    int status;
    std::string code, message;
  } cases[] = {
      {"unknown action", "POST", "/api/v1/devices/r9/skills/s/1/restart", 404, "ROBOT_SKILL_ACTION_UNKNOWN",
       "未知 Robot Skill 操作"},
      {"an action in capitals", "POST", "/api/v1/devices/r9/skills/s/1/Enable", 404, "ROBOT_SKILL_ACTION_UNKNOWN",
       "未知 Robot Skill 操作"},
      {"blank robot id", "POST", "/api/v1/devices/%20/skills/s/1/install", 400, "BAD_REQUEST",
       "robot_id、name 和 version 必填"},
      {"blank name", "POST", "/api/v1/devices/r1/skills/%09/1/enable", 400, "BAD_REQUEST",
       "robot_id、name 和 version 必填"},
      {"blank version", "POST", "/api/v1/devices/r1/skills/s/%20%20/disable", 400, "BAD_REQUEST",
       "robot_id、name 和 version 必填"},
      {"uninstall on a robot without pilot", "POST", "/api/v1/devices/r9/skills/s/7/uninstall", 404, "ROBOT_NOT_FOUND",
       "记录不存在"},
      {"delete on a robot without pilot", "DELETE", "/api/v1/devices/r9/skills/s/7", 404, "ROBOT_NOT_FOUND",
       "记录不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = Call(c.method, c.target);
    EXPECT_EQ(status, c.status) << body;
    core::Json want = {{"error", {{"code", c.code}, {"message", c.message}}}};
    EXPECT_EQ(body, want);
  }
  // The removals deleted the desire before they failed; the blank ones
  // stored nothing.
  EXPECT_TRUE(Desires("r9").empty());
  EXPECT_TRUE(Desires("r1").empty());
}

TEST_F(DesiredSkillRoutesTest, AnOnlineRobotIsAnsweredWithItsViewAndGetsTheCommands) {
  auto reg = Register();
  auto [status, body] = Call("POST", "/api/v1/devices/r1/skills/s/1/install");
  ASSERT_EQ(status, 202) << body;
  EXPECT_EQ(body["robot"]["robot_id"], "r1");
  EXPECT_EQ(body["robot"]["status"], "idle");
  auto install = reg.commands->TryReceive();
  ASSERT_TRUE(install);
  EXPECT_EQ(install->type, "skill.install");
  EXPECT_EQ(install->payload["name"], "s");

  // "uninstall" answers the empty desired skill; DELETE "removed". Both
  // ignore the version of the path.
  auto [uninstalled, ubody] = Call("POST", "/api/v1/devices/r1/skills/s/anything/uninstall");
  ASSERT_EQ(uninstalled, 202) << ubody;
  // Every field has its zero value, and the time prints as year 1.
  EXPECT_EQ(ubody["desired_skill"], core::Parse(R"({"robot_id":"","name":"","version":"","enabled":false,)"
                                                R"("updated_at":"0001-01-01T00:00:00Z"})")
                                        .value());
  EXPECT_EQ(ubody["robot"]["robot_id"], "r1");
  EXPECT_TRUE(Desires("r1").empty());

  // The uninstall removed the desire, so a new one is needed for DELETE to have something to
  // remove.
  ASSERT_TRUE(service_.SetDesiredSkill("r1", "s", "1", false));
  auto [deleted, dbody] = Call("DELETE", "/api/v1/devices/r1/skills/s/other");
  ASSERT_EQ(deleted, 202) << dbody;
  EXPECT_EQ(dbody["accepted"], true);
  EXPECT_EQ(dbody["removed"], true);
  EXPECT_EQ(dbody["robot"]["robot_id"], "r1");
  // The two removal routes differ just here: DELETE answers "removed" and leaves "desired_skill"
  // out.
  EXPECT_FALSE(dbody.contains("desired_skill"));
  EXPECT_TRUE(Desires("r1").empty());

  // A full command queue: the desire is stored, the failure answered.
  store::RobotSkillPackage two;
  two.name = "s";
  two.version = "2";
  two.package_path = "/packages/s/2/package.zip";
  ASSERT_TRUE(store::RobotSkillPackages(*ts_).SaveRobotSkillPackage(two));
  // Sends as many commands as the queue holds, and each must be accepted. That works only if the
  // queue is empty at this point; a command left over from the steps above would make the last
  // send fail.
  for (size_t i = 0; i < robot::kPilotCommandQueueSize; ++i) {
    ASSERT_TRUE(service_.SendCommand("p1", "agent.reply", nullptr));
  }
  // Enabling version 2 has to send the pilot a command, which no longer fits; hence 500 instead of
  // 202.
  auto [full, fbody] = Call("POST", "/api/v1/devices/r1/skills/s/2/enable");
  EXPECT_EQ(full, 500);
  EXPECT_EQ(fbody,
            core::Parse(R"({"error":{"code":"ROBOT_OPERATION_FAILED","message":"Pilot 命令队列已满"}})").value());
  // The desire was stored before the command was tried, and the error does not take it back.
  EXPECT_EQ(Desires("r1").size(), 1u);
}

}  // namespace
}  // namespace talveron::server::robotapi
