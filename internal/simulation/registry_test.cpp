/*
 * Exercises the registry through its public methods, with bindings built in memory by one helper
 * and registered by another. The tests cover how an identity resolves to a binding, which
 * registrations are refused, how an observed profile overlays the configured one, and what the
 * defaults return for zero, one and two bindings. Each test builds its own registry, so nothing
 * carries over between them. Several compare exact message texts, so rewording those errors fails
 * here.
 */
#include "internal/simulation/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/simulation/errors.h"
#include "internal/simulation/http_client.h"

namespace talveron::simulation {
namespace {

using ::testing::ElementsAre;

// The client is there because Register refuses a binding without one; the tests make no call
// through it.
RuntimeBinding MakeBinding(std::string installation_id, std::string profile_id,
                           std::vector<std::string> kinds = {"scene_document"}) {
  RuntimeBinding b;
  b.installation_id = std::move(installation_id);
  b.profile.runtime_profile_id = std::move(profile_id);
  b.profile.scene_kinds = std::move(kinds);
  b.client = std::make_shared<HTTPRuntimeClient>("http://127.0.0.1:9");
  return b;
}

// A failed New is recorded as a test failure, yet an empty registry is returned so that the caller
// does not hold a null pointer.
std::unique_ptr<RuntimeRegistry> NewRegistry(std::vector<RuntimeBinding> bindings) {
  auto r = RuntimeRegistry::New(std::move(bindings));
  EXPECT_TRUE(r) << r.error().Message();
  return r ? std::move(*r) : std::make_unique<RuntimeRegistry>();
}

TEST(RuntimeRegistry, ResolvesInstallationsAndProfiles) {
  // Registered as b, a, c, so the sorted ids below cannot come from registration order.
  auto reg = NewRegistry({MakeBinding("b", "q"), MakeBinding("a", "p"), MakeBinding("c", "b")});
  EXPECT_THAT(reg->BindingIDs(), ElementsAre("a", "b", "c"));
  EXPECT_EQ(reg->Binding("q")->installation_id, "b");
  EXPECT_EQ(reg->Binding("p")->installation_id, "a");
  // "b" is a key and also c's profile: the key wins.
  EXPECT_EQ(reg->Binding("b")->installation_id, "b");
  auto missing = reg->Binding("zz");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "仿真资源不存在: Runtime installation/profile 不存在: zz");
}

TEST(RuntimeRegistry, SharedProfileNeedsInstallationID) {
  auto reg = NewRegistry({MakeBinding("a", "p"), MakeBinding("b", "p")});
  auto shared = reg->Binding("p");
  ASSERT_FALSE(shared);
  EXPECT_TRUE(core::Is(shared.error(), ErrConflict));
  EXPECT_EQ(shared.error().Message(), "仿真状态冲突: Runtime profile p 对应多个安装，必须使用 installation_id");
  EXPECT_TRUE(reg->Binding("a"));
  RuntimeProfile seen;
  seen.runtime_profile_id = "p";
  // "p" serves both a and b, so the report resolves to no single key and is dropped.
  reg->Observe("p", seen);
  for (const auto& p : reg->Profiles()) EXPECT_FALSE(p.availability_known);
  EXPECT_EQ(reg->Profiles().size(), 2u);
}

TEST(RuntimeRegistry, RegistrationRules) {
  RuntimeRegistry reg;
  // Without an installation id the profile id "p" becomes the key, so the same call a second time
  // collides.
  ASSERT_TRUE(reg.Register(MakeBinding("", "p")));
  EXPECT_EQ(reg.ConfiguredBinding("p")->installation_id, "p");
  auto twice = reg.Register(MakeBinding("", "p"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "仿真状态冲突: Runtime installation 重复: p");
  RuntimeBinding no_client = MakeBinding("x", "q");
  no_client.client.reset();
  EXPECT_EQ(reg.Register(no_client).error().Message(), "runtime_profile_id 和 RuntimeClient 不能为空");
  EXPECT_FALSE(reg.Register(MakeBinding("y", "")));
  // The two profiles differ; the repeated key "a" alone makes New fail.
  EXPECT_FALSE(RuntimeRegistry::New({MakeBinding("a", "p"), MakeBinding("a", "q")}));
}

TEST(RuntimeRegistry, ObservationsOverlayTheManifest) {
  auto reg = NewRegistry({MakeBinding("a", "p", {"scene_document", "asset_scene"}), MakeBinding("b", "q")});
  RuntimeProfile seen;
  seen.runtime_profile_id = "p";
  seen.scene_kinds = {"scene_document"};
  reg->Observe("a", seen);
  EXPECT_FALSE(reg->Compatible("a", "asset_scene"));
  EXPECT_TRUE(reg->Compatible("a", "scene_document"));
  EXPECT_TRUE(reg->Compatible("a", ""));
  // The empty kind fits known identities only, so the lookup has to come before that shortcut.
  EXPECT_FALSE(reg->Compatible("nope", ""));
  EXPECT_THAT(reg->ConfiguredBinding("a")->profile.scene_kinds, ElementsAre("scene_document", "asset_scene"));
  auto profiles = reg->Profiles();
  ASSERT_EQ(profiles.size(), 2u);
  // Profiles come in key order, so index 0 is the observed a and index 1 the unobserved b. The
  // report left availability_known unset; Observe turns it on.
  EXPECT_TRUE(profiles[0].availability_known);
  EXPECT_FALSE(profiles[1].availability_known);
  EXPECT_EQ(profiles[1], reg->ConfiguredBinding("b")->profile);
}

TEST(RuntimeRegistry, Defaults) {
  auto one = NewRegistry({MakeBinding("a", "p")});
  RuntimeProfile seen;
  // The reported id differs from the configured "p", which shows that DefaultProfileID ignores
  // observations.
  seen.runtime_profile_id = "other";
  one->Observe("a", seen);
  EXPECT_EQ(*one->DefaultBindingID(), "a");
  EXPECT_EQ(*one->DefaultProfileID(), "p");
  RuntimeRegistry none;
  EXPECT_EQ(none.DefaultBindingID().error().Message(), "存在多个 Runtime installation 时必须明确绑定");
  EXPECT_EQ(none.DefaultProfileID().error().Message(), "存在多个 Runtime profile 时必须明确指定 runtime_profile_id");
  auto two = NewRegistry({MakeBinding("a", "p"), MakeBinding("b", "q")});
  EXPECT_FALSE(two->DefaultBindingID());
}

}  // namespace
}  // namespace talveron::simulation
