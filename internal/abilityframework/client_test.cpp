// The launcher's framework client against the fake ability framework. Waits
// run on a fake clock that each poll's pause moves on, so a wait of seconds
// takes only its requests' time.
#include "internal/abilityframework/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/abilityframework/abilityframework_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"
#include "pkg/httpstream/request.h"
#include "testing/fake-ability-framework/fake_ability_framework_testing.h"
#include "testing/robot-bundle/robot_bundle_testing.h"

namespace talveron::abilityframework {
namespace {

using fake_ability_framework::FakeAbilityFramework;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A package whose archive describes the template "arm-template" of the
// ability "ArmAbility".
const std::string kArmPackage = robot_bundle::FixtureRoot() + "/abilities/arm.zip";

// A loopback port that nothing listens on.
int ClosedPort() {
  // Binding with port 0 makes the kernel pick a free port, which getsockname then reads back. The
  // socket never listens and is closed before returning, so a connection to the port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed struct leaves sin_port at 0, the request for a port of the kernel's choice.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname reads len as the room in addr and writes back the size it used, so it must be set
  // beforehand.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One fake framework serves the whole suite, so state left by a test would reach the next one.
// SetUp therefore empties the fake and its request log and builds a new client. Each test scripts
// the fake, drives the client, then compares the result or the logged requests. Since pacer_ moves
// clock_ instead of waiting, deadlines in the tests are fake time and give exact pause counts.
class ClientTest : public ::testing::Test {
 protected:
  // When the start fails, fake_ stays null, and the check in SetUp ends each test before the
  // pointer is used.
  static void SetUpTestSuite() {
    auto fake = FakeAbilityFramework::Start();
    ASSERT_TRUE(fake) << fake.error().Message();
    // The static raw pointer takes over ownership here; TearDownTestSuite deletes it.
    fake_ = std::move(*fake).release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(fake_, nullptr);
    // Two separate steps: Reset is for the scripted state, ClearRequests for the log. A test that
    // compares Calls() again after a second script repeats both.
    ASSERT_TRUE(fake_->Reset());
    ASSERT_TRUE(fake_->ClearRequests());
    client_ = Make(fake_->endpoint());
  }

  // The client keeps pointers to clock_ and pacer_, so what Make returns must not outlive the
  // fixture. Failures use EXPECT because ASSERT needs a function returning void; the caller then
  // gets null.
  std::unique_ptr<Client> Make(const std::string& endpoint) {
    auto client = NewClient(endpoint, clock_, ClientOptions{.pacer = &pacer_});
    EXPECT_TRUE(client) << client.error().Message();
    return client ? std::make_unique<Client>(std::move(*client)) : nullptr;
  }

  // A refused script fails the test, but ASSERT returns only from this helper; the statements
  // after the call still run.
  void Script(const std::string& json) { ASSERT_TRUE(fake_->Script(json)) << json; }

  // A log that cannot be read fails the test and counts as an empty array, so callers can loop
  // over the result without a check.
  core::Json Requests() {
    auto log = fake_->Requests();
    EXPECT_TRUE(log) << log.error().Message();
    return log ? *log : core::Json::array();
  }

  // "METHOD path" of every logged request.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    for (const auto& r : Requests())
      calls.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return calls;
  }

  // The ids of the listed instances of a template, in list order.
  std::vector<std::string> InstancesOf(const std::string& template_name) {
    auto listed = client_->ListInstances(ctx_);
    EXPECT_TRUE(listed) << listed.error().Message();
    std::vector<std::string> ids;
    if (!listed) return ids;
    for (const auto& i : *listed) {
      if (i.cr_name == template_name) ids.push_back(i.instance_id);
    }
    return ids;
  }

  // Owned by the suite rather than by one test; set in SetUpTestSuite and null again after
  // TearDownTestSuite.
  static FakeAbilityFramework* fake_;
  core::Context ctx_ = core::Context::Background();
  // Declared before pacer_, which is built from it, and before client_, which points to both.
  // Members are destroyed in reverse, so the client goes first.
  core::FakeClock clock_;
  testing::ClockPacer pacer_{clock_};
  std::unique_ptr<Client> client_;
};

FakeAbilityFramework* ClientTest::fake_ = nullptr;

// The system clock will do here, since no client in this test makes a request or waits.
TEST(NewClientTest, TrimsTheEndpointAndRefusesOtherSchemesAndMissingHosts) {
  for (const char* endpoint : {"http://127.0.0.1:9400", "  http://127.0.0.1:9400//  ", "http://127.0.0.1:9400/"}) {
    auto client = NewClient(endpoint, core::SystemClock());
    ASSERT_TRUE(client) << endpoint << ": " << client.error().Message();
    EXPECT_EQ(client->endpoint(), "http://127.0.0.1:9400") << endpoint;
  }
  // A path in the endpoint is kept as part of the base; only its trailing slash goes.
  auto https = NewClient("https://robot.local/af/", core::SystemClock());
  ASSERT_TRUE(https);
  EXPECT_EQ(https->endpoint(), "https://robot.local/af");
  // In turn: a wrong scheme, two empty hosts, no http scheme at all, and two blanks. The message
  // quotes the endpoint untrimmed, which the single space shows.
  for (const char* endpoint : {"ws://127.0.0.1:9400", "http://", "http:///api", "127.0.0.1:9400", "", " "}) {
    auto client = NewClient(endpoint, core::SystemClock());
    ASSERT_FALSE(client) << endpoint;
    EXPECT_EQ(client.error().Message(), std::string("AbilityFramework endpoint 无效: ") + endpoint);
  }
}

// The logged calls tell the two paths apart. A listed template costs one GET, while an unlisted
// one costs the GET, the upload, and a poll that finds it on its first pass.
TEST_F(ClientTest, EnsurePackageUploadsOnlyATemplateThatIsNotListed) {
  Script(R"({"templates": [{"name": "arm-template", "ability_name": "ArmAbility"}]})");
  ASSERT_TRUE(client_->EnsurePackage(ctx_, "arm-template", kArmPackage, 30s));
  EXPECT_THAT(Calls(), ElementsAre("GET /api/cr"));

  // Without this the template scripted above would still be listed and nothing would be uploaded.
  ASSERT_TRUE(fake_->Reset());
  ASSERT_TRUE(fake_->ClearRequests());
  ASSERT_TRUE(client_->EnsurePackage(ctx_, "arm-template", kArmPackage, 30s));
  EXPECT_THAT(Calls(), ElementsAre("GET /api/cr", "POST /api/package", "GET /api/cr"));
  // Index 1 is the POST, as the order of calls checked just above shows.
  const core::Json upload = Requests()[1];
  EXPECT_EQ(upload["headers"]["Content-Type"], "application/zip");
  EXPECT_EQ(upload["headers"]["X-Talveron-Package-Filename"], "arm.zip");

  // A package that installs another template never shows the wanted one.
  auto missing = client_->EnsurePackage(ctx_, "other-template", kArmPackage, 1s);
  // The upload itself succeeds here, so the failure is the poll running out of its 1 s of fake
  // time.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Ability 包上传后没有出现模板 other-template");

  // A package file that cannot be read is the upload's failure.
  auto unreadable = client_->EnsurePackage(ctx_, "other-template", "/nonexistent/x.zip", 1s);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().Message(), HasSubstr("/nonexistent/x.zip"));
}

// The instance "other" has the same template and comes first in the list, so a match on the
// template alone would return the wrong one. "RUNNING" shows that letter case does not matter for
// the running state. The absence of a POST from the calls proves that nothing was created.
TEST_F(ClientTest, ActivateReusesARunningInstanceWithTheHeartbeatsState) {
  Script(R"({"instances": [
    {"instance_id": "other", "cr_name": "arm-template", "ability_name": "Other", "state": "running"},
    {"instance_id": "arm-1", "cr_name": "arm-template", "ability_name": "ArmAbility", "state": "RUNNING"}]})");
  auto instance = client_->Activate(ctx_, "arm-template", "ArmAbility", 30s);
  ASSERT_TRUE(instance) << instance.error().Message();
  EXPECT_EQ(instance->instance_id, "arm-1");
  EXPECT_EQ(instance->state, "RUNNING");
  EXPECT_THAT(Calls(), ElementsAre("GET /api/instance", "GET /api/ability-heartbeat"));
}

// A new instance in standby gets one connect, no sooner than 1 s after it
// was first seen: 10 pauses of 100 ms after the first poll that saw it.
TEST_F(ClientTest, ActivateConnectsAStandbyInstanceOnceAfterASecond) {
  // With activation_state set to standby, the new instance does not run by itself; only the
  // connect request brings it to running.
  Script(R"({"templates": [{"name": "arm-template", "ability_name": "ArmAbility"}],
             "activation_state": "standby"})");
  auto instance = client_->Activate(ctx_, "arm-template", "ArmAbility", 30s);
  ASSERT_TRUE(instance) << instance.error().Message();
  EXPECT_EQ(instance->state, "running");

  const core::Json log = Requests();
  int lists_before_connect = 0, connects = 0, activations = 0;
  for (const auto& r : log) {
    const std::string call = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
    if (call == "POST /api/instance") ++activations;
    // Counts only the polls between the activation and the connect. The list read before the
    // activation, which looks for an instance to reuse, is left out because activations is still 0
    // then.
    if (call == "GET /api/instance" && activations == 1 && connects == 0) ++lists_before_connect;
    if (call == "POST /api/lifecycle-request") {
      ++connects;
      // The logged body is compared as text, so the order of the keys and the lack of spaces count
      // too.
      EXPECT_EQ(r["body"], R"({"abilityInstanceId":")" + instance->instance_id + R"(","command":"connect"})");
    }
  }
  EXPECT_EQ(activations, 1);
  EXPECT_EQ(connects, 1);
  // The polls fall at 0, 100, … 1000 ms after the instance was first seen. That makes 11 lists,
  // and the last is the first one at which a full second has passed.
  EXPECT_EQ(lists_before_connect, 11);
}

// A connect answered 404: the instance is deleted and asked for again once
// per activation; a second 404 only becomes the last poll error.
TEST_F(ClientTest, ActivateRecreatesAVanishedInstanceOncePerActivation) {
  // connect_not_found is the number of connects the fake answers with 404. With 1, the
  // replacement's connect succeeds.
  Script(R"({"templates": [{"name": "arm-template", "ability_name": "ArmAbility"}],
             "activation_state": "standby", "connect_not_found": 1})");
  auto instance = client_->Activate(ctx_, "arm-template", "ArmAbility", 30s);
  ASSERT_TRUE(instance) << instance.error().Message();
  // Only the writes are kept, since the number of polling GETs between them does not matter here.
  std::vector<std::string> writes;
  for (const auto& call : Calls()) {
    if (!call.starts_with("GET ")) writes.push_back(call);
  }
  // This must be an ASSERT: the lines below index up to writes[4].
  ASSERT_EQ(writes.size(), 5u);
  EXPECT_EQ(writes[0], "POST /api/instance");
  EXPECT_EQ(writes[1], "POST /api/lifecycle-request");
  EXPECT_THAT(writes[2], StartsWith("DELETE /api/instance/"));
  EXPECT_EQ(writes[3], "POST /api/instance");
  EXPECT_EQ(writes[4], "POST /api/lifecycle-request");
  // The deleted id is the first instance's, so the one returned has to be its replacement.
  EXPECT_NE(writes[2], "DELETE /api/instance/" + instance->instance_id);

  // Two vanishing instances: the second is neither deleted nor replaced.
  ASSERT_TRUE(fake_->Reset());
  ASSERT_TRUE(fake_->ClearRequests());
  Script(R"({"templates": [{"name": "arm-template", "ability_name": "ArmAbility"}],
             "activation_state": "standby", "connect_not_found": 2})");
  // 3 s leaves room for both standby delays of 1 s each, so the second connect is sent and refused
  // before the wait gives up.
  auto failed = client_->Activate(ctx_, "arm-template", "ArmAbility", 3s);
  ASSERT_FALSE(failed);
  int deletes = 0, activations = 0;
  for (const auto& call : Calls()) {
    // The comparison adds 1 when true and 0 when false.
    deletes += call.starts_with("DELETE ");
    activations += call == "POST /api/instance";
  }
  EXPECT_EQ(deletes, 1);
  EXPECT_EQ(activations, 2);
  // The state is still standby because the second instance was not deleted. The expected text
  // stops before the instance id, which the fake chose; the next check picks up after it.
  EXPECT_THAT(failed.error().Message(), StartsWith("等待 Ability arm-template 进入 Running 超时，最近状态: standby；"
                                                   "最近轮询错误: 恢复 Standby Ability "));
  EXPECT_THAT(failed.error().Message(), HasSubstr(": AbilityFramework POST /api/lifecycle-request 返回 404: "));
  // The 404 is still found although the timeout message and the recovery message both wrap it.
  EXPECT_EQ(ResponseStatus(failed.error()), 404);
}

TEST_F(ClientTest, ActivateThatNeverRunsGivesTheLastStateAndPollError) {
  // Covers three endings: a timeout with the state and its detail, a timeout that also names a
  // poll error, and a failure before polling starts.
  Script(R"({"templates": [{"name": "arm-template", "ability_name": "ArmAbility",
                            "activation_state": "Pending", "activation_detail": {"reason": "no device"}}]})");
  auto failed = client_->Activate(ctx_, "arm-template", "ArmAbility", 2s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            R"(等待 Ability arm-template 进入 Running 超时，最近状态: Pending {"reason": "no device"})");
  // The passes start at 0, 100, … 1900 ms, each followed by a pause. At 2000 ms the clock is no
  // longer before the deadline, so a 21st pass is not made.
  EXPECT_EQ(pacer_.Pauses(), 20);

  // A heartbeat poll that failed once is named at the end.
  ASSERT_TRUE(fake_->Reset());
  // "after": 1 lets the heartbeat read made before the activation through, and "times": 1 refuses
  // only the next one, the first poll. Later polls succeed, yet the message still carries the
  // error.
  Script(R"({"templates": [{"name": "arm-template", "ability_name": "ArmAbility", "activation_state": "Pending"}],
             "routes": {"GET /api/ability-heartbeat": {"status": 503, "body_text": " busy \n", "after": 1,
                                                        "times": 1}}})");
  auto polled = client_->Activate(ctx_, "arm-template", "ArmAbility", 1s);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().Message(),
            "等待 Ability arm-template 进入 Running 超时，最近状态: Pending；最近轮询错误: 读取 Ability heartbeat: "
            "AbilityFramework GET /api/ability-heartbeat 返回 503: busy");
  // The first heartbeat read was not a poll: its failure ends Activate.
  ASSERT_TRUE(fake_->Reset());
  // Without "after" the refusal meets the read that looks for a running instance. Its error comes
  // back without the timeout text around it.
  Script(R"({"routes": {"GET /api/ability-heartbeat": {"status": 500, "times": 1}}})");
  auto first = client_->Activate(ctx_, "arm-template", "ArmAbility", 1s);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "AbilityFramework GET /api/ability-heartbeat 返回 500: ");
}

// The route replaces the fake's own answer to the activation request. Each bad receipt must end
// Activate with its own error, not with the timeout message.
TEST_F(ClientTest, ActivationReceiptsAreChecked) {
  struct Case {
    std::string answer;
    std::string error;
  };
  // A taskId of white space counts as missing, the template must be the one asked for, and a
  // receipt that is an array fails as an unreadable answer.
  const std::vector<Case> cases = {
      {R"({"template": "arm-template"})", "AbilityFramework activation 回执缺少 taskId"},
      {R"({"taskId": " ", "template": "arm-template"})", "AbilityFramework activation 回执缺少 taskId"},
      {R"({"taskId": "t-1", "template": "other"})", "AbilityFramework activation 回执模板不匹配: other"},
      {R"([1])", "解析 AbilityFramework /api/instance 响应失败: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->Reset());
    Script(R"({"routes": {"POST /api/instance": {"body": )" + c.answer + "}}}");
    auto failed = client_->Activate(ctx_, "arm-template", "ArmAbility", 1s);
    ASSERT_FALSE(failed) << c.answer;
    // Only the start is compared, because the parse failure goes on with details after the colon.
    EXPECT_THAT(failed.error().Message(), StartsWith(c.error)) << c.answer;
  }
}

// Each miss fails on one point: arm-1 is in standby, "armability" differs from the ability only in
// case, and arm-3 does not exist. So the state is compared without regard to case, but the ability
// name exactly.
TEST_F(ClientTest, WaitHeartbeatWantsTheInstanceAndAbilityRunning) {
  Script(R"({"instances": [
    {"instance_id": "arm-1", "cr_name": "arm-template", "ability_name": "ArmAbility", "state": "standby"},
    {"instance_id": "arm-2", "cr_name": "arm-template", "ability_name": "ArmAbility", "state": "Running"}]})");
  auto beat = client_->WaitHeartbeat(ctx_, "arm-2", "ArmAbility", 1s);
  ASSERT_TRUE(beat) << beat.error().Message();
  EXPECT_EQ(beat->id, "arm-2");
  EXPECT_GT(beat->ipc_port, 0);
  for (const auto& [id, ability] : std::vector<std::pair<std::string, std::string>>{
           {"arm-1", "ArmAbility"}, {"arm-2", "armability"}, {"arm-3", "ArmAbility"}}) {
    auto missing = client_->WaitHeartbeat(ctx_, id, ability, 1s);
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error().Message(), "Ability 实例 " + id + " 没有上报期望 heartbeat " + ability);
  }
}

TEST_F(ClientTest, WaitReadyPollsUntilTheFrameworkAnswers) {
  // The fake answers the first poll, so this wait adds no pause to the count checked below.
  ASSERT_TRUE(client_->WaitReady(ctx_, 1s));
  // The trailing slash is dropped by NewClient, which is why the expected message uses
  // closed->endpoint() and not this string.
  auto closed = Make("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/");
  auto failed = closed->WaitReady(ctx_, 1s);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), StartsWith("等待 AbilityFramework " + closed->endpoint() + " 就绪超时: "));
  // The timeout error wraps the last poll's error, so the refused connection can still be
  // recognised by its kind.
  EXPECT_TRUE(core::Is(failed.error(), httpstream::ErrTransport));
  // 1 s in steps of 100 ms gives 10 refused polls, each followed by a pause.
  EXPECT_EQ(pacer_.Pauses(), 10);
  // No time at all asks nothing.
  ASSERT_TRUE(fake_->ClearRequests());
  // The deadline equals the start, and it is tested before the first pass.
  EXPECT_FALSE(client_->WaitReady(ctx_, 0s));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ClientTest, StopEscapesTheIdAndCountsAGoneInstanceAsStopped) {
  // The id holds slashes and dots on purpose: unescaped, it would spread over several path
  // segments and could name another path.
  Script(R"({"instances": [{"instance_id": "a/../b", "ability_name": "ArmAbility"}]})");
  // The outer spaces are trimmed before escaping, so both calls below log the same path.
  ASSERT_TRUE(client_->Stop(ctx_, " a/../b "));
  ASSERT_TRUE(client_->Stop(ctx_, "a/../b"));  // already gone: 404
  EXPECT_THAT(Calls(), ElementsAre("DELETE /api/instance/a%2F..%2Fb", "DELETE /api/instance/a%2F..%2Fb"));
  auto blank = client_->Stop(ctx_, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "Ability instance ID 不能为空");
  // Still the two earlier requests: the blank id was refused before anything was sent.
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(ClientTest, RefusalsAndUnreadableAnswers) {
  // A refusal keeps the first 4096 bytes of its body, trimmed.
  Script(R"({"routes": {"GET /api/cr": {"status": 500, "body_text": "ab", "repeat": 2500, "times": 1}}})");
  auto refused = client_->ListTemplates(ctx_);
  ASSERT_FALSE(refused);
  // The body is 2500 times "ab", 5000 bytes, and the message keeps 4096 of them, which is 2048
  // times "ab".
  std::string first;
  for (int i = 0; i < 2048; ++i) first += "ab";
  EXPECT_EQ(refused.error().Message(), "AbilityFramework GET /api/cr 返回 500: " + first);
  // The result points into the error held by refused, so it is valid only as long as that is.
  const auto* response = refused.error().As<ResponseError>();
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->method, "GET");
  EXPECT_EQ(response->path, "/api/cr");
  EXPECT_EQ(response->status_code, 500);
  EXPECT_EQ(response->message.size(), 4096u);

  struct Case {
    std::string route;
    std::string answer;
    std::string error;  // empty: an empty list
  };
  // The long body is 4194305 bytes, one more than the 4 MiB limit (4 × 1024 × 1024). The id 7 is a
  // number where the record wants a string, and "[{" is JSON cut short. A null body reads as an
  // empty list, as an empty body does.
  const std::vector<Case> cases = {
      {"GET /api/instance", R"("body": {"instance_id": "x"})",
       "解析 AbilityFramework /api/instance 响应失败: 响应不是 JSON 数组"},
      {"GET /api/instance", R"("body_text": "x", "repeat": 4194305)", "解析 AbilityFramework /api/instance 响应失败: "},
      {"GET /api/ability-heartbeat", R"("body": [{"id": 7}])",
       "解析 AbilityFramework /api/ability-heartbeat 响应失败: "},
      {"GET /api/cr", R"("body_text": "[{")", "解析 AbilityFramework /api/cr 响应失败: "},
      {"GET /api/instance", R"("body_text": "")", ""},
      {"GET /api/instance", R"("body": null)", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->Reset());
    Script(R"({"routes": {")" + c.route + R"(": {)" + c.answer + "}}}");
    // The three calls return lists of different types, so each outcome is reduced to a Status that
    // one set of checks can judge.
    core::Status read;
    if (c.route == "GET /api/instance") {
      auto list = client_->ListInstances(ctx_);
      // Only the instance route has cases that should succeed, so only here is a list with entries
      // turned into a failure.
      read = list ? (list->empty() ? core::Ok() : core::Fail("not empty")) : core::Fail(list.error());
    } else if (c.route == "GET /api/cr") {
      auto list = client_->ListTemplates(ctx_);
      read = list ? core::Ok() : core::Fail(list.error());
    } else {
      auto list = client_->Heartbeats(ctx_);
      read = list ? core::Ok() : core::Fail(list.error());
    }
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.answer << ": " << read.error().Message();
    } else {
      ASSERT_FALSE(read) << c.answer;
      EXPECT_THAT(read.error().Message(), StartsWith(c.error)) << c.answer;
    }
  }
}

TEST_F(ClientTest, ListsDecodeTheirRecords) {
  Script(R"({"templates": [{"name": "arm-template", "ability_name": "ArmAbility"}],
             "instances": [{"instance_id": "i-1", "cr_name": "arm-template", "ability_name": "ArmAbility",
                            "state": "running", "detail": {"b": [1,  2], "a": "x"}}]})");
  auto templates = client_->ListTemplates(ctx_);
  ASSERT_TRUE(templates) << templates.error().Message();
  ASSERT_EQ(templates->size(), 1u);
  EXPECT_EQ((*templates)[0].metadata.name, "arm-template");
  EXPECT_EQ((*templates)[0].body.ability_name, "ArmAbility");
  auto instances = client_->ListInstances(ctx_);
  ASSERT_TRUE(instances) << instances.error().Message();
  ASSERT_EQ(instances->size(), 1u);
  // The script has two spaces before the 2 and the answer one, so the expected text is the fake's
  // spelling. Key b staying before a shows that the detail is kept as text and not sorted anew.
  EXPECT_EQ((*instances)[0].detail, R"({"b": [1, 2], "a": "x"})");  // as the framework wrote it
  auto beats = client_->Heartbeats(ctx_);
  ASSERT_TRUE(beats) << beats.error().Message();
  ASSERT_EQ(beats->size(), 1u);
  EXPECT_EQ((*beats)[0].ability_name, "ArmAbility");
  // The script gives no instance name, so the fake supplies this one.
  EXPECT_FALSE((*beats)[0].instance_name.empty());
}

// The first half has readable heartbeats, which then decide alone. In the second half every
// heartbeat read is refused, so each pass falls back to the instance list.
TEST_F(ClientTest, WaitStoppedReadsHeartbeatsThenTheInstanceList) {
  Script(R"({"instances": [
    {"instance_id": "up", "ability_name": "ArmAbility", "state": "running"},
    {"instance_id": "quiet", "ability_name": "ArmAbility", "state": "running", "heartbeat": false},
    {"instance_id": "down", "ability_name": "ArmAbility", "state": "Stopping"}]})");
  EXPECT_TRUE(client_->WaitStopped(ctx_, "quiet", 1s));  // no heartbeat names it
  EXPECT_TRUE(client_->WaitStopped(ctx_, "down", 1s));   // its heartbeat is not running
  // 1500 ms also checks how the message writes a fraction of a second.
  auto up = client_->WaitStopped(ctx_, "up", 1500ms);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(), "Ability 实例 up 未在 1.5s 内确认停止");

  // Without heartbeats the instance list decides: "Terminated" exactly.
  Script(R"({"routes": {"GET /api/ability-heartbeat": {"status": 500}},
             "instances": [{"instance_id": "t", "state": "Terminated"}, {"instance_id": "l", "state": "terminated"}]})");
  EXPECT_TRUE(client_->WaitStopped(ctx_, "t", 1s));
  // An id missing from the list counts as stopped, just as one without a heartbeat does.
  EXPECT_TRUE(client_->WaitStopped(ctx_, "never-listed", 1s));
  // Unlike the running state, the stopped states are compared with their case, so "terminated" is
  // polled until the time is up.
  auto lower = client_->WaitStopped(ctx_, "l", 1s);
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().Message(), "Ability 实例 l 未在 1s 内确认停止");
}

// Records the order of the calls it passes on.
class RecordingStopClient final : public AbilityStopClient {
 public:
  // Keeps only a reference, so the client must outlive the recorder.
  explicit RecordingStopClient(Client& client) : client_(client) {}
  core::Status Stop(const core::Context& ctx, std::string_view id) override {
    // Recorded before the call is passed on, so a stop that is refused appears in the list too.
    calls.push_back("stop " + std::string(id));
    return client_.Stop(ctx, id);
  }
  core::Status WaitStopped(const core::Context& ctx, std::string_view id, core::Duration timeout) override {
    calls.push_back("wait " + std::string(id));
    return client_.WaitStopped(ctx, id, timeout);
  }
  std::vector<std::string> calls;

 private:
  Client& client_;
};

TEST_F(ClientTest, StopAllStopsInReverseThenConfirmsTheAccepted) {
  Script(R"({"instances": [{"instance_id": "1", "ability_name": "A"}, {"instance_id": "2", "ability_name": "B"},
                           {"instance_id": "3", "ability_name": "C"}]})");
  RecordingStopClient all(*client_);
  auto result = StopAll(ctx_, all, {"1", "2", "3"}, 10s);
  EXPECT_EQ(result.confirmed, 3);
  EXPECT_TRUE(result.failures.empty());
  EXPECT_THAT(all.calls, ElementsAre("stop 3", "stop 2", "stop 1", "wait 3", "wait 2", "wait 1"));

  ASSERT_TRUE(fake_->Reset());
  ASSERT_TRUE(fake_->ClearRequests());
  Script(R"({"instances": [{"instance_id": "1", "ability_name": "A"}, {"instance_id": "2", "ability_name": "B"},
                           {"instance_id": "3", "ability_name": "C"}],
             "delete_refusals": {"2": {"status": 409, "body_text": "busy"}}})");
  // A new recorder, because the first still holds the calls of the run above.
  RecordingStopClient refused(*client_);
  result = StopAll(ctx_, refused, {"1", "2", "3"}, 10s);
  EXPECT_EQ(result.confirmed, 2);
  EXPECT_THAT(result.failures, ElementsAre("停止 Ability 2: AbilityFramework DELETE /api/instance/2 返回 409: busy"));
  // There is no "wait 2": the refused stop is reported as a failure and its instance left out of
  // the confirmations.
  EXPECT_THAT(refused.calls, ElementsAre("stop 3", "stop 2", "stop 1", "wait 3", "wait 1"));
  // One heartbeat read for each confirmation, since the deleted instances are gone from the
  // heartbeats at the first poll.
  EXPECT_THAT(Calls(), ElementsAre("DELETE /api/instance/3", "DELETE /api/instance/2", "DELETE /api/instance/1",
                                   "GET /api/ability-heartbeat", "GET /api/ability-heartbeat"));

  // A confirmation that never comes is the second kind of failure.
  ASSERT_TRUE(fake_->Reset());
  // The route accepts the DELETE with 202 but the instance goes on running, so the stop succeeds
  // and only the confirmation runs out of time.
  Script(R"({"instances": [{"instance_id": "1", "ability_name": "A"}],
             "routes": {"DELETE /api/instance/1": {"status": 202}}})");
  result = StopAll(ctx_, *client_, {"1"}, 1s);
  EXPECT_EQ(result.confirmed, 0);
  EXPECT_THAT(result.failures, ElementsAre("确认 Ability 1 停止: Ability 实例 1 未在 1s 内确认停止"));
}

// Runs in real time, unlike the other waits: the request hangs in the fake, so the client never
// reaches a pause that would move the fake clock.
TEST_F(ClientTest, EndingTheContextAbortsARequestInFlight) {
  Script(R"({"routes": {"GET /api/instance": {"delay_ms": 20000}}})");
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // The thread holds its own copy of cancel, and waits for the request to be logged so that the
  // cancel hits it in flight and not before it is sent.
  std::thread canceller([&, cancel = cancel] {
    // A separate context with a 10 s limit ends this wait even if no request arrives, so the join
    // below cannot hang on it.
    auto [wait_ctx, wait_cancel] = core::Context::WithTimeout(core::Context::Background(), 10s);
    EXPECT_TRUE(fake_->WaitForRequests(wait_ctx, 1, "/api/instance"));
    wait_cancel();
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto listed = client_->WaitReady(ctx, 30s);
  // Joined before the first ASSERT: leaving the test early with a joinable thread would terminate
  // the program.
  canceller.join();
  ASSERT_FALSE(listed);
  // The context's own error must come back, not the readiness timeout or a transport failure.
  EXPECT_TRUE(core::Is(listed.error(), core::ErrCanceled)) << listed.error().Message();
  // 15 s lies below the fake's delay of 20 s, so waiting for the answer would fail here, and above
  // the 10 s the canceller may take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

}  // namespace
}  // namespace talveron::abilityframework
