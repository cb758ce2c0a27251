/*
 * Pins the order and wording of the checks on a runtime's registration answer, and the default for
 * an empty scene kind. The table cases each start from an answer that matches the bundle, change
 * it through a small function, and compare the sentinel and the whole message.
 */
#include "internal/simulation/project_bundles.h"

#include <gtest/gtest.h>

#include "internal/simulation/errors.h"

namespace talveron::simulation {
namespace {
namespace project_bundles_test {

// The three ids must stay equal to those in Accepted, or the cases that expect success fail.
RuntimeBundle Bundle() {
  RuntimeBundle bundle;
  bundle.runtime_bundle_id = "runtime-bundle-1";
  bundle.scene_key = "scene-doc-1";
  bundle.runtime_profile_id = "p";
  return bundle;
}

// Leaves the descriptor unset, so the plain accepted case also covers an answer without one.
RuntimeBundleResult Accepted() {
  RuntimeBundleResult result;
  result.runtime_bundle_id = "runtime-bundle-1";
  result.scene_key = "scene-doc-1";
  result.runtime_profile_id = "p";
  result.runtime_scene_key = "rk";
  result.valid = true;
  return result;
}

TEST(ValidateRuntimeBundleResultTest, ChecksTheAnswerInOrder) {
  // A null sentinel marks a case that must pass; its message is then not looked at.
  struct Case {
    const char* name;
    void (*change)(RuntimeBundleResult&);
    const core::Error* sentinel;
    std::string message;
  } cases[] = {
      {"accepted", [](RuntimeBundleResult&) {}, nullptr, ""},
      {"refused, before identity",
       [](RuntimeBundleResult& r) {
         // Two things are wrong at once, the refusal and the foreign id, and expecting the
         // conflict proves which is tested first. The two issues end up in the message as "a; b".
         r.valid = false;
         r.runtime_bundle_id = "x";
         r.issues = {{"error", "n", "", "a"}, {"error", "", "", "b"}};
       },
       &ErrConflict, "仿真状态冲突: Runtime 拒绝场景构建: a; b"},
      {"another id", [](RuntimeBundleResult& r) { r.runtime_bundle_id = "x"; }, &ErrRuntimeUnavailable,
       "仿真 Runtime 不可用: RuntimeBundle 注册结果与请求身份不一致"},
      {"another scene", [](RuntimeBundleResult& r) { r.scene_key = "x"; }, &ErrRuntimeUnavailable,
       "仿真 Runtime 不可用: RuntimeBundle 注册结果与请求身份不一致"},
      {"another profile", [](RuntimeBundleResult& r) { r.runtime_profile_id = ""; }, &ErrRuntimeUnavailable,
       "仿真 Runtime 不可用: RuntimeBundle 注册结果与请求身份不一致"},
      {"blank runtime key", [](RuntimeBundleResult& r) { r.runtime_scene_key = " \t"; }, &ErrRuntimeUnavailable,
       "仿真 Runtime 不可用: RuntimeBundle 注册结果缺少 runtime_scene_key"},
      {"descriptor of another scene", [](RuntimeBundleResult& r) { r.descriptor.emplace().scene_key = "x"; },
       &ErrRuntimeUnavailable, "仿真 Runtime 不可用: RuntimeBundle 注册结果包含错误的场景描述"},
      {"descriptor of the scene", [](RuntimeBundleResult& r) { r.descriptor.emplace().scene_key = "scene-doc-1"; },
       nullptr, ""},
  };
  for (const Case& c : cases) {
    // A fresh answer for each case keeps one change from leaking into the next.
    RuntimeBundleResult result = Accepted();
    c.change(result);
    auto checked = ValidateRuntimeBundleResult(Bundle(), result);
    if (c.sentinel == nullptr) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().Message();
      continue;
    }
    // Fatal, because the lines below read the error, which exists only on failure.
    ASSERT_FALSE(checked) << c.name;
    EXPECT_TRUE(core::Is(checked.error(), *c.sentinel)) << c.name;
    EXPECT_EQ(checked.error().Message(), c.message) << c.name;
  }
}

TEST(DocumentSceneKindTest, AnEmptyKindIsASceneDocument) {
  SceneDocument document;
  EXPECT_EQ(DocumentSceneKind(document), "scene_document");
  document.scene_kind = "asset_scene";
  EXPECT_EQ(DocumentSceneKind(document), "asset_scene");
}

}  // namespace project_bundles_test
}  // namespace
}  // namespace talveron::simulation
