// The robot skill package routes over HTTP, behind the API's middlewares
// and login.
#include "internal/server/robotapi/skill_package_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/robot/skill_packages.h"
#include "internal/robot/skill_zip_testing.h"
#include "internal/server/auth/limiter.h"
#include "internal/server/auth/service.h"
#include "internal/server/http/http_testing.h"
#include "internal/server/http/io_runtime.h"
#include "internal/server/http/server.h"
#include "internal/store/errors.h"
#include "internal/store/robot_skill_packages.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"

namespace talveron::server::robotapi {
namespace {

using ::testing::ElementsAre;

constexpr const char* kSkillRoutesPassword = "right-pass-42";

class RobotSkillRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core::env::Set("TALVERON_ADMIN_PASSWORD", kSkillRoutesPassword));
    ASSERT_TRUE(auth_.SeedAdmin({(ts_.dir.path() / "pw").string()}));
    ASSERT_TRUE(core::env::Unset("TALVERON_ADMIN_PASSWORD"));
    api::RouterDeps deps;
    deps.logger = ts_.logger;
    deps.auth = &auth_;
    deps.login_limiter = &limiter_;
    deps.modules.push_back(RobotSkillRoutes(handler_));
    auto router = api::NewRouter(std::move(deps));
    ASSERT_TRUE(router) << router.error().Message();
    router_ = std::move(*router);
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.read_timeout = std::chrono::seconds(30);
    o.write_timeout = std::chrono::seconds(30);
    api::APIRouter* api = router_.get();
    server_ = std::make_unique<http::HttpServer>(
        rt_, o, [api](http::ResponseWriter& w, http::Request& r) { api->ServeHTTP(w, r); },
        [api](const http::Request& r) { return api->Inline(r); }, ts_.logger);
    rt_.Start();
    ASSERT_TRUE(server_->Start(nullptr));
    client_ = std::make_unique<http::TestClient>(server_->LocalAddr());
    auto login = client_->Post("/api/v1/auth/login",
                               R"({"username":"admin","password":")" + std::string(kSkillRoutesPassword) + "\"}");
    ASSERT_EQ(login.status, 200) << login.body;
    token_ = (*core::Parse(login.body))["token"].get<std::string>();
  }
  void TearDown() override {
    client_.reset();
    if (server_) (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    rt_.Stop();
  }

  // The status and the parsed body.
  std::pair<int, core::Json> Call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = method == "GET" ? client_->Get(target, token_) : client_->Post(target, body, token_);
    auto parsed = core::Parse(r.body);
    return {r.status, parsed ? *parsed : core::Json(r.body)};
  }
  static core::Json Error(const std::string& code, const std::string& message) {
    core::Json e = core::Json::object();
    e["error"]["code"] = code;
    e["error"]["message"] = message;
    return e;
  }

  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  store::TempDir temp_;
  auth::Service auth_{*ts_, ts_.logger, clock_};
  auth::AttemptLimiter limiter_{clock_, auth::AttemptLimiter::kLoginLimit, auth::AttemptLimiter::kLoginWindow};
  robot::SkillPackages packages_{*ts_, clock_, temp_.path().string()};
  SkillPackageHandler handler_{packages_};
  std::unique_ptr<api::APIRouter> router_;
  http::IoRuntime rt_{{.io_threads = 1, .worker_threads = 2}};
  std::unique_ptr<http::HttpServer> server_;
  std::unique_ptr<http::TestClient> client_;
  std::string token_;
};

TEST_F(RobotSkillRoutesTest, PublishListDetailAndResources) {
  EXPECT_EQ(Call("GET", "/api/v1/robot-skills").second, core::Parse(R"({"skills":[]})").value());

  const std::string upload = robot::MakeTestZip({
      robot::ZipFile("skill/SKILL.md", robot::RobotSkillManifest("pick-cup")),
      robot::ZipFile("skill/scripts/run.py", "print('pick')\n"),
      robot::ZipFile("skill/requirements.lock", "numpy==2.0\n"),
      robot::ZipFile("skill/docs/guide.md", "# Guide\n"),
      robot::ZipFile("skill/assets/big.txt", std::string(1'048'577, 'a')),
      robot::ZipFile("skill/assets/bin", "\xff"),
  });
  auto [status, published] = Call("POST", "/api/v1/robot-skills", upload);
  ASSERT_EQ(status, 201) << published;
  EXPECT_EQ(published["skill"]["category"], "robot_skill");
  const std::string path = published["skill"]["package_path"];
  EXPECT_EQ(path, (std::filesystem::path(store::RobotSkillPackages(*ts_).RobotSkillPackageDir()) / "pick-cup" /
                   "1.0.0" / "package.zip")
                      .string());
  EXPECT_EQ(core::ReadFile(path).value(), upload);

  auto [list_status, list] = Call("GET", "/api/v1/robot-skills");
  EXPECT_EQ(list_status, 200);
  ASSERT_EQ(list["skills"].size(), 1u);
  EXPECT_EQ(list["skills"][0], published["skill"]);

  auto [detail_status, detail] = Call("GET", "/api/v1/robot-skills/pick-cup/1.0.0");
  ASSERT_EQ(detail_status, 200) << detail;
  EXPECT_EQ(detail["skill"]["name"], "pick-cup");
  EXPECT_EQ(detail["skill"]["body"], "# Run it");
  std::vector<std::string> listed;
  for (const auto& r : detail["skill"]["resources"])
    listed.push_back(r["path"].get<std::string>() + " " + r["kind"].get<std::string>());
  EXPECT_THAT(listed, ElementsAre("assets/big.txt assets", "assets/bin assets", "requirements.lock runtime",
                                  "scripts/run.py scripts"));

  auto [guide_status, guide] = Call("GET", "/api/v1/robot-skills/pick-cup/1.0.0/resources/docs/guide.md");
  EXPECT_EQ(guide_status, 200);
  EXPECT_EQ(guide, core::Parse(R"({"resource":{"path":"docs/guide.md","kind":"",)"
                               R"("media_type":"text/markdown; charset=utf-8","size":8},"content":"# Guide\n"})")
                       .value());

  struct Case {
    std::string target;
    int status;
    core::Json body;
  };
  const Case cases[] = {
      {"/api/v1/robot-skills/pick-cup/2.0", 404, Error("ROBOT_SKILL_NOT_FOUND", "记录不存在")},
      {"/api/v1/robot-skills/pick-cup/1.0.0/resources/nope", 404, Error("ROBOT_SKILL_NOT_FOUND", "记录不存在")},
      {"/api/v1/robot-skills/pick-cup/1.0.0/resources/", 400,
       Error("INVALID_RESOURCE_PATH", "robot skill resource path is invalid")},
      {"/api/v1/robot-skills/pick-cup/1.0.0/resources/../x", 400,
       Error("INVALID_RESOURCE_PATH", "robot skill resource path is invalid")},
      {"/api/v1/robot-skills/pick-cup/1.0.0/resources/scripts/%2E%2E/%2E%2E/x", 400,
       Error("INVALID_RESOURCE_PATH", "robot skill resource path is invalid")},
      {"/api/v1/robot-skills/pick-cup/1.0.0/resources/assets/big.txt", 422,
       Error("RESOURCE_NOT_PREVIEWABLE", "robot skill resource is too large")},
      {"/api/v1/robot-skills/pick-cup/1.0.0/resources/assets/bin", 422,
       Error("RESOURCE_NOT_PREVIEWABLE", "robot skill resource is not UTF-8 text")},
  };
  for (const Case& c : cases) {
    auto [got_status, body] = Call("GET", c.target);
    EXPECT_EQ(got_status, c.status) << c.target;
    EXPECT_EQ(body, c.body) << c.target;
  }

  // A record whose archive went missing: the reader's failure.
  std::filesystem::remove(path);
  auto [gone_status, gone] = Call("GET", "/api/v1/robot-skills/pick-cup/1.0.0");
  EXPECT_EQ(gone_status, 500);
  EXPECT_EQ(gone["error"]["code"], "ROBOT_SKILL_READ_FAILED");
}

TEST_F(RobotSkillRoutesTest, EveryPublishFailureIs400) {
  const std::pair<std::string, std::string> cases[] = {
      {"not a zip", ""},
      {robot::MakeTestZip(
           {robot::ZipFile("../evil.txt", "x"), robot::ZipFile("SKILL.md", robot::RobotSkillManifest("evil"))}),
       "Robot Skill 包包含非法路径或文件"},
      {robot::MakeTestZip({robot::ZipFile("SKILL.md", "---\nname: s\ndescription: d\ncategory: general\n---\n")}),
       "SKILL.md category 必须为 robot_skill"},
      {std::string(104'857'601, 'x'), "Robot Skill 包超过 100MB"},
  };
  for (const auto& [body, message] : cases) {
    auto [status, answer] = Call("POST", "/api/v1/robot-skills", body);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(answer["error"]["code"], "ROBOT_SKILL_INVALID");
    if (!message.empty()) {
      EXPECT_EQ(answer["error"]["message"], message);
    }
  }
  EXPECT_EQ(Call("GET", "/api/v1/robot-skills").second, core::Parse(R"({"skills":[]})").value());
  EXPECT_FALSE(std::filesystem::exists(store::RobotSkillPackages(*ts_).RobotSkillPackageDir()));
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
}

}  // namespace
}  // namespace talveron::server::robotapi
