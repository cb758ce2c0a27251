/*
 * Checks every field of the built record over a table of host names and ports, then asks only that
 * the operating system's host name can be read and is not empty, since its value depends on the
 * machine.
 */
#include "pkg/dnssd/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talveron::dnssd {
namespace {

TEST(DnssdServiceTest, BuildsTheAnnouncedRecord) {
  struct Case {
    const char* what;
    std::string host_name;
    uint16_t http_port;
    uint16_t ws_port;
    std::string name;
  };
  // The blank rows expect the fallback name, with U+3000 covering white space outside ASCII.
  const std::vector<Case> cases = {
      {"host name", "vm", 9000, 9001, "vm"},
      {"default ports", "robot-lab", 8080, 8081, "robot-lab"},
      {"empty host name", "", 8080, 8081, "talveron-server"},
      {"white space only", " \t\r\n", 8080, 8081, "talveron-server"},
      {"ideographic space only", "\u3000", 8080, 8081, "talveron-server"},
      {"used untrimmed", " vm ", 9000, 9001, " vm "},
      {"highest port", "vm", 65535, 1, "vm"},
  };
  for (const Case& c : cases) {
    // Adds the row's label to a failure; the EXPECT checks let later rows run.
    SCOPED_TRACE(c.what);
    Service s = ServerService(c.host_name, c.http_port, c.ws_port);
    EXPECT_EQ(s.type, "_talveron-server._tcp");
    EXPECT_EQ(s.domain, "local.");
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.host, "") << "the daemon's own host name is the target";
    EXPECT_EQ(s.port, c.http_port);
    std::vector<std::string> want = {
        "server_id=" + c.name,
        "display_name=" + c.name,
        "api_version=1",
        "http_port=" + std::to_string(c.http_port),
        "ws_port=" + std::to_string(c.ws_port),
    };
    // Comparing whole vectors also catches a wrong order or an extra string.
    EXPECT_EQ(s.txt, want);
  }
}

TEST(DnssdServiceTest, OsHostNameIsTheKernelsName) {
  auto name = OsHostName();
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace talveron::dnssd
