// The robot skill package routes over HTTP, behind the API's middlewares
// and login.
#include "internal/server/robotapi/skill_package_handler.h"
#include "internal/robot/store_areas_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/robot/skill_packages.h"
#include "internal/server/api/api_testing.h"
#include "internal/server/auth/limiter.h"
#include "internal/server/auth/service.h"
#include "internal/server/http/http_testing.h"
#include "internal/skillarchive/skill_zip_testing.h"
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

// Runs a real API server over a temporary store. Each test gets a new fixture, so it starts with
// no packages published.
class RobotSkillRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is handed routes that refer to handler_, which is why it is started here, when
    // all members exist. A failed start is a fatal failure, and the test body is then not run.
    auto started = api::TestAPIServer::Start(ts_, clock_, {RobotSkillRoutes(handler_)});
    ASSERT_TRUE(started) << started.error().Message();
    api_ = std::move(*started);
  }
  // Ends the server before the handler, the service and the store that its routes reach are
  // destroyed.
  void TearDown() override { api_.reset(); }

  // The status and the parsed body.
  std::pair<int, core::Json> Call(const std::string& method, const std::string& target, const std::string& body = "") {
    // Any method other than "GET" is sent as a POST, and body is used only then.
    auto r =
        method == "GET" ? api_->client().Get(target, api_->token()) : api_->client().Post(target, body, api_->token());
    // An answer that is not JSON comes back as a JSON string of the raw text, so a failed
    // comparison prints what the server really sent.
    auto parsed = core::Parse(r.body);
    return {r.status, parsed ? *parsed : core::Json(r.body)};
  }
  // The whole error body as the API writes it. Comparing against it also catches extra or missing
  // members.
  static core::Json Error(const std::string& code, const std::string& message) {
    core::Json e = core::Json::object();
    e["error"]["code"] = code;
    e["error"]["message"] = message;
    return e;
  }

  // The order of these members matters: the store takes the clock, the areas take the store, the
  // service takes areas and clock, and the handler takes the service. Members are built from top
  // to bottom and destroyed in reverse.
  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  store::TempDir temp_;
  robot::TestStoreAreas areas_{*ts_};
  // Uploads up to 4 MiB here, not 100 MiB: enough for the packages of these
  // cases, and the refusal of a larger one is the same answer (the service's
  // own tests hold it to 100 MiB).
  static constexpr int64_t kUploadLimit = int64_t{4} << 20;
  robot::SkillPackages packages_{areas_.skill_packages, areas_.pilots, clock_, temp_.path().string(), kUploadLimit};
  SkillPackageHandler handler_{packages_};
  std::unique_ptr<api::TestAPIServer> api_;
};

TEST_F(RobotSkillRoutesTest, PublishListDetailAndResources) {
  // Before anything is published the list has to be an empty array, not null or a missing member.
  EXPECT_EQ(Call("GET", "/api/v1/robot-skills").second, core::Parse(R"({"skills":[]})").value());

  // Everything lies under one top folder "skill/", which is absent from the resource paths
  // expected below. Two files are there to be refused as previews: big.txt has 1,048,577 bytes,
  // one more than 1 MiB, and bin holds the single byte 0xFF, which cannot occur in UTF-8.
  const std::string upload = skillarchive::MakeTestZip({
      skillarchive::ZipFile("skill/SKILL.md", skillarchive::RobotSkillManifest("pick-cup")),
      skillarchive::ZipFile("skill/scripts/run.py", "print('pick')\n"),
      skillarchive::ZipFile("skill/requirements.lock", "numpy==2.0\n"),
      skillarchive::ZipFile("skill/docs/guide.md", "# Guide\n"),
      skillarchive::ZipFile("skill/assets/big.txt", std::string(1'048'577, 'a')),
      skillarchive::ZipFile("skill/assets/bin", "\xff"),
  });
  auto [status, published] = Call("POST", "/api/v1/robot-skills", upload);
  ASSERT_EQ(status, 201) << published;
  EXPECT_EQ(published["skill"]["category"], "robot_skill");
  const std::string path = published["skill"]["package_path"];
  EXPECT_EQ(path, (std::filesystem::path(store::RobotSkillPackages(*ts_).RobotSkillPackageDir()) / "pick-cup" /
                   "1.0.0" / "package.zip")
                      .string());
  // The archive is stored byte for byte as uploaded, not packed again.
  EXPECT_EQ(core::ReadFile(path).value(), upload);

  auto [list_status, list] = Call("GET", "/api/v1/robot-skills");
  EXPECT_EQ(list_status, 200);
  ASSERT_EQ(list["skills"].size(), 1u);
  // The list and the publish answer show the same record in the same form.
  EXPECT_EQ(list["skills"][0], published["skill"]);

  auto [detail_status, detail] = Call("GET", "/api/v1/robot-skills/pick-cup/1.0.0");
  ASSERT_EQ(detail_status, 200) << detail;
  EXPECT_EQ(detail["skill"]["name"], "pick-cup");
  EXPECT_EQ(detail["skill"]["body"], "# Run it");
  std::vector<std::string> listed;
  for (const auto& r : detail["skill"]["resources"])
    listed.push_back(r["path"].get<std::string>() + " " + r["kind"].get<std::string>());
  // The detail lists neither SKILL.md, whose text is shown as the body, nor docs/guide.md. The
  // expected order is by path.
  EXPECT_THAT(listed, ElementsAre("assets/big.txt assets", "assets/bin assets", "requirements.lock runtime",
                                  "scripts/run.py scripts"));

  // A file the detail leaves out can still be read by its path. Its kind is then empty, and size
  // counts the 8 bytes of "# Guide\n" with the line end.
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
  // One case or more for each row of the error table. An unknown version and an unknown file give
  // the same 404. The path cases cover an empty path, a plain ".." and an encoded one:
  // "scripts/%2E%2E/%2E%2E/x" decodes to "scripts/../../x", where the first ".." cancels "scripts"
  // and the second climbs above the package root.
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
  // Must stay the last step, as the package cannot be read after the removal. The record is still
  // there, so the answer is the 500 of the table's fallback and not a 404. The message is not
  // compared.
  auto [gone_status, gone] = Call("GET", "/api/v1/robot-skills/pick-cup/1.0.0");
  EXPECT_EQ(gone_status, 500);
  EXPECT_EQ(gone["error"]["code"], "ROBOT_SKILL_READ_FAILED");
}

TEST_F(RobotSkillRoutesTest, EveryPublishFailureIs400) {
  // Pairs of an upload and the message expected for it; an empty message means that only status
  // and code are checked. The cases are bytes that are no zip, an entry that climbs out of the
  // package, a wrong category in the manifest, and a body of 4 MiB + 1 = 4,194,305 bytes. That
  // last message says 100MB even under the lower limit of this fixture, because its text is fixed.
  const std::pair<std::string, std::string> cases[] = {
      {"not a zip", ""},
      {skillarchive::MakeTestZip({skillarchive::ZipFile("../evil.txt", "x"),
                                  skillarchive::ZipFile("SKILL.md", skillarchive::RobotSkillManifest("evil"))}),
       "Robot Skill 包包含非法路径或文件"},
      {skillarchive::MakeTestZip(
           {skillarchive::ZipFile("SKILL.md", "---\nname: s\ndescription: d\ncategory: general\n---\n")}),
       "SKILL.md category 必须为 robot_skill"},
      {std::string(kUploadLimit + 1, 'x'), "Robot Skill 包超过 100MB"},
  };
  for (const auto& [body, message] : cases) {
    auto [status, answer] = Call("POST", "/api/v1/robot-skills", body);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(answer["error"]["code"], "ROBOT_SKILL_INVALID");
    if (!message.empty()) {
      EXPECT_EQ(answer["error"]["message"], message);
    }
  }
  // A refused upload must leave nothing behind: no record in the list, no package directory, not
  // even an empty one, and no leftover in the temporary directory given to the service.
  EXPECT_EQ(Call("GET", "/api/v1/robot-skills").second, core::Parse(R"({"skills":[]})").value());
  EXPECT_FALSE(std::filesystem::exists(store::RobotSkillPackages(*ts_).RobotSkillPackageDir()));
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
}

}  // namespace
}  // namespace talveron::server::robotapi
