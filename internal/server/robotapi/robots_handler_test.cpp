// The device routes over HTTP, behind the API's middlewares and login.
#include "internal/server/robotapi/robots_handler.h"
#include "internal/robot/store_areas_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/robots.h"
#include "internal/robot/robot_testing.h"
#include "internal/robot/service.h"
#include "internal/server/api/api_testing.h"
#include "internal/server/http/http_testing.h"
#include "internal/store/projects.h"
#include "internal/store/robot_executions.h"
#include "internal/store/store_testing.h"
#include "internal/store/users.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"

namespace talveron::server::robotapi {
namespace {

using ::testing::ElementsAre;

// Model and backend are the same for each pilot, so tests can tell robots apart only by id and
// status.
store::RobotPilot Pilot(const std::string& id, const std::string& robot, const std::string& robot_status) {
  store::RobotPilot p;
  p.pilot_instance_id = id;
  p.robot_id = robot;
  p.robot_model = "arm-7";
  p.backend = "mujoco";
  p.robot_status = robot_status;
  return p;
}

// Runs the real handler, service and store behind a test server, so a request passes through
// routing and login as well. Get sends the server's token; a test of the login gate has to call
// the client directly.
class DeviceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started =
        api::TestAPIServer::Start(ts_, clock_, {DeviceRoutes(handler_)}, {.io_timeout = std::chrono::seconds(10)});
    // The assertion must come before the dereference below: a failed start has no server to move
    // out.
    ASSERT_TRUE(started) << started.error().Message();
    api_ = std::move(*started);
    auto admin = store::Users(*ts_).GetByUsername("admin");
    ASSERT_TRUE(admin);
    admin_id_ = admin->id;
  }
  // Destroys the server while the handler, service and store that its routes use still exist.
  void TearDown() override { api_.reset(); }

  http::ClientResponse Get(const std::string& target) { return api_->client().Get(target, api_->token()); }
  // An unexpected status is reported with the body but does not end the test. A body that does not
  // parse becomes a null Json, so the caller's comparisons fail on it.
  core::Json GetJson(const std::string& target, int want_status = 200) {
    auto r = Get(target);
    EXPECT_EQ(r.status, want_status) << target << ": " << r.body;
    auto body = core::Parse(r.body);
    return body ? *body : core::Json();
  }
  // Saves n completed executions of robot r1. Ids are built from the project and the index, so a
  // second call for the same project would produce the same ids again. A failed assertion leaves
  // only this helper, not the test that called it.
  void SaveExecutions(int n, const std::string& project_id) {
    store::RobotExecutions executions(*ts_);
    for (int i = 0; i < n; ++i) {
      store::RobotExecution e;
      e.id = "rex-" + project_id + "-" + std::to_string(i);
      e.project_id = project_id;
      e.robot_id = "r1";
      e.pilot_instance_id = "p1";
      e.request_key = e.id;
      e.status = "completed";
      e.revision = 1;
      // Each execution is one second younger than the one before, which makes the highest index
      // the newest and the order of a list predictable.
      e.created_at = e.updated_at = clock_.Now().Add(std::chrono::seconds(i));
      ASSERT_TRUE(executions.SaveRobotExecution(e));
    }
  }

  // The order of these members matters: the store needs the clock, the areas need the store, and
  // the service and handler need what stands above them. Destruction runs the other way round.
  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  robot::RecordingEventSink sink_;
  robot::TestStoreAreas areas_{*ts_};
  robot::Service service_{areas_.Areas(), sink_, clock_};
  app::Robots robots_{areas_.executions, areas_.skill_packages, areas_.enrollments, areas_.artifacts, areas_.projects};
  RobotsHandler handler_{service_, robots_};
  std::unique_ptr<api::TestAPIServer> api_;
  std::string admin_id_;
};

// Compares whole bodies, so the order of the keys, the empty arrays and the final newline are all
// part of what clients can expect.
TEST_F(DeviceRoutesTest, EmptySystemAndTheGate) {
  auto r = Get("/api/v1/devices/snapshot");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"snapshot":{"snapshot_version":1,"event_sequence":0,"robots":[],"skill_packages":[],"executions":[]}})"
            "\n");
  EXPECT_EQ(Get("/api/v1/devices").body, "{\"devices\":[]}\n");
  // The same path without a token shows that the route lies behind the login.
  EXPECT_EQ(api_->client().Get("/api/v1/devices/snapshot").status, 401);
  auto missing = Get("/api/v1/devices/r404");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":{"code":"ROBOT_NOT_FOUND","message":"记录不存在"}})"
                          "\n");
}

TEST_F(DeviceRoutesTest, DetailAndSnapshotOfARegisteredRobot) {
  // The pilot reports an empty robot status, yet the view below is expected to say "idle".
  auto reg = service_.Connect(Pilot("p1", "r1", ""));
  ASSERT_TRUE(reg) << reg.error().Message();
  // 60 rows exceed the 50 of the detail answer but not what the snapshot returns, so the two sizes
  // checked below differ.
  SaveExecutions(60, "proj-x");
  core::Json detail = GetJson("/api/v1/devices/r1");
  EXPECT_EQ(detail["device"]["status"], "idle");
  EXPECT_EQ(detail["device"]["pilot"]["status"], "online");
  EXPECT_EQ(detail["executions"].size(), 50u);
  // Index 59 was saved with the latest time, so finding it first shows that the cut to 50 dropped
  // the oldest rows.
  EXPECT_EQ(detail["executions"][0]["id"], "rex-proj-x-59");
  EXPECT_EQ(detail["skill_packages"], core::Json::array());

  core::Json snap = GetJson("/api/v1/devices/snapshot")["snapshot"];
  EXPECT_EQ(snap["event_sequence"], 1);  // the registration's device event
  EXPECT_EQ(snap["robots"].size(), 1u);
  EXPECT_EQ(snap["executions"].size(), 60u);
}

TEST_F(DeviceRoutesTest, ListFiltersByExactStrings) {
  // The statuses of r3 and r4 differ from "online" only by a capital letter and a trailing space,
  // so a filter that ignored case or trimmed the stored value would return them as well.
  for (auto [pilot, robot, status] :
       {std::tuple{"p1", "r1", "online"}, {"p2", "r2", "idle"}, {"p3", "r3", "Online"}, {"p4", "r4", "online "}}) {
    ASSERT_TRUE(service_.Connect(Pilot(pilot, robot, status)));
  }
  auto ids = [&](const std::string& query) {
    std::vector<std::string> out;
    core::Json body = GetJson("/api/v1/devices" + query);
    for (const auto& d : body["devices"]) out.push_back(d["robot_id"]);
    return out;
  };
  EXPECT_THAT(ids("?status=online"), ElementsAre("r1"));
  // The spaces around the wanted value are removed, so this finds the same robot as the line
  // above.
  EXPECT_THAT(ids("?status=%20online%20"), ElementsAre("r1"));
  // A filter of only spaces is empty once trimmed and keeps all four robots.
  EXPECT_THAT(ids("?model=%20%20"), ElementsAre("r1", "r2", "r3", "r4"));
  EXPECT_THAT(ids("?model=arm-7&backend=mujoco&status=idle"), ElementsAre("r2"));
  EXPECT_THAT(ids("?backend=real"), ElementsAre());
}

TEST_F(DeviceRoutesTest, ExecutionsLimitAndProject) {
  // 210 rows are more than both the default of 100 and the maximum of 200, so each size in the
  // table comes from the limit and not from a lack of rows.
  SaveExecutions(210, "proj-x");
  struct Case {
    const char* query;
    size_t want;
  } cases[] = {
      {"", 100},
      {"?limit=0", 100},
      {"?limit=abc", 100},
      {"?limit=-5", 100},
      {"?limit=500", 100},
      {"?limit=4294967297", 100},            // would wrap to 1 as a 32-bit value
      {"?limit=99999999999999999999", 100},  // beyond 64 bits: counts as 0
      {"?limit=200", 200},
      {"?limit=7", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(GetJson(std::string("/api/v1/devices/r1/executions") + c.query)["executions"].size(), c.want);
  }

  auto mine = store::Projects(*ts_).CreateProject(admin_id_, "mine");
  ASSERT_TRUE(mine) << mine.error().Message();
  auto theirs = store::Projects(*ts_).CreateProject("someone-else", "theirs");
  ASSERT_TRUE(theirs) << theirs.error().Message();
  // Robot r1 now has 213 executions, so an answer of 3 shows that the project filter reached the
  // store.
  SaveExecutions(3, mine->id);
  EXPECT_EQ(GetJson("/api/v1/devices/r1/executions?project_id=" + mine->id)["executions"].size(), 3u);
  auto refused = Get("/api/v1/devices/r1/executions?project_id=" + theirs->id);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, R"({"error":{"code":"PROJECT_NOT_FOUND","message":"Project 不存在"}})"
                          "\n");
  // A project that does not exist gets the same status as another user's.
  EXPECT_EQ(Get("/api/v1/devices/r1/executions?project_id=proj-none").status, 404);
}

// Covers the sign, leftover characters and the 64-bit edge: 9223372036854775807 is the largest
// value that still reads, and one more counts as 0. Leading spaces are not skipped, so " 1" is
// unreadable.
TEST(ParseLimit, ReadsOnlyDecimalNumbersWithin64Bits) {
  EXPECT_EQ(ParseLimit("12"), 12);
  EXPECT_EQ(ParseLimit("+12"), 12);
  EXPECT_EQ(ParseLimit("-3"), -3);
  EXPECT_EQ(ParseLimit(""), 0);
  EXPECT_EQ(ParseLimit("1x"), 0);
  EXPECT_EQ(ParseLimit(" 1"), 0);
  EXPECT_EQ(ParseLimit("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseLimit("9223372036854775808"), 0);
}

}  // namespace
}  // namespace talveron::server::robotapi
