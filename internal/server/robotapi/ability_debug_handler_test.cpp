// The ability debug routes over HTTP, behind the API's middlewares and
// login: their input checks and how the robot service's refusals answer.
#include "internal/server/robotapi/ability_debug_handler.h"
#include "internal/robot/store_areas_testing.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/robot/robot_testing.h"
#include "internal/robot/service.h"
#include "internal/server/api/api_testing.h"
#include "internal/server/http/http_testing.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::server::robotapi::ability_debug_handler_test {
namespace {

// An idle pilot whose only ability instance, "arm", lists Pick and GetExecution. The second is
// there to be refused: RefusalsOfTheService expects 409 for it although it is declared.
store::RobotPilot Pilot(const std::string& id, const std::string& robot) {
  store::RobotPilot p;
  p.pilot_instance_id = id;
  p.robot_id = robot;
  p.robot_status = "idle";
  p.abilities = *core::Parse(R"([{"instance_id":"arm","tasks":["Pick","GetExecution"]}])");
  return p;
}

// The exact text of an error answer, closing newline included. The arguments go in unescaped, so
// they must hold no quotes or backslashes.
std::string ErrorBody(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

class AbilityDebugRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here ends SetUp, and gtest then skips the test body, so the tests can use
    // api_ and reg_ unchecked.
    auto started = api::TestAPIServer::Start(ts_, clock_, {AbilityDebugRoutes(handler_)});
    ASSERT_TRUE(started) << started.error().Message();
    api_ = std::move(*started);
    auto reg = service_.Connect(Pilot("p1", "r1"));
    ASSERT_TRUE(reg) << reg.error().Message();
    reg_ = *reg;
  }
  // Drops the server while the handler and service its routes refer to still exist.
  void TearDown() override { api_.reset(); }

  http::ClientResponse Post(const std::string& target, const std::string& body) {
    return api_->Do("POST", target, body);
  }

  // The order matters: members are built top to bottom and later ones use earlier ones, the store
  // the clock, the service the areas, sink and clock, the handler the service. Destruction runs
  // the other way.
  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  robot::RecordingEventSink sink_;
  robot::TestStoreAreas areas_{*ts_};
  robot::Service service_{areas_.Areas(), sink_, clock_};
  AbilityDebugHandler handler_{service_};
  std::unique_ptr<api::TestAPIServer> api_;
  robot::PilotRegistration reg_;
};

// Missing, empty and mistyped texts, a wrong input type and bodies that are no object must give
// the identical 400.
TEST_F(AbilityDebugRoutesTest, AStartNeedsBothTexts) {
  const char* bodies[] = {
      R"({"task_name":"Pick"})",
      R"({"ability_instance_id":"arm"})",
      R"({"ability_instance_id":"arm","task_name":""})",
      R"({"ability_instance_id":"arm","task_name":5})",
      R"({"ability_instance_id":"arm","task_name":"Pick","input":[1]})",
      R"({"ability_instance_id":"arm","task_name":"Pick","input":"x"})",
      R"(["arm","Pick"])",
      "null",
      "",
      "not json",
  };
  for (const char* body : bodies) {
    auto r = Post("/api/v1/devices/r1/abilities/debug", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, ErrorBody("BAD_REQUEST", "ability_instance_id 和 task_name 必填")) << body;
  }
  EXPECT_EQ(service_.PendingCommands(), 0u);
  // Texts are not trimmed: blanks pass the check and reach the service.
  auto blank = Post("/api/v1/devices/r1/abilities/debug", R"({"ability_instance_id":" ","task_name":"Pick"})");
  // 404 rather than 400 shows that the service looked for an instance named " " and found none.
  EXPECT_EQ(blank.status, 404);
}

TEST_F(AbilityDebugRoutesTest, RefusalsOfTheService) {
  // p2 is saved but not connected, so r2 is a known robot that is offline and answers 503; r9 is
  // in no record and answers 404.
  store::RobotPilot other = Pilot("p2", "r2");
  ASSERT_TRUE(store::RobotPilots(*ts_).SaveRobotPilot(other));
  struct Case {
    const char* target;
    const char* body;
    int status;
    std::string want;
  };
  // The rows for "gripper" and for r9 expect the same 404: an unknown instance is not told apart
  // from an unknown robot.
  const Case cases[] = {
      {"/api/v1/devices/r1/abilities/debug", R"({"ability_instance_id":"arm","task_name":"GetExecution"})", 409,
       ErrorBody("ABILITY_TASK_UNAVAILABLE", "Ability 实例未声明该调试 Task")},
      {"/api/v1/devices/r1/abilities/debug", R"({"ability_instance_id":"gripper","task_name":"Pick"})", 404,
       ErrorBody("ROBOT_NOT_FOUND", "记录不存在")},
      {"/api/v1/devices/r9/abilities/debug", R"({"ability_instance_id":"arm","task_name":"Pick"})", 404,
       ErrorBody("ROBOT_NOT_FOUND", "记录不存在")},
      {"/api/v1/devices/r2/abilities/debug", R"({"ability_instance_id":"arm","task_name":"Pick"})", 503,
       ErrorBody("PILOT_OFFLINE", "Pilot 当前不在线")},
      {"/api/v1/devices/r2/abilities/debug/debug-1/stop", "", 503, ErrorBody("PILOT_OFFLINE", "Pilot 当前不在线")},
      {"/api/v1/devices/r9/abilities/debug/debug-1/stop", "", 404, ErrorBody("ROBOT_NOT_FOUND", "记录不存在")},
  };
  for (const Case& c : cases) {
    auto r = Post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.want) << c.target << " " << c.body;
  }

  // Overwrites p1's stored row while its connection stays open, so the 409 below comes from the
  // saved status and not from a lost pilot.
  store::RobotPilot busy = Pilot("p1", "r1");
  busy.robot_status = "busy";
  ASSERT_TRUE(store::RobotPilots(*ts_).SaveRobotPilot(busy));
  auto r = Post("/api/v1/devices/r1/abilities/debug", R"({"ability_instance_id":"arm","task_name":"Pick"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, ErrorBody("ROBOT_BUSY", "Robot 已有活动 Execution"));
  EXPECT_EQ(service_.PendingCommands(), 0u);
}

TEST_F(AbilityDebugRoutesTest, AcceptedStartAndStop) {
  // "x" is an unknown member and must be ignored. In input, "b" stands before "a" to show that the
  // answer keeps the order sent.
  auto started = Post("/api/v1/devices/r1/abilities/debug",
                      R"({"ability_instance_id":"arm","task_name":"Pick","input":{"b":1,"a":[true]},"x":0})");
  ASSERT_EQ(started.status, 202) << started.body;
  // The id is made by the service, so it is taken from the answer and put into the expected text;
  // the rest is fixed, the time by the fake clock.
  auto record = (*core::Parse(started.body))["debug_execution"];
  const std::string id = record["id"];
  EXPECT_EQ(started.body, R"({"debug_execution":{"id":")" + id +
                              R"(","robot_id":"r1","ability_instance_id":"arm","task_name":"Pick",)"
                              R"("status":"starting","input":{"b":1,"a":[true]},"revision":1,)"
                              R"("started_at":"2026-01-01T00:00:00Z"}})"
                              "\n");
  auto command = reg_.commands->TryReceive();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->type, "ability.debug.start");

  // The body is no JSON and must not matter, since the stop route does not read it.
  auto stopped = Post("/api/v1/devices/r1/abilities/debug/" + id + "/stop", "ignored");
  ASSERT_EQ(stopped.status, 202) << stopped.body;
  // The revision goes from 1 to 2, and the stop record carries no instance, task or input.
  EXPECT_EQ(stopped.body, R"({"debug_execution":{"id":")" + id +
                              R"(","robot_id":"r1","status":"stopping","revision":2}})"
                              "\n");
}

}  // namespace
}  // namespace talveron::server::robotapi::ability_debug_handler_test
