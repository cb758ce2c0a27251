/*
 * Drives a real client against a fake runtime server over HTTP and checks both directions: the
 * records or errors that come back, and the path, headers and body that the server logged. One
 * server is shared by the fixture's tests, so its state and request log are wiped before each of
 * them. A test either relies on the server's default behaviour or scripts a route first, then
 * calls the client. The URL and path-escaping tests at the end are plain string checks that
 * contact no server.
 */
#include "internal/simulation/http_client.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/simulation/errors.h"
#include "internal/simulation/simulation_testing.h"
#include "pkg/core/json.h"

namespace talveron::simulation {
namespace {

using testing::FakeRuntime;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One fake runtime for the suite; each test starts from its default state.
class HTTPRuntimeClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failed start leaves fake_ null, and the check in SetUp then stops each test before it can
    // dereference the pointer.
    auto started = FakeRuntime::Start();
    ASSERT_TRUE(started) << started.error().Message();
    // Ownership passes from the smart pointer to the static raw pointer, so TearDownTestSuite has
    // to delete it.
    fake_ = started->release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(fake_, nullptr);
    ASSERT_TRUE(fake_->Reset());
    // Tests that read the last request or count requests depend on this log starting empty.
    ASSERT_TRUE(fake_->ClearRequests());
    // The two extra slashes make the fixture's tests also cover the trimming of the endpoint; the
    // exact paths checked later would not match if they survived.
    client_ = std::make_unique<HTTPRuntimeClient>(fake_->endpoint() + "//");
  }

  // Scripts one route.
  void Route(std::string_view key, std::string_view answer) {
    // The key is marshalled into a quoted JSON string, while the answer is pasted in as it is and
    // so must already be valid JSON. Doubled braces are fmt's escape for one brace: "GET /healthz"
    // with {"status":204} gives {"routes":{"GET /healthz":{"status":204}}}. A failed assertion
    // here returns from this helper only, and the calling test runs on.
    ASSERT_TRUE(fake_->Script(fmt::format(R"({{"routes":{{{}:{}}}}})", core::Marshal(core::Json(key)), answer)));
  }
  // Gives the newest logged request, or a null JSON value when the log can't be read or is empty.
  // It uses EXPECT because ASSERT can only be used in functions that return void.
  core::Json LastRequest() {
    auto log = fake_->Requests();
    EXPECT_TRUE(log) << log.error().Message();
    return log && !log->empty() ? log->back() : core::Json();
  }

  // Static because the suite-level hooks have no fixture object; null means that no server is
  // running.
  static inline FakeRuntime* fake_ = nullptr;
  std::unique_ptr<HTTPRuntimeClient> client_;
  // Has no deadline and is never cancelled, so with this context only the client's own timeout can
  // end a slow request.
  core::Context ctx_ = core::Context::Background();
};

TEST_F(HTTPRuntimeClientTest, HealthAcceptsAnyJSONOrNoContent) {
  EXPECT_TRUE(client_->Health(ctx_));
  for (std::string_view answer : {R"({"status":204})", R"({"body":{}})", R"({"body":null})"}) {
    Route("GET /healthz", answer);
    auto s = client_->Health(ctx_);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a success.
    EXPECT_TRUE(s) << answer << ": " << s.error().Message();
  }
  Route("GET /healthz", R"({"body_text":"ok"})");
  auto s = client_->Health(ctx_);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith("解析 Runtime 响应失败: "));
  // The runtime did answer, so an unreadable body is a decoding error and must stay distinct from
  // a transport failure.
  EXPECT_FALSE(core::Is(s.error(), ErrRuntimeUnavailable));
}

TEST_F(HTTPRuntimeClientTest, BodiesThatAreNotOneJSONValue) {
  Route("GET /api/v1/scene-instances/{id}", R"({"body_text":""})");
  auto empty = client_->Scene(ctx_, "i1");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "解析 Runtime 响应失败: 响应体为空");

  Route("GET /api/v1/scene-instances/{id}", R"({"body_text":"{\"instance_id\": \"i1\", \"state\": "})");
  EXPECT_THAT(client_->Scene(ctx_, "i1").error().Message(), StartsWith("解析 Runtime 响应失败: "));

  Route("GET /api/v1/scene-instances/{id}", R"({"body_text":"{\"instance_id\": 7}"})");
  // A value of the wrong type is reported with the record and field name, here a number where
  // instance_id needs a string.
  EXPECT_THAT(client_->Scene(ctx_, "i1").error().Message(),
              StartsWith("解析 Runtime 响应失败: SceneInstance.instance_id: "));

  // Three tolerances in one body: the key matches instance_id despite its capitals, the unknown
  // key x is ignored, and text after the first JSON value is not read.
  Route("GET /api/v1/scene-instances/{id}", R"({"body_text":"{\"Instance_ID\": \"i1\", \"x\": 1} trailing"})");
  auto first = client_->Scene(ctx_, "i1");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->instance_id, "i1");

  // A 204 counts as a null JSON value, which decodes to a record with default fields, so callers
  // see success with an empty instance_id.
  Route("GET /api/v1/scene-instances/{id}", R"({"status":204})");
  auto none = client_->Scene(ctx_, "i1");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->instance_id, "");

  Route("GET /api/v1/scenes", R"({"body":{"not":"a list"}})");
  EXPECT_EQ(client_->ListScenes(ctx_).error().Message(), "解析 Runtime 响应失败: 应为 JSON 列表");
}

TEST_F(HTTPRuntimeClientTest, AnswerOverTheLimitIsCut) {
  // A JSON text longer than 8 MiB is cut off and fails to decode.
  Route("GET /api/v1/runtime", R"({"body_prefix":"[\"","body_text":"a","repeat":9000000})");
  EXPECT_THAT(client_->Runtime(ctx_).error().Message(), StartsWith("解析 Runtime 响应失败: "));
}

TEST_F(HTTPRuntimeClientTest, StatusesBecomeErrors) {
  // These three statuses share one error kind, and the body text is appended to its message.
  for (int status : {400, 409, 422}) {
    Route("GET /api/v1/runtime", fmt::format(R"({{"status":{},"body_text":"instance busy"}})", status));
    auto r = client_->Runtime(ctx_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), ErrConflict)) << status;
    EXPECT_EQ(r.error().Message(), "仿真状态冲突: instance busy");
  }
  Route("GET /api/v1/runtime", R"({"status":404,"body_text":"no such thing"})");
  auto missing = client_->Runtime(ctx_);
  EXPECT_TRUE(core::Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "仿真资源不存在: no such thing");

  // A status without a kind of its own keeps the status line and body in the message but matches
  // none of the sentinel errors.
  Route("GET /api/v1/runtime", R"({"status":500,"body_text":"boom"})");
  auto failed = client_->Runtime(ctx_);
  EXPECT_EQ(failed.error().Message(), "Runtime 请求失败 500 Internal Server Error: boom");
  EXPECT_FALSE(core::Is(failed.error(), ErrConflict));
  EXPECT_FALSE(core::Is(failed.error(), ErrNotFound));
  EXPECT_FALSE(core::Is(failed.error(), ErrRuntimeUnavailable));
}

TEST_F(HTTPRuntimeClientTest, ErrorTextIsCutAtOneMiB) {
  // Two bytes repeated 1,048,576 times make 2,097,152 bytes, of which the client keeps the first
  // 1,048,576. An over-long error text is shortened and the status is still reported.
  Route("GET /api/v1/runtime", R"({"status":500,"body_text":"ab","repeat":1048576})");  // 2 MiB
  auto r = client_->Runtime(ctx_);
  ASSERT_FALSE(r);
  const std::string prefix = "Runtime 请求失败 500 Internal Server Error: ";
  ASSERT_THAT(r.error().Message(), StartsWith(prefix));
  EXPECT_EQ(r.error().Message().size(), prefix.size() + HTTPRuntimeClient::kMaxErrorBytes);
}

TEST_F(HTTPRuntimeClientTest, TransportFailuresAreRuntimeUnavailable) {
  // Port 1 on the loopback address is expected to have no listener, so the connection fails before
  // any HTTP answer exists.
  HTTPRuntimeClient refused("http://127.0.0.1:1");
  auto r = refused.Runtime(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrRuntimeUnavailable));
  EXPECT_THAT(r.error().Message(), StartsWith("仿真 Runtime 不可用: GET http://127.0.0.1:1/api/v1/runtime: "));

  auto [cancelled, cancel] = core::Context::WithCancel(ctx_);
  // Cancelled before the call, so the request must fail even though the server is ready to answer.
  cancel();
  auto c = client_->Runtime(cancelled);
  EXPECT_TRUE(core::Is(c.error(), ErrRuntimeUnavailable));
  EXPECT_THAT(c.error().Message(), HasSubstr("context canceled"));

  // The 3000 ms delay is far above the 150 ms limit, so the deadline and not the answer decides
  // the result.
  Route("GET /api/v1/runtime", R"({"delay_ms":3000,"body":{}})");
  auto [short_ctx, release] = core::Context::WithTimeout(ctx_, std::chrono::milliseconds(150));
  auto late = client_->Runtime(short_ctx);
  // Released only after the call returns; an earlier release would cancel the context and yield
  // "context canceled" instead of the deadline text.
  release();
  EXPECT_TRUE(core::Is(late.error(), ErrRuntimeUnavailable));
  EXPECT_THAT(late.error().Message(), HasSubstr("context deadline exceeded"));

  // Here the caller's context has no deadline, so the client's own 150 ms timeout has to end the
  // request, with the same error kind.
  HTTPRuntimeClient quick(fake_->endpoint(), std::chrono::milliseconds(150));
  Route("GET /api/v1/runtime", R"({"delay_ms":3000,"body":{}})");
  EXPECT_TRUE(core::Is(quick.Runtime(ctx_).error(), ErrRuntimeUnavailable));

  // The IPv6 bracket is never closed. The constructor has no way to return an error, so the bad
  // endpoint shows up at the first request, under a different message from the transport failures.
  HTTPRuntimeClient bad("http://[::1");
  EXPECT_THAT(bad.Runtime(ctx_).error().Message(), StartsWith("创建 Runtime 请求失败: "));
}

TEST_F(HTTPRuntimeClientTest, StartSceneSendsOneSegmentAndCleansTheRequest) {
  SceneStartRequest request;
  request.request_id = "req-1";
  request.runtime_installation_id = "local-native-mujoco";
  request.layout = "default";
  request.seed = 7;
  // A backend made only of spaces counts as unset and is sent as "auto"; a real value such as
  // "egl" further down goes through unchanged.
  request.render_backend = "   ";
  // The slash must be sent as %2F, or the key would split into two path segments. The server
  // decodes it again, which is why scene_key comes back as "a/b c".
  auto inst = client_->StartScene(ctx_, "a/b c", request);
  ASSERT_TRUE(inst) << inst.error().Message();
  EXPECT_EQ(inst->scene_key, "a/b c");
  EXPECT_EQ(inst->generation, 1);
  EXPECT_EQ(inst->request_id, "req-1");
  auto sent = LastRequest();
  EXPECT_EQ(sent["path"], "/api/v1/scenes/a%2Fb%20c/instances");
  EXPECT_EQ(sent["headers"]["Content-Type"], "application/json");
  auto body = core::Parse(sent["body"].get<std::string>());
  ASSERT_TRUE(body);
  // The installation id is set on the request above but is removed before sending, so the runtime
  // never receives it.
  EXPECT_FALSE(body->contains("runtime_installation_id"));
  EXPECT_EQ((*body)["render_backend"], "auto");
  EXPECT_EQ((*body)["seed"], 7);

  // StartScene takes the request by value, so its clean-up did not touch this object and the
  // object can be reused.
  request.render_backend = "egl";
  Route("POST /api/v1/scenes/{key}/instances", R"({"body":{"instance_id":"x"}})");
  ASSERT_TRUE(client_->StartScene(ctx_, "k", request));
  EXPECT_EQ(core::Parse(LastRequest()["body"].get<std::string>())->at("render_backend"), "egl");
}

// One long scenario whose steps build on each other: the instance started here supplies the id,
// and the reset raises its generation from 1 to 2, which the later snapshot, state and command
// checks expect.
TEST_F(HTTPRuntimeClientTest, WholeAPIAgainstTheFake) {
  auto runtime = client_->Runtime(ctx_);
  ASSERT_TRUE(runtime) << runtime.error().Message();
  EXPECT_EQ(runtime->endpoint, fake_->endpoint());
  EXPECT_EQ(runtime->runtime_profile_id, "native-mujoco");
  EXPECT_TRUE(runtime->capabilities.viewer);
  auto profiles = client_->RuntimeProfiles(ctx_);
  ASSERT_TRUE(profiles);
  ASSERT_EQ(profiles->size(), 1u);
  EXPECT_TRUE((*profiles)[0].available);
  EXPECT_EQ((*profiles)[0].capabilities.sensor_kinds.size(), 5u);
  auto scenes = client_->ListScenes(ctx_);
  ASSERT_TRUE(scenes);
  EXPECT_EQ((*scenes)[0].scene_key, "tabletop");

  auto inst = client_->StartScene(ctx_, "tabletop", SceneStartRequest{});
  ASSERT_TRUE(inst);
  const std::string id = inst->instance_id;
  core::Json steps = core::Json::object();
  steps["steps"] = 3;
  auto stepped = client_->SceneOperation(ctx_, id, "step", &steps);
  ASSERT_TRUE(stepped) << stepped.error().Message();
  EXPECT_EQ(stepped->step_count, 3);
  auto reset = client_->SceneOperation(ctx_, id, "reset", nullptr);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->generation, 2);
  // A null body pointer means no body at all, so no Content-Type is sent either.
  EXPECT_FALSE(LastRequest()["headers"].contains("Content-Type"));
  EXPECT_EQ(client_->Scene(ctx_, id)->generation, 2);

  auto snapshot = client_->GetSceneSnapshot(ctx_, id);
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  EXPECT_EQ(snapshot->generation, 2);
  ASSERT_EQ(snapshot->robots.size(), 1u);
  // Robot entries stay as raw JSON text, so even the spaces after the colons survive; parsing and
  // marshalling again would lose them.
  EXPECT_THAT(snapshot->robots[0], StartsWith(R"({"robot_id": "robot-1", )"));  // as the runtime wrote it
  EXPECT_EQ(snapshot->objects.size(), 1u);
  EXPECT_TRUE(snapshot->regions.empty());
  EXPECT_FALSE(snapshot->observed_at.IsZero());
  // Metrics are also kept as JSON text, so the comparison is with a string and not with an object.
  EXPECT_EQ(client_->GetSceneEvaluation(ctx_, id)->metrics, "{}");

  auto robots = client_->Robots(ctx_, id);
  ASSERT_TRUE(robots) << robots.error().Message();
  ASSERT_EQ(robots->size(), 1u);
  EXPECT_EQ((*robots)[0].robot_id, "robot-1");
  EXPECT_EQ((*robots)[0].capabilities.commands.size(), 3u);

  auto state = client_->RobotState(ctx_, "robot-1");
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->generation, 2);
  ASSERT_TRUE(state->base_pose);
  EXPECT_EQ(state->base_pose->quaternion_xyzw.size(), 4u);
  EXPECT_EQ(state->joints.count("joint_1"), 1u);
  EXPECT_EQ(state->grippers.at("left_gripper"), 0.0);
  EXPECT_EQ(client_->RobotSensors(ctx_, "robot-1")->at(0).sensor_id, "head_rgb");

  RobotDebugCommand command;
  command.command_id = "cmd 1";
  // Matches the generation after the reset above.
  command.scene_generation = 2;
  command.type = kCommandGripper;
  command.gripper_command = GripperCommand{"left_gripper", 0.5, std::nullopt};
  auto submitted = client_->SubmitRobotCommand(ctx_, "robot-1", command);
  ASSERT_TRUE(submitted) << submitted.error().Message();
  EXPECT_EQ(submitted->status, "running");
  auto sent = core::Parse(LastRequest()["body"].get<std::string>());
  EXPECT_EQ((*sent)["gripper_command"]["position"], 0.5);
  // An unset optional part is left out of the JSON instead of being sent as null.
  EXPECT_FALSE(sent->contains("joint_trajectory"));
  EXPECT_EQ(client_->RobotCommand(ctx_, "robot-1", "cmd 1")->command_id, "cmd 1");
  // The space is escaped only in the URL; the record still carries the id as "cmd 1".
  EXPECT_EQ(LastRequest()["path"], "/api/v1/robots/robot-1/commands/cmd%201");
  EXPECT_EQ(client_->StopRobotCommand(ctx_, "robot-1", "cmd 1")->status, "stopped");
  // Stopping sends an empty JSON object, unlike the reset above, which sends no body.
  EXPECT_EQ(LastRequest()["body"], "{}");
  auto hold = client_->HoldRobot(ctx_, "robot-1", 2);
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->status, "succeeded");
  EXPECT_EQ(LastRequest()["body"], R"({"scene_generation":2})");
  EXPECT_TRUE(core::Is(client_->RobotCommand(ctx_, "robot-1", "nope").error(), ErrNotFound));

  auto viewer = client_->GetViewerScene(ctx_, id);
  ASSERT_TRUE(viewer) << viewer.error().Message();
  EXPECT_EQ(viewer->cameras.at(0).fovy, 45);
  auto content = client_->GetViewerSceneContent(ctx_, id);
  ASSERT_TRUE(content) << content.error().Message();
  EXPECT_EQ(content->media_type, "model/gltf-binary");
  EXPECT_TRUE(content->bytes.starts_with("glTF"));

  core::Json bundle = core::Json::object();
  bundle["runtime_bundle_id"] = "runtime-bundle-1";
  bundle["scene_key"] = "s";
  auto registered = client_->RegisterRuntimeBundle(ctx_, bundle);
  ASSERT_TRUE(registered) << registered.error().Message();
  EXPECT_TRUE(registered->valid);
  EXPECT_EQ(registered->runtime_scene_key, "bundle-runtime-bundle-1");

  EXPECT_EQ(client_->SceneOperation(ctx_, id, "stop", nullptr)->state, "stopped");
  ASSERT_TRUE(fake_->Restart());
  // Instances do not outlive a restart of the fake, so an id that worked a moment ago now gives
  // the not-found error.
  EXPECT_TRUE(core::Is(client_->Scene(ctx_, id).error(), ErrNotFound));
}

TEST_F(HTTPRuntimeClientTest, OneClientServesManyThreads) {
  std::vector<std::thread> threads;
  // Atomic because six threads may add to it at once.
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!client_->Runtime(ctx_)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Six threads with ten calls each make 60. The exact count also shows that no call was sent
  // twice or answered without a request.
  EXPECT_EQ(fake_->Requests()->size(), 60u);
}

// Viewer content is accepted by media type, size and the leading "glTF" bytes, and its errors have
// their own wording.
TEST_F(HTTPRuntimeClientTest, ViewerContentRules) {
  const std::string path = "GET /api/v1/scene-instances/{id}/viewer-scene/content";
  ASSERT_TRUE(client_->StartScene(ctx_, "tabletop", SceneStartRequest{}));
  struct Case {
    std::string answer;
    std::string error;  // "" for accepted
  };
  // The first body is exactly 12 bytes, the length of a GLB header, and passes; the 11-byte one
  // fails. The magic is case-sensitive, while the media type ignores case and parameters. In the
  // last case 4 × 16,777,217 = 67,108,868 bytes, just over the limit of 67,108,864, and the
  // content is refused, not cut.
  const std::vector<Case> cases = {
      {R"({"body_text":"glTF12345678","content_type":"model/gltf-binary"})", ""},
      {R"({"body_text":"glTF12345678","content_type":"Model/GLTF-Binary; charset=binary"})", ""},
      {R"({"body_text":"glTF1234567","content_type":"model/gltf-binary"})", "Runtime Viewer Scene 不是有效的受限 GLB"},
      {R"({"body_text":"GLTF12345678","content_type":"model/gltf-binary"})", "Runtime Viewer Scene 不是有效的受限 GLB"},
      {R"({"body_text":"glTF12345678","content_type":"application/octet-stream"})",
       "Runtime Viewer Scene Content-Type 无效: \"application/octet-stream\""},
      {R"({"status":404,"body_text":"gone"})", "Runtime Viewer Scene 请求失败 404 Not Found: gone"},
      // 64 MiB and 4 bytes.
      {R"({"body_text":"glTF","repeat":16777217,"content_type":"model/gltf-binary"})",
       "Runtime Viewer Scene 不是有效的受限 GLB"},
  };
  for (const auto& c : cases) {
    Route(path, c.answer);
    auto r = client_->GetViewerSceneContent(ctx_, "any");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.answer << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().Message(), c.error);
      // Unlike the JSON calls, a 404 here does not match ErrNotFound, so callers can't use that
      // check for viewer content.
      EXPECT_FALSE(core::Is(r.error(), ErrNotFound));
    }
  }
}

TEST(HTTPRuntimeClientURLs, StreamURLs) {
  HTTPRuntimeClient plain("http://127.0.0.1:8090/");
  // The scheme http becomes ws, and the id is escaped so that its slash stays inside one segment.
  EXPECT_EQ(plain.ScenePoseURL("inst/1"), "ws://127.0.0.1:8090/api/v1/scene-instances/inst%2F1/pose-stream");
  EXPECT_EQ(plain.SensorFramesURL("robot 1", "head_rgb"),
            "ws://127.0.0.1:8090/api/v1/robots/robot%201/sensors/head_rgb/stream");
  // The scheme is recognised in any letter case, and https maps to wss with the port kept.
  HTTPRuntimeClient secure("HTTPS://runtime.example:9443");
  EXPECT_EQ(secure.ScenePoseURL("i"), "wss://runtime.example:9443/api/v1/scene-instances/i/pose-stream");
  HTTPRuntimeClient broken("http://[::1");
  // These methods return a plain string, so an endpoint that can't be parsed is signalled by an
  // empty one; callers must check for it.
  EXPECT_EQ(broken.ScenePoseURL("i"), "");
}

TEST(EscapePathSegment, KeepsTheSegmentCharacters) {
  EXPECT_EQ(EscapePathSegment("aZ9-._~$&+:=@"), "aZ9-._~$&+:=@");
  // The percent sign is escaped too, so an id that already looks escaped is encoded again: "%2F"
  // would become "%252F".
  EXPECT_EQ(EscapePathSegment("a/b;c,d?e f%"), "a%2Fb%3Bc%2Cd%3Fe%20f%25");
  // One character of three UTF-8 bytes gives three escapes, since the function works byte by byte.
  EXPECT_EQ(EscapePathSegment("\xe4\xb8\xad"), "%E4%B8%AD");
}

}  // namespace
}  // namespace talveron::simulation
