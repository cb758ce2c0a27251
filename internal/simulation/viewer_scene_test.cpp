/*
 * Tests the two route builders and the relay's checks without a running runtime. The route test is
 * a table of ids with the exact strings expected. The relay test registers two bindings, one whose
 * client lacks the viewer interface and one with the HTTP client, then rewrites a single project's
 * saved state step by step. Each relay call reads that state again, so the order of saves and
 * calls decides which check is reached.
 */
#include "internal/simulation/viewer_scene.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/simulation/errors.h"
#include "internal/simulation/http_client.h"
#include "internal/simulation/registry.h"
#include "internal/simulation/simulation_testing.h"

namespace talveron::simulation {
namespace {

// Each id pair goes through both builders, since the same character can need different treatment
// in a path and in a query. A space is "%20" in the path but "+" in the query, while "+" and "&"
// stay as they are in the path and become "%2B" and "%26" in the query. "/" is escaped in both, so
// "i/1" cannot add a path segment. The two Chinese characters are six UTF-8 bytes and give six
// escapes; an empty instance id leaves "//" in the path.
TEST(ViewerSceneRoutesTest, IdsAreEscapedForTheirPlace) {
  struct Case {
    std::string project;
    std::string instance;
    std::string content;
    std::string pose;
  } cases[] = {
      {"p1", "inst-1.a_b~c", "/api/v1/projects/p1/simulation/instances/inst-1.a_b~c/viewer-scene/content",
       "/ws/simulation-stream?kind=pose&project_id=p1&instance_id=inst-1.a_b~c"},
      {"a b", "i/1", "/api/v1/projects/a%20b/simulation/instances/i%2F1/viewer-scene/content",
       "/ws/simulation-stream?kind=pose&project_id=a+b&instance_id=i%2F1"},
      {"p+q&r", "x?y#z=%", "/api/v1/projects/p+q&r/simulation/instances/x%3Fy%23z=%25/viewer-scene/content",
       "/ws/simulation-stream?kind=pose&project_id=p%2Bq%26r&instance_id=x%3Fy%23z%3D%25"},
      {"项目", "", "/api/v1/projects/%E9%A1%B9%E7%9B%AE/simulation/instances//viewer-scene/content",
       "/ws/simulation-stream?kind=pose&project_id=%E9%A1%B9%E7%9B%AE&instance_id="},
  };
  for (const auto& c : cases) {
    // The expectations below do not stop the loop, so the trace names the ids of a failing case.
    SCOPED_TRACE(c.project + " " + c.instance);
    EXPECT_EQ(ViewerSceneContentRoute(c.project, c.instance), c.content);
    EXPECT_EQ(ScenePoseStreamRoute(c.project, c.instance), c.pose);
  }
}

// A runtime client without the viewer part; nothing of it is ever called.
class PlainClient final : public RuntimeClient {
 public:
  // Shared by the stubs that can return an error. Its text differs from the messages asserted
  // below, so a relay that called one of them would show up as a mismatch.
  static core::Error Unused() { return core::Error::New("not expected"); }
  core::Status Health(const core::Context&) const override { return core::Fail(Unused()); }
  core::Result<RobotCommandRecord> HoldRobot(const core::Context&, const std::string&, int64_t) const override {
    return core::Fail(Unused());
  }
  core::Result<std::vector<SceneDescriptor>> ListScenes(const core::Context&) const override {
    return core::Fail(Unused());
  }
  core::Result<RuntimeBundleResult> RegisterRuntimeBundle(const core::Context&, const core::Json&) const override {
    return core::Fail(Unused());
  }
  core::Result<RobotCommandRecord> RobotCommand(const core::Context&, const std::string&,
                                                const std::string&) const override {
    return core::Fail(Unused());
  }
  core::Result<std::vector<SensorDescriptor>> RobotSensors(const core::Context&, const std::string&) const override {
    return core::Fail(Unused());
  }
  core::Result<RobotStateSnapshot> RobotState(const core::Context&, const std::string&) const override {
    return core::Fail(Unused());
  }
  core::Result<std::vector<robotruntime::VirtualRobotDescriptor>> Robots(const core::Context&,
                                                                         const std::string&) const override {
    return core::Fail(Unused());
  }
  core::Result<RuntimeInfo> Runtime(const core::Context&) const override { return core::Fail(Unused()); }
  core::Result<std::vector<RuntimeProfile>> RuntimeProfiles(const core::Context&) const override {
    return core::Fail(Unused());
  }
  core::Result<SceneInstance> Scene(const core::Context&, const std::string&) const override {
    return core::Fail(Unused());
  }
  core::Result<SceneEvaluation> GetSceneEvaluation(const core::Context&, const std::string&) const override {
    return core::Fail(Unused());
  }
  core::Result<SceneInstance> SceneOperation(const core::Context&, const std::string&, const std::string&,
                                             const core::Json*) const override {
    return core::Fail(Unused());
  }
  core::Result<SceneSnapshot> GetSceneSnapshot(const core::Context&, const std::string&) const override {
    return core::Fail(Unused());
  }
  // This signature has no way to report an error, so the stub returns an empty string.
  std::string SensorFramesURL(const std::string&, const std::string&) const override { return ""; }
  core::Result<SceneInstance> StartScene(const core::Context&, const std::string&, SceneStartRequest) const override {
    return core::Fail(Unused());
  }
  core::Result<RobotCommandRecord> StopRobotCommand(const core::Context&, const std::string&,
                                                    const std::string&) const override {
    return core::Fail(Unused());
  }
  core::Result<RobotCommandRecord> SubmitRobotCommand(const core::Context&, const std::string&,
                                                      const RobotDebugCommand&) const override {
    return core::Fail(Unused());
  }
};

// Maps a project id to a directory of that name under the root. It only builds the path and does
// not check that it exists, so a project that was never saved gets one as well.
class Workspaces final : public WorkspaceResolver {
 public:
  explicit Workspaces(std::filesystem::path root) : root_(std::move(root)) {}
  core::Result<std::string> ProjectWorkspace(const std::string& project_id) override {
    return (root_ / project_id).string();
  }

 private:
  std::filesystem::path root_;
};

// The profile id is the one the test's state records, so bindings made here differ only in
// installation id and client.
RuntimeBinding Bound(const std::string& installation_id, std::shared_ptr<RuntimeClient> client) {
  RuntimeBinding binding;
  binding.installation_id = installation_id;
  binding.profile.runtime_profile_id = "native-mujoco";
  binding.client = std::move(client);
  return binding;
}

// The relay's checks, made before any runtime call: the runtimes at
// 127.0.0.1:9 never answer.
TEST(ViewerSceneRelayTest, ChecksTheActiveInstanceAndTheRuntimesViewerSupport) {
  testing::TempDir dir;
  Workspaces workspaces(dir.path());
  // The store keeps a pointer to workspaces and the relay one to the store. Locals are destroyed
  // in reverse order, so declaring them in this sequence lets each outlive its user.
  FileStore files(&workspaces);
  RuntimeRegistry registry;
  // PlainClient does not implement the viewer interface, so the relay's cast yields null for
  // "plain" and succeeds for "viewer". The state's installation id picks between them.
  ASSERT_TRUE(registry.Register(Bound("plain", std::make_shared<PlainClient>())));
  ASSERT_TRUE(registry.Register(Bound("viewer", std::make_shared<HTTPRuntimeClient>("http://127.0.0.1:9"))));
  // Every state names its installation, so no runtime identity is asked for.
  ViewerSceneRelay relay({&registry, &files, nullptr});
  const core::Context ctx = core::Context::Background();

  ProjectRuntimeState state;
  state.project_id = "p";
  state.runtime_installation_id = "plain";
  state.runtime_profile_id = "native-mujoco";
  state.instance_id = "i";
  ASSERT_TRUE(files.SaveRuntimeState(state));
  // The instance id matches the saved state, so the lookup succeeds and the calls fail at the
  // cast. The message is the sentinel's text, a colon and the text passed to Active.
  auto scene = relay.GetViewerScene(ctx, "p", "i");
  ASSERT_FALSE(scene);
  EXPECT_EQ(scene.error().Message(), "仿真资源不存在: 当前 Runtime 不提供 GLB Physics Viewer");
  auto content = relay.GetViewerSceneContent(ctx, "p", "i");
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().Message(), "仿真资源不存在: 当前 Runtime 不提供 GLB Physics Viewer");
  auto pose = relay.ScenePoseURL("p", "i");
  ASSERT_FALSE(pose);
  EXPECT_EQ(pose.error().Message(), "仿真资源不存在: 当前 Runtime 不提供 Scene Pose Stream");
  // The sentinel is still recognised after wrapping, so callers can test the kind of error without
  // comparing text.
  EXPECT_TRUE(core::Is(pose.error(), ErrNotFound));

  // Another instance, or none, is not found whatever the runtime.
  state.runtime_installation_id = "viewer";
  ASSERT_TRUE(files.SaveRuntimeState(state));
  for (const std::string& active : {std::string("j"), std::string()}) {
    SCOPED_TRACE(active);
    state.instance_id = active;
    ASSERT_TRUE(files.SaveRuntimeState(state));
    auto other = relay.ScenePoseURL("p", "i");
    ASSERT_FALSE(other);
    // The sentinel's text without a suffix shows that the lookup failed, not the cast, which would
    // have added its own text.
    EXPECT_EQ(other.error().Message(), "仿真资源不存在");
  }
  // No state was ever saved for "q", and that too is reported as not found.
  auto never_ran = relay.GetViewerScene(ctx, "q", "i");
  ASSERT_FALSE(never_ran);
  EXPECT_TRUE(core::Is(never_ran.error(), ErrNotFound));

  // The loop left the state with an empty instance id, so it has to be restored before the
  // successful case.
  state.instance_id = "i";
  ASSERT_TRUE(files.SaveRuntimeState(state));
  // Now both checks pass. The address is derived from the client's base address, with http turned
  // into ws and the instance id placed in the path, so it succeeds although nothing answers there.
  auto url = relay.ScenePoseURL("p", "i");
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(*url, "ws://127.0.0.1:9/api/v1/scene-instances/i/pose-stream");
}

}  // namespace
}  // namespace talveron::simulation
