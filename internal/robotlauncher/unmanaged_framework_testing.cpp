/*
 * Runs one fake ability framework for each test, renders an instance that points at its endpoint
 * and reads back what it was asked. SetUp has to succeed first, because the other methods go
 * through fake_.
 */
#include "internal/robotlauncher/unmanaged_framework_testing.h"

#include "internal/robotlauncher/render.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"
#include "pkg/robotinstance/config.h"

namespace talveron::robotlauncher {

void UnmanagedFrameworkTest::SetUp() {
  auto fake = fake_ability_framework::FakeAbilityFramework::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  fake_ = std::move(*fake);
}

std::string UnmanagedFrameworkTest::RenderInstance(const std::string& bundle) {
  robotinstance::Config config = robotinstance::InstanceConfig();
  config.body.bundle = bundle;
  config.body.ability_framework.endpoint = fake_->endpoint();
  config.body.ability_framework.managed = false;
  // Both names are fixed, so a test that renders twice uses the same config file and instance
  // folder again.
  EXPECT_TRUE(robotinstance::WriteConfig(dir_.At("i.yaml"), config));
  auto state = Render(dir_.At("i.yaml"), dir_.At("D"), core::SystemClock());
  EXPECT_TRUE(state) << state.error().Message();
  return dir_.At("D");
}

void UnmanagedFrameworkTest::Script(const std::string& json) { ASSERT_TRUE(fake_->Script(json)) << json; }

std::vector<std::string> UnmanagedFrameworkTest::Calls() {
  std::vector<std::string> calls;
  auto log = fake_->Requests();
  EXPECT_TRUE(log) << log.error().Message();
  // An unreadable log gives an empty list, but the failure above is already recorded.
  if (!log) return calls;
  for (const auto& r : *log) calls.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  return calls;
}

}  // namespace talveron::robotlauncher
