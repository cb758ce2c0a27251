// The fixture bundle stays readable by both of its readers: the launcher's
// strict manifest reader and the server's bundle catalog.
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/robotruntime/bundle_manifest.h"
#include "pkg/core/files.h"
#include "pkg/robotinstance/manifest.h"
#include "testing/robot-bundle/robot_bundle_testing.h"

namespace talveron::robot_bundle {
namespace {

TEST(RobotBundleFixtureTest, OpensWithEveryFileItNames) {
  auto bundle = robotinstance::OpenBundle(FixtureRoot());
  ASSERT_TRUE(bundle) << bundle.error().Message();
  const auto& m = bundle->manifest;
  EXPECT_EQ(m.metadata.name, "fixture-arm");
  EXPECT_EQ(m.metadata.version, "1.0.0");
  EXPECT_EQ(m.body.platform.os, "linux");
  EXPECT_FALSE(m.body.templates.model_registry.empty());
  EXPECT_TRUE(robotinstance::Supports(m, "arm", "fake", "fake-v1"));
  ASSERT_EQ(m.body.artifacts.abilities.size(), 2u);
  EXPECT_EQ(m.body.artifacts.abilities[0].role, "arm");
  EXPECT_EQ(m.body.artifacts.abilities[1].role, "gripper");
  // The ability framework, the pilot and the Python they run on are
  // programs.
  for (const auto& program :
       {m.body.artifacts.ability_framework, m.body.artifacts.pilot, m.body.artifacts.python_executable}) {
    EXPECT_EQ(::access(bundle->Path(program).c_str(), X_OK), 0) << program;
  }
}

TEST(RobotBundleFixtureTest, TheServerCatalogReadsOneBundle) {
  const std::string path = FixtureRoot() + "/bundle.yaml";
  auto text = core::ReadFile(path);
  ASSERT_TRUE(text) << text.error().Message();
  auto bundles = robotruntime::ParseBundleManifest(*text, path, FixtureRoot());
  ASSERT_TRUE(bundles) << bundles.error().Message();
  EXPECT_EQ(bundles->size(), 1u);
}

}  // namespace
}  // namespace talveron::robot_bundle
