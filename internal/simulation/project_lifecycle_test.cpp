/*
 * Runs ProjectRuntimeLifecycle and ProjectRuntimePreferences against installation manifests
 * written for each test. SetUp writes the manifests, loads them and then builds the lifecycle
 * around a fake scene stopper. The tests steer it through the stored preferences, the state
 * records and a load error, then check both the returned values and what was left in the state.
 */
#include "internal/simulation/project_lifecycle.h"

#include <map>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/simulation/errors.h"
#include "internal/simulation/lifecycle_testing.h"
#include "internal/simulation/project_preference.h"
#include "internal/simulation/runtime_testing.h"
#include "internal/simulation/simulation_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/clock_testing.h"

namespace talveron::simulation {
namespace {
namespace lifecycle_test {

using testing::Edit;
using ::testing::HasSubstr;
using testing::RemoteRuntimeManifest;

// The project is fixed to "p1", so a record has to be stored under that key. Either id may be left
// empty to exercise the choice of key on release.
ProjectRuntimeState Bound(const std::string& installation, const std::string& profile, const std::string& instance) {
  ProjectRuntimeState state;
  state.project_id = "p1";
  state.runtime_installation_id = installation;
  state.runtime_profile_id = profile;
  state.instance_id = instance;
  return state;
}

// Stops active scenes with a given result, remembering which.
class FakeScenes final : public ActiveSceneStopper {
 public:
  // Records the call before returning the result, so a test can see that a stop was attempted even
  // when it fails.
  core::Status StopActiveScene(const core::Context&, const std::string&, const std::string& instance_id) override {
    stopped.push_back(instance_id);
    return result;
  }
  core::Status result;
  std::vector<std::string> stopped;
};

class LifecycleTest : public testing::LifecycleFixture {
 protected:
  // Installations a (profile p, at the fake runtime), b (profile q) and
  // off (profile p, disabled).
  void SetUp() override {
    LifecycleFixture::SetUp();
    // A fatal assertion inside the base SetUp leaves only that function, so the failure has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    // The p and q above stand for "native-mujoco" and "other". Swapping this one manifest entry is
    // what puts b under a different profile from a.
    dir_.Write("b.yaml", Edit(RemoteRuntimeManifest("b", "http://127.0.0.1:9"), "runtime_profile_id: native-mujoco",
                              "runtime_profile_id: other"));
    dir_.Write("off.yaml", Edit(RemoteRuntimeManifest("off", "http://127.0.0.1:9"), "enabled: true", "enabled: false"));
    // Must follow the writes above, or b and off would not be among the loaded installations.
    LoadInstallations();
    if (HasFatalFailure()) return;
    lifecycle_ = std::make_unique<ProjectRuntimeLifecycle>(LifecycleDeps(&scenes_), clock_);
    // "p1" has a profile but no preferred installation; "bare" has neither, which drives the cases
    // where no profile has been chosen.
    prefs_.stored = {{"p1", {"native-mujoco", ""}}, {"bare", {"", ""}}};
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that stopped early, when there may be no supervisor to
    // close.
    if (supervisor_) {
      EXPECT_TRUE(supervisor_->Close(core::Context::Background()));
    }
  }

  FakeScenes scenes_;
  std::unique_ptr<ProjectRuntimeLifecycle> lifecycle_;
};

TEST_F(LifecycleTest, EnsureRewritesOnlyTheBinding) {
  // The earlier record mixes a binding that must be replaced ("old") with an instance and a scene
  // that must survive.
  ProjectRuntimeState earlier;
  earlier.project_id = "p1";
  earlier.runtime_installation_id = "old";
  earlier.instance_id = "inst-1";
  earlier.catalog_scene_id = "scene";
  earlier.revision = 4;
  states_.states["p1"] = earlier;
  auto info = lifecycle_->EnsureProjectRuntime(core::Context::Background(), "p1");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->runtime_installation_id, "a");
  const ProjectRuntimeState& state = states_.states["p1"];
  EXPECT_EQ(state.runtime_installation_id, "a");
  EXPECT_EQ(state.runtime_profile_id, "native-mujoco");
  EXPECT_EQ(state.instance_id, "inst-1");
  EXPECT_EQ(state.catalog_scene_id, "scene");
  // One more than the 4 stored above.
  EXPECT_EQ(state.revision, 5);
  EXPECT_EQ(state.updated_at, clock_.Now());

  // A state file that cannot be read fails the call and is not replaced.
  states_.load_error = core::Error::New("解析仿真恢复状态失败: broken");
  // This error is not ErrNotFound, so it is not taken for a first run; the revision staying at 5
  // shows that nothing was saved.
  auto broken = lifecycle_->EnsureProjectRuntime(core::Context::Background(), "p1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "解析仿真恢复状态失败: broken");
  EXPECT_EQ(states_.states["p1"].revision, 5);

  // Without a profile nothing is started.
  auto bare = lifecycle_->EnsureProjectRuntime(core::Context::Background(), "bare");
  // The conflict comes from the selection step, which precedes both the runtime call and the state
  // access.
  ASSERT_FALSE(bare);
  EXPECT_TRUE(core::Is(bare.error(), ErrConflict));
}

TEST_F(LifecycleTest, ProfileAndIdentityOfAScene) {
  // Folds the value and the error message into one string, so successes and failures can be
  // compared in the same way.
  auto profile = [&](const std::string& project, const std::string& requested) {
    auto got = lifecycle_->ResolveProjectProfile(project, requested);
    return got ? *got : got.error().Message();
  };
  EXPECT_EQ(profile("p1", ""), "native-mujoco");
  EXPECT_EQ(profile("p1", "native-mujoco"), "native-mujoco");
  EXPECT_EQ(profile("p1", "other"), "仿真状态冲突: Project Runtime 为 native-mujoco，不能使用 other");
  // With nothing stored the request decides, and no conflict is possible because there is nothing
  // to differ from.
  EXPECT_EQ(profile("bare", "other"), "other");
  EXPECT_EQ(profile("bare", ""), "仿真状态冲突: Project 尚未选择 Runtime Profile");

  auto identity = [&](const std::string& project, const std::string& profile_id, const std::string& installation) {
    auto got = lifecycle_->RuntimeIdentity(project, profile_id, installation);
    return got ? *got : got.error().Message();
  };
  // Both a and off have the stored profile, but off is disabled, which leaves a.
  EXPECT_EQ(identity("p1", "", ""), "a");
  EXPECT_EQ(identity("p1", "native-mujoco", "a"), "a");
  // The profile alone is enough to reach b, the installation whose manifest carries "other".
  EXPECT_EQ(identity("bare", "other", ""), "b");
  // Naming off outright does not fall back to a: the caller is told that it is unavailable.
  EXPECT_THAT(identity("p1", "", "off"), HasSubstr("仿真 Runtime 不可用"));
}

TEST_F(LifecycleTest, ReleaseStopsWhatItCanAndReportsEveryFailure) {
  const core::Context ctx = core::Context::Background();
  EXPECT_TRUE(lifecycle_->ReleaseProject(ctx, "p1"));  // never ran

  // A remote runtime has no managed process; a scene already gone is fine.
  states_.states["p1"] = Bound("a", "", "i1");
  // ErrNotFound from the scene stop is not counted as a failure; the list of stopped instances
  // below shows that the stop was still requested once.
  scenes_.result = core::Fail(WrapSentinel(ErrNotFound, "场景实例不存在"));
  EXPECT_TRUE(lifecycle_->ReleaseProject(ctx, "p1"));
  EXPECT_EQ(scenes_.stopped, std::vector<std::string>{"i1"});
  EXPECT_EQ(states_.states["p1"].runtime_installation_id, "a");

  // A failed scene stop and a runtime the supervisor does not know: both.
  states_.states["p1"] = Bound("", "ghost", "i2");
  // The record has no installation, so "ghost" becomes the supervisor's key. The scene failure is
  // listed first because that stop runs first, and the runtime stop is tried in spite of it.
  scenes_.result = core::Fail("runtime refused");
  auto both = lifecycle_->ReleaseProject(ctx, "p1");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Message(), "runtime refused\n仿真资源不存在: Runtime profile 未装配 Supervisor");
  // The sentinel is found inside the joined error. It comes from the supervisor's half:
  // ErrNotFound is forgiven only for the scene stop.
  EXPECT_TRUE(core::Is(both.error(), ErrNotFound));

  // An unreadable state ends the release before any stop, since neither the instance nor the
  // runtime key is known.
  states_.load_error = core::Error::New("读取仿真恢复状态失败: denied");
  auto unreadable = lifecycle_->ReleaseProject(ctx, "p1");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message(), "读取仿真恢复状态失败: denied");
}

TEST_F(LifecycleTest, PreferenceChecksAndCandidates) {
  ProjectRuntimePreferences preferences(catalog_.get(), registry_.get(), selection_.get());
  auto check = [&](const std::string& profile, const std::string& installation) {
    auto valid = preferences.ValidateRuntimePreference(profile, installation);
    return valid ? std::string("ok") : valid.error().Message();
  };
  // A blank profile is rejected before the installation is looked at, although "a" exists.
  EXPECT_EQ(check(" ", "a"), "runtime_profile_id 不能为空");
  EXPECT_EQ(check("nope", ""), "仿真资源不存在: Runtime Profile nope 不存在");
  EXPECT_EQ(check("native-mujoco", ""), "ok");
  // Both ids are trimmed before the lookup, so surrounding blanks do no harm.
  EXPECT_EQ(check(" native-mujoco ", " a "), "ok");
  // b exists but carries the profile "other", hence a conflict and not a missing resource.
  EXPECT_EQ(check("native-mujoco", "b"), "仿真状态冲突: Runtime Installation b 不属于 Profile native-mujoco");
  EXPECT_THAT(check("native-mujoco", "zzz"), HasSubstr("仿真资源不存在"));

  auto view = preferences.ProjectRuntimePreference("p1");
  ASSERT_TRUE(view) << view.error().Message();
  ASSERT_EQ(view->compatible_runtime_installations.size(), 1u);  // "off" is disabled
  EXPECT_EQ(view->compatible_runtime_installations[0].installation_id, "a");
  auto bare = preferences.ProjectRuntimePreference("bare");
  ASSERT_TRUE(bare);
  // With no profile there are no candidates, and the JSON then holds null and not an empty array.
  EXPECT_EQ(ToJson(*bare)["compatible_runtime_installations"], nullptr);
  auto profile = preferences.ProjectRuntimeProfile("p1");
  ASSERT_TRUE(profile) << profile.error().Message();
  EXPECT_EQ(profile->engine, "mujoco");
  EXPECT_TRUE(core::Is(preferences.ProjectRuntimeProfile("bare").error(), ErrConflict));
}

}  // namespace lifecycle_test
}  // namespace
}  // namespace talveron::simulation
