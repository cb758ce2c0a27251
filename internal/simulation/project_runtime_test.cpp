/*
 * Tests the selection rule against a real catalog, loaded from manifests written to a temporary
 * directory, and an in-memory preference store. Load builds the catalog and the selection, each
 * test then sets the stored preferences, and Select turns the outcome into one string. Error texts
 * are compared whole, so a change to a message or to its sentinel's prefix shows up here.
 */
#include "internal/simulation/project_runtime.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/simulation/errors.h"
#include "internal/simulation/project_state_testing.h"
#include "internal/simulation/runtime_testing.h"
#include "internal/simulation/simulation_testing.h"

namespace talveron::simulation {
namespace {

using testing::Edit;
using testing::MemoryPreferences;
using testing::RemoteRuntimeManifest;
using testing::TempDir;

// A remote manifest of the given profile, enabled or not.
std::string ProfileManifest(const std::string& id, const std::string& profile, bool enabled = true) {
  // Works by replacing text in the shared remote manifest, so it depends on the exact
  // "runtime_profile_id: native-mujoco" and "enabled: true" wording there.
  std::string text = Edit(RemoteRuntimeManifest(id, "http://127.0.0.1:9"), "runtime_profile_id: native-mujoco",
                          "runtime_profile_id: " + profile);
  return enabled ? text : Edit(text, "enabled: true", "enabled: false");
}

// Each test calls Load before Select, because selection_ is null until then.
class SelectionTest : public ::testing::Test {
 protected:
  // The ASSERT only leaves Load itself, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the
  // test as well.
  void Load(const std::map<std::string, std::string>& manifests) {
    for (const auto& [id, text] : manifests) dir_.Write(id + ".yaml", text);
    auto catalog = LoadRuntimeInstallations(dir_.path());
    ASSERT_TRUE(catalog) << catalog.error().Message();
    catalog_ = std::move(*catalog);
    selection_ = std::make_unique<ProjectRuntimeSelection>(catalog_.get(), &prefs_);
  }
  // The chosen installation id, or the error's text.
  std::string Select(const std::string& project, const std::string& profile = "",
                     const std::string& installation = "") {
    auto chosen = selection_->Select(project, profile, installation);
    return chosen ? chosen->installation_id : chosen.error().Message();
  }

  TempDir dir_;
  MemoryPreferences prefs_;
  // Declared before selection_, which holds a raw pointer to the catalog: members are destroyed in
  // reverse order, so the selection goes first.
  std::unique_ptr<RuntimeInstallationCatalog> catalog_;
  std::unique_ptr<ProjectRuntimeSelection> selection_;
};

TEST_F(SelectionTest, TheRuleOfEightSteps) {
  ASSERT_NO_FATAL_FAILURE(
      Load({{"a", ProfileManifest("a", "p")}, {"b", ProfileManifest("b", "p")}, {"qa", ProfileManifest("qa", "q")}}));
  // Each project stores a {profile, installation} pair. Profile p has two installations, a and b,
  // so it needs a further choice; q has only qa, so it does not.
  prefs_.stored = {{"none", {"p", ""}},
                   {"pref-b", {"p", "b"}},
                   {"gone", {"p", "zzz"}},
                   {"no-profile", {"", ""}},
                   {"q-only", {"q", ""}}};
  const std::string several = "仿真状态冲突: p 有多个可用 Runtime Installation，请在启动场景时选择";
  EXPECT_EQ(Select("none"), several);
  EXPECT_EQ(Select("pref-b"), "b");
  EXPECT_EQ(Select("gone"), several);  // a preferred id that names nothing is passed over
  // The padded ids show that requests are trimmed before they are compared.
  EXPECT_EQ(Select("none", " p ", " a "), "a");
  EXPECT_EQ(Select("pref-b", "", "a"), "a");  // a request wins over the preference
  // The installation qa exists and is enabled, but belongs to q, so a project on p cannot request
  // it.
  EXPECT_EQ(Select("none", "", "qa"), "仿真 Runtime 不可用: Runtime Installation qa 不可用或与 p 不兼容");
  EXPECT_EQ(Select("none", "q"), "仿真状态冲突: 场景需要 q，Project 默认 Profile 为 p");
  // With no stored profile the requested one is used, and q has a single installation.
  EXPECT_EQ(Select("no-profile", "q"), "qa");
  EXPECT_EQ(Select("no-profile"), "仿真状态冲突: Project 尚未选择 Runtime Profile");
  EXPECT_EQ(Select("q-only"), "qa");
  // The store's own error comes through without a sentinel prefix.
  EXPECT_EQ(Select("unknown"), "no such project");
  EXPECT_EQ(prefs_.remembered, 0);  // the selection changes nothing
}

TEST_F(SelectionTest, UnavailableInstallationsArePassedOver) {
  ASSERT_NO_FATAL_FAILURE(Load({{"a", ProfileManifest("a", "p")},
                                {"b", ProfileManifest("b", "p", /*enabled=*/false)},
                                {"c", ProfileManifest("c", "r")}}));
  prefs_.stored = {{"pref-b", {"p", "b"}}, {"r", {"r", ""}}, {"s", {"s", ""}}};
  // With b disabled, a is the only candidate left for p, so the lost preference does not lead to a
  // conflict.
  EXPECT_EQ(Select("pref-b"), "a");  // b disabled, still preferred
  EXPECT_EQ(Select("pref-b", "", "b"), "仿真 Runtime 不可用: Runtime Installation b 不可用或与 p 不兼容");
  // No manifest uses profile s, so the candidate list is empty.
  EXPECT_EQ(Select("s"), "仿真 Runtime 不可用: 没有可用的 s Runtime Installation");
  auto available = selection_->AvailableInstallations("p");
  ASSERT_EQ(available.size(), 1u);
  EXPECT_EQ(available[0].installation_id, "a");
}

// Covers the derivation, its failure when the catalog lacks the installation, and a selection
// without a catalog.
TEST_F(SelectionTest, AnInstallationAloneGivesTheProjectItsProfileOnce) {
  ASSERT_NO_FATAL_FAILURE(Load({{"x", ProfileManifest("x", "p")}}));
  prefs_.stored = {{"p1", {"", "x"}}, {"stale", {"", "missing"}}};
  auto first = selection_->Preference("p1");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->runtime_profile_id, "p");
  EXPECT_EQ(first->preferred_runtime_installation_id, "x");
  EXPECT_EQ(prefs_.remembered, 1);
  // The second call finds the profile already stored, so the count of writes stays at 1.
  ASSERT_TRUE(selection_->Preference("p1"));
  EXPECT_EQ(prefs_.remembered, 1);

  auto stale = selection_->Select("stale", "", "");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(core::Is(stale.error(), ErrRuntimeUnavailable));
  EXPECT_EQ(stale.error().Message(), "仿真 Runtime 不可用: Project 偏好的 Runtime missing 不存在");

  // One missing resource is enough to fail, even though the preference store is there.
  ProjectRuntimeSelection unconfigured(nullptr, &prefs_);
  EXPECT_EQ(unconfigured.Select("p1", "", "").error().Message(), "Project Runtime 资源尚未配置");
}

}  // namespace
}  // namespace talveron::simulation
