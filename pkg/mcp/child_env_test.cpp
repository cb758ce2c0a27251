#include "pkg/mcp/child_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "pkg/core/env.h"

namespace talveron::mcp {
namespace {

bool Has(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

TEST(ChildEnvironmentTest, OnlyInheritedNamesThenConfiguredEntries) {
  const std::optional<std::string> home = core::env::Lookup("HOME");
  ASSERT_TRUE(core::env::Set("TALVERON_LLM_API_KEY_X", "secret").has_value());
  ASSERT_TRUE(core::env::Set("SOME_TOKEN", "secret").has_value());
  ASSERT_TRUE(core::env::Set("TZ", "UTC").has_value());
  ASSERT_TRUE(core::env::Set("HOME", "/home/inherited").has_value());

  auto env = ChildEnvironment({"HOME=/home/configured", "EXTRA=a=b", "NOEQUALS", "=novalue", "EXTRA=c"});
  for (const std::string& entry : env) {
    std::string name = entry.substr(0, entry.find('='));
    bool inherited = std::find(InheritedNames().begin(), InheritedNames().end(), name) != InheritedNames().end();
    EXPECT_TRUE(inherited || name == "EXTRA") << entry;
  }
  EXPECT_TRUE(Has(env, "TZ=UTC"));
  EXPECT_TRUE(Has(env, "HOME=/home/configured"));
  EXPECT_FALSE(Has(env, "HOME=/home/inherited"));
  // A later configured entry replaces an earlier one; the value keeps its
  // own "=" signs.
  EXPECT_TRUE(Has(env, "EXTRA=c"));
  EXPECT_FALSE(Has(env, "EXTRA=a=b"));
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("HOME="); }), 1);

  // Clean-up of this process's environment for later tests; a failure here
  // cannot change what was checked above.
  (void)core::env::Unset("TALVERON_LLM_API_KEY_X");
  (void)core::env::Unset("SOME_TOKEN");
  (void)(home ? core::env::Set("HOME", *home) : core::env::Unset("HOME"));
}

}  // namespace
}  // namespace talveron::mcp
