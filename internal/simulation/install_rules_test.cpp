/*
 * Feeds accepted and refused texts to the three checks, one list per verdict. Each failure message
 * carries the text that caused it, since the loop alone would not show which entry failed.
 */
#include "internal/simulation/install_rules.h"

#include <gtest/gtest.h>

namespace talveron::simulation {
namespace {

TEST(InstallRules, Identifiers) {
  for (const char* ok : {"a", "0", "mujoco-native", "pack.v1_x"}) EXPECT_TRUE(IsIdentifier(ok)) << ok;
  for (const char* bad : {"", "-a", ".a", "_a", "A", "a b", "a/b", "ä"}) EXPECT_FALSE(IsIdentifier(bad)) << bad;
}

TEST(InstallRules, PackVersions) {
  for (const char* ok : {"0.0.0", "1.2.3", "10.20.30", "1.2.3-rc.1", "1.2.3-A-b.0"}) {
    EXPECT_TRUE(IsPackVersion(ok)) << ok;
  }
  // "1.2.3+build" has no hyphen, so its last piece "3+build" fails as a number.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3+build", "1.2.3-", "1.2.3-rc+1", "v1.2.3",
                          "1..3", "1.2.3-rc_1"}) {
    EXPECT_FALSE(IsPackVersion(bad)) << bad;
  }
}

TEST(InstallRules, LoopbackEndpoints) {
  for (const char* ok : {"http://127.0.0.1:8090", "http://localhost:1/", "http://[::1]:8090/", "HTTP://127.0.0.1:80"}) {
    EXPECT_TRUE(IsLoopbackHTTP(ok)) << ok;
  }
  for (const char* bad : {"", "http://127.0.0.1", "http://127.0.0.1:", "https://127.0.0.1:8090", "http://0.0.0.0:8090",
                          "http://[::]:8090", "http://10.0.0.1:8090", "127.0.0.1:8090", "http://example.com:8090"}) {
    EXPECT_FALSE(IsLoopbackHTTP(bad)) << bad;
  }
}

}  // namespace
}  // namespace talveron::simulation
