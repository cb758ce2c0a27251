// The fixture of the launcher's tests that run its pieces in this process
// against a fake ability framework the test runs: an instance rendered
// from a bundle for that fake, which the instance does not manage, and
// what the fake was asked.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/robotinstance/robotinstance_testing.h"
#include "testing/fake-ability-framework/fake_ability_framework_testing.h"
#include "testing/robot-bundle/robot_bundle_testing.h"

namespace talveron::robotlauncher {

class UnmanagedFrameworkTest : public ::testing::Test {
 protected:
  // Starts the fake.
  void SetUp() override;

  // Renders the instance D of a bundle (the fixture's by default) for the
  // fake, unmanaged; its path.
  std::string RenderInstance(const std::string& bundle = robot_bundle::FixtureRoot());

  // Merges a script into the fake; a refused one fails the test.
  void Script(const std::string& json);

  // The requests the fake answered, "METHOD /path" each, oldest first.
  std::vector<std::string> Calls();

  robotinstance::TempDir dir_;
  std::unique_ptr<fake_ability_framework::FakeAbilityFramework> fake_;
};

}  // namespace talveron::robotlauncher
