// Server discovery: the reading of one announcement, the merging and
// sorting of a browse and the texts of the start command, over an injected
// browser; then against the host's mDNS daemon with avahi-publish and a
// running talveron-server as the peers.
#include "internal/robotlauncher/discovery.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/dnssd/avahi_browser.h"
#include "pkg/dnssd/dnssd_testing.h"
#include "pkg/dnssd/service.h"
#include "testing/serverproc/ports_testing.h"
#include "testing/serverproc/test_server_testing.h"

namespace talveron::robotlauncher::discovery_test {
namespace {

using dnssd::Answer;
using dnssd::AnswerKey;
using dnssd::FakeBrowser;
using dnssd::ResolvedService;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Two different interface numbers, so that one instance name can be added under separate answer
// keys.
constexpr int kEth0 = 2;
constexpr int kWlan0 = 3;

// An already resolved service, handed to ParseDiscoveredServer without a browser. The defaults
// give one IPv4 address and SRV port 8080, so a case spells out its TXT strings and adds addresses
// or a port just when those are its subject. "lab-server" is the name expected wherever the
// display name falls back.
ResolvedService Entry(std::vector<std::string> txt, std::vector<std::string> ipv4 = {"192.0.2.10"},
                      std::vector<std::string> ipv6 = {}, uint16_t port = 8080) {
  ResolvedService s;
  s.name = "lab-server";
  s.type = std::string(dnssd::kServerServiceType);
  s.domain = "local";
  s.host = "lab-server.local";
  s.port = port;
  s.ipv4 = std::move(ipv4);
  s.ipv6 = std::move(ipv6);
  s.txt = std::move(txt);
  return s;
}

// Each row pairs an announcement with the server it must give, or nullopt when it has to be
// skipped. The ports tell their sources apart in the wanted URLs: 8080 comes from the SRV record,
// 9000 from http_port and 9001 from ws_port.
TEST(ParseDiscoveredServerTest, ReadsTheAnnouncementByTheRules) {
  struct Case {
    const char* name;
    ResolvedService entry;
    std::optional<DiscoveredServer> want;
  };
  const std::vector<std::string> full = {"server_id=srv-1", "display_name=Lab", "api_version=1", "http_port=9000",
                                         "ws_port=9001"};
  // The api_version is compared as whole text, so "10" fails although it begins with "1". In the
  // row with a repeated key the map already holds the later "1" when the comparison runs. 70000
  // fits an int and is refused by the range check, whereas "ws" and "x1" fail in from_chars at
  // their first character.
  const std::vector<Case> cases = {
      {"every key", Entry(full),
       DiscoveredServer{"srv-1", "Lab", "http://192.0.2.10:9000", "ws://192.0.2.10:9001/ws/pilot"}},
      {"api_version 2", Entry({"api_version=2", "ws_port=9001"}), std::nullopt},
      {"api_version 10", Entry({"api_version=10", "ws_port=9001"}), std::nullopt},
      {"empty api_version", Entry({"api_version=", "ws_port=9001"}), std::nullopt},
      {"no api_version", Entry({"ws_port=9001"}), std::nullopt},
      {"api_version without =", Entry({"api_version", "ws_port=9001"}), std::nullopt},
      {"a later key replaces the earlier", Entry({"api_version=2", "ws_port=9001", "api_version=1"}),
       DiscoveredServer{"", "lab-server", "http://192.0.2.10:8080", "ws://192.0.2.10:9001/ws/pilot"}},
      {"no ws_port", Entry({"api_version=1", "http_port=9000"}), std::nullopt},
      {"ws_port 0", Entry({"api_version=1", "ws_port=0"}), std::nullopt},
      {"ws_port text", Entry({"api_version=1", "ws_port=ws"}), std::nullopt},
      {"ws_port past the last port", Entry({"api_version=1", "ws_port=70000"}), std::nullopt},
      {"http_port 0 keeps the SRV port", Entry({"api_version=1", "http_port=0", "ws_port=9001"}),
       DiscoveredServer{"", "lab-server", "http://192.0.2.10:8080", "ws://192.0.2.10:9001/ws/pilot"}},
      {"http_port text keeps the SRV port", Entry({"api_version=1", "http_port=x1", "ws_port=9001"}),
       DiscoveredServer{"", "lab-server", "http://192.0.2.10:8080", "ws://192.0.2.10:9001/ws/pilot"}},
      {"SRV port 0 and no http_port", Entry({"api_version=1", "ws_port=9001"}, {"192.0.2.10"}, {}, 0), std::nullopt},
      {"SRV port 0, http_port given", Entry({"api_version=1", "http_port=9000", "ws_port=9001"}, {"192.0.2.10"}, {}, 0),
       DiscoveredServer{"", "lab-server", "http://192.0.2.10:9000", "ws://192.0.2.10:9001/ws/pilot"}},
      {"empty display_name: the instance name", Entry({"api_version=1", "display_name=", "ws_port=9001"}),
       DiscoveredServer{"", "lab-server", "http://192.0.2.10:8080", "ws://192.0.2.10:9001/ws/pilot"}},
      {"only IPv6: in brackets", Entry({"api_version=1", "ws_port=9001"}, {}, {"fd00::2", "fd00::3"}),
       DiscoveredServer{"", "lab-server", "http://[fd00::2]:8080", "ws://[fd00::2]:9001/ws/pilot"}},
      {"IPv4 before IPv6", Entry({"api_version=1", "ws_port=9001"}, {"192.0.2.11", "10.0.0.1"}, {"fd00::2"}),
       DiscoveredServer{"", "lab-server", "http://192.0.2.11:8080", "ws://192.0.2.11:9001/ws/pilot"}},
      {"no address", Entry({"api_version=1", "ws_port=9001"}, {}, {}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDiscoveredServer(c.entry);
    // Guards the reads of c.want below: past this line both sides hold a server or neither does. A
    // mismatch ends the whole test, so the rows after it are not run.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both are empty here, which is the wanted outcome of a skipped announcement; there are no
    // fields to compare.
    if (!got) continue;
    EXPECT_EQ(got->id, c.want->id);
    EXPECT_EQ(got->display_name, c.want->display_name);
    EXPECT_EQ(got->http_url, c.want->http_url);
    EXPECT_EQ(got->ws_url, c.want->ws_url);
  }
}

// One raw answer, for a single interface, address family and address. Unlike Entry it goes in
// through the FakeBrowser, so several of them can describe the same instance and have to be merged
// on the way to DiscoverTalveronServers.
Answer At(int interface, bool ipv6, std::string name, std::string address, std::vector<std::string> txt,
          uint16_t port = 8080) {
  Answer a;
  a.key = AnswerKey{interface, ipv6, std::move(name)};
  a.type = std::string(dnssd::kServerServiceType);
  a.domain = "local";
  // Built from a.key.name because the parameter name was moved from three lines earlier and no
  // longer holds a dependable value.
  a.host = a.key.name + ".local";
  a.port = port;
  a.address = std::move(address);
  a.address_ipv6 = ipv6;
  a.txt = std::move(txt);
  return a;
}

// A complete set of TXT strings that passes the parser. The display name doubles as server_id, so
// a test can check the id against the same text. Both ports are announced, so the SRV default of
// 8080 from At must not show up in a URL.
std::vector<std::string> ServerTxt(const std::string& display, int http, int ws) {
  return {"server_id=" + display, "display_name=" + display, "api_version=1", "http_port=" + std::to_string(http),
          "ws_port=" + std::to_string(ws)};
}

// Five answers go in and two servers come out: the three for "srv-b" count as one, "old" is
// dropped by the parser, and "srv-a" moves to the front although it was added last.
TEST(DiscoverTalveronServersTest, OneServerPerInstanceSortedByDisplayName) {
  FakeBrowser browser;
  // One server seen on two interfaces and both families, a second one, and
  // an announcement of another API version.
  browser.Add(At(kEth0, true, "srv-b", "fd00::5", ServerTxt("b", 9000, 9001)));
  // Added after the IPv6 answer on purpose: the IPv4 address has to win by family and not by order
  // of arrival.
  browser.Add(At(kEth0, false, "srv-b", "192.0.2.5", ServerTxt("b", 9000, 9001)));
  browser.Add(At(kWlan0, false, "srv-b", "198.51.100.5", ServerTxt("b", 9000, 9001)));
  // Address and ws_port are acceptable, so api_version is the one rule this announcement breaks.
  browser.Add(At(kEth0, false, "old", "192.0.2.6", {"api_version=0", "ws_port=1"}));
  browser.Add(At(kEth0, false, "srv-a", "192.0.2.7", ServerTxt("a", 9100, 9101)));

  auto found = DiscoverTalveronServers(core::Context::Background(), browser);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].display_name, "a");
  EXPECT_EQ((*found)[0].http_url, "http://192.0.2.7:9100");
  EXPECT_EQ((*found)[1].display_name, "b");
  EXPECT_EQ((*found)[1].id, "b");
  // Of the two IPv4 addresses for "srv-b" the one from kEth0 is expected, which was added before
  // the one from kWlan0.
  EXPECT_EQ((*found)[1].http_url, "http://192.0.2.5:9000");
  EXPECT_EQ((*found)[1].ws_url, "ws://192.0.2.5:9001/ws/pilot");

  auto queries = browser.Queries();
  // One call means one browse; the type, domain and duration are then compared with literals, so a
  // changed constant in dnssd or in the header shows up here.
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].type, "_talveron-server._tcp");
  EXPECT_EQ(queries[0].domain, "local.");
  EXPECT_EQ(queries[0].duration, 2s);
}

// Start options in which just the two server URLs vary. The deployment path is filler, since
// ResolveServerByDiscovery does not read it.
StartOptions WithServer(std::string http, std::string ws) {
  StartOptions options;
  options.deployment_path = "d.yaml";
  options.server_http_url = std::move(http);
  options.server_ws_url = std::move(ws);
  return options;
}

// The blocks go through each way out of the function: both URLs set, one set, one server found,
// several found, none acceptable, and a failed browse. Each block has its own browser and options,
// so recorded queries and filled URLs do not carry over.
TEST(ResolveServerByDiscoveryTest, FlagsOrTheOneServerOnTheNetwork) {
  const auto ctx = core::Context::Background();
  {
    SCOPED_TRACE("both flags: kept as given, nothing browsed, not even checked");
    FakeBrowser browser;
    // Neither value is a usable URL; they come back unchanged because the function tests them for
    // emptiness alone.
    StartOptions options = WithServer("not a url", "ws:");
    ASSERT_TRUE(ResolveServerByDiscovery(ctx, options, browser));
    EXPECT_EQ(options.server_http_url, "not a url");
    EXPECT_EQ(options.server_ws_url, "ws:");
    EXPECT_TRUE(browser.Queries().empty());
  }
  // Either half alone must fail in the same way, so the pair is tried both ways round.
  for (const auto& [http, ws] :
       std::vector<std::pair<std::string, std::string>>{{"http://h:1", ""}, {"", "ws://h:2"}}) {
    SCOPED_TRACE("one flag: " + http + ws);
    FakeBrowser browser;
    StartOptions options = WithServer(http, ws);
    auto s = ResolveServerByDiscovery(ctx, options, browser);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "手工指定 Server 时必须同时提供 --server-http 和 --server-ws");
    // The refusal has to come before the network is touched, not after a browse of two seconds.
    EXPECT_TRUE(browser.Queries().empty());
  }
  {
    SCOPED_TRACE("one server, on two interfaces");
    FakeBrowser browser;
    // The three answers have to merge into one server before the count is taken; otherwise size()
    // would be above 1 and start would ask for an explicit address.
    browser.Add(At(kEth0, false, "lab", "192.0.2.5", ServerTxt("lab", 9000, 9001)));
    browser.Add(At(kWlan0, false, "lab", "198.51.100.5", ServerTxt("lab", 9000, 9001)));
    browser.Add(At(kEth0, true, "lab", "fd00::5", ServerTxt("lab", 9000, 9001)));
    StartOptions options = WithServer("", "");
    ASSERT_TRUE(ResolveServerByDiscovery(ctx, options, browser));
    EXPECT_EQ(options.server_http_url, "http://192.0.2.5:9000");
    EXPECT_EQ(options.server_ws_url, "ws://192.0.2.5:9001/ws/pilot");
  }
  {
    SCOPED_TRACE("two servers b and a");
    FakeBrowser browser;
    // Added as b, then a, while the wanted message lists a first: the text takes over the sorted
    // order, so it does not depend on which server answered sooner.
    browser.Add(At(kEth0, false, "srv-b", "192.0.2.5", ServerTxt("b", 9000, 9001)));
    browser.Add(At(kEth0, false, "srv-a", "192.0.2.7", ServerTxt("a", 9100, 9101)));
    StartOptions options = WithServer("", "");
    auto s = ResolveServerByDiscovery(ctx, options, browser);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(),
              "发现多个 Talveron Server，请明确指定地址: a (http://192.0.2.7:9100), b (http://192.0.2.5:9000)");
    // A failure must leave the options as they were, so that no half-chosen server stays behind.
    EXPECT_EQ(options.server_http_url, "");
  }
  {
    SCOPED_TRACE("only announcements that break the rules");
    FakeBrowser browser;
    // The browse does deliver an entry here, and parsing drops it; the caller gets the same
    // message as on a silent network.
    browser.Add(At(kEth0, false, "srv", "192.0.2.5", {"api_version=2", "ws_port=9001"}));
    StartOptions options = WithServer("", "");
    auto s = ResolveServerByDiscovery(ctx, options, browser);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "局域网内未发现 Talveron Server，请同时提供 --server-http 和 --server-ws");
  }
  {
    SCOPED_TRACE("the daemon cannot be reached");
    FakeBrowser browser;
    // Stands for a failure of the browse itself, which must stay distinct from an empty result.
    // Its text has to arrive whole behind the prefix that ResolveServerByDiscovery adds.
    browser.FailWith(core::Error::New("连接 mDNS 守护进程 (avahi) 失败: Daemon not running"));
    StartOptions options = WithServer("", "");
    auto s = ResolveServerByDiscovery(ctx, options, browser);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "发现 Talveron Server: 连接 mDNS 守护进程 (avahi) 失败: Daemon not running");
  }
}

// --- against the host's mDNS daemon ------------------------------------------

constexpr core::Duration kWithin = 30s;

// Builds the condition for WaitForAvahiBrowse: true once each wanted name has at least one line of
// kind '=', the mark avahi-browse gives a resolved service, so a name that has merely appeared is
// not enough. The names are captured by value because the returned function outlives the
// parameter.
std::function<bool(const std::vector<dnssd::BrowseLine>&)> Resolved(std::vector<std::string> names) {
  return [names](const std::vector<dnssd::BrowseLine>& lines) {
    return std::all_of(names.begin(), names.end(), [&](const std::string& n) {
      auto named = dnssd::LinesNamed(lines, n);
      return std::any_of(named.begin(), named.end(), [](const dnssd::BrowseLine& l) { return l.kind == '='; });
    });
  };
}

// Other servers may be announcing themselves on the real network, so the result is narrowed to one
// display name before it is counted. Returning a list keeps duplicates visible to the size checks.
std::vector<DiscoveredServer> Named(const std::vector<DiscoveredServer>& servers, const std::string& display) {
  std::vector<DiscoveredServer> out;
  for (const auto& s : servers) {
    if (s.display_name == display) out.push_back(s);
  }
  return out;
}

TEST(DiscoveryAvahiTest, FindsPublishedServersOncePerInstance) {
  TALVERON_REQUIRE_MDNS_DAEMON(daemon);
  const std::string a = dnssd::UniqueName("launcher-a"), b = dnssd::UniqueName("launcher-b");
  // Here the SRV port and http_port agree (9300); the other service has 9200 against 9210, which
  // shows which of the two the parser takes.
  auto pub_b = dnssd::AvahiPublish::Start(b, std::string(dnssd::kServerServiceType), 9300, ServerTxt(b, 9300, 9301));
  ASSERT_TRUE(pub_b) << pub_b.error().Message();
  // Announced with the SRV port apart from http_port, and without a display name.
  auto pub_a = dnssd::AvahiPublish::Start(a, std::string(dnssd::kServerServiceType), 9200,
                                          {"api_version=1", "http_port=9210", "ws_port=9201"});
  ASSERT_TRUE(pub_a) << pub_a.error().Message();
  // Both services must be resolvable before discovery starts, because DiscoverTalveronServers
  // browses once for a fixed time and does not try again.
  auto lines = dnssd::WaitForAvahiBrowse(dnssd::kServerServiceType, Resolved({a, b}), kWithin);
  ASSERT_TRUE(lines) << lines.error().Message();

  auto browser = dnssd::NewAvahiBrowser();
  auto found = DiscoverTalveronServers(core::Context::Background(), *browser);
  ASSERT_TRUE(found) << found.error().Message();
  // Service a announces no display_name, so finding it under a depends on the fallback to the
  // instance name.
  const auto found_a = Named(*found, a), found_b = Named(*found, b);
  ASSERT_EQ(found_a.size(), 1u) << "one server, however many interfaces it was seen on";
  ASSERT_EQ(found_b.size(), 1u);
  // Compared by its end, since the host part depends on the machine. 9210 is the announced
  // http_port, not the SRV port 9200.
  EXPECT_THAT(found_a[0].http_url, EndsWith(":9210"));
  EXPECT_THAT(found_a[0].ws_url, EndsWith(":9201/ws/pilot"));
  EXPECT_EQ(found_a[0].id, "");
  EXPECT_EQ(found_b[0].id, b);
  EXPECT_THAT(found_b[0].http_url, EndsWith(":9300"));
  EXPECT_THAT(found_b[0].ws_url, EndsWith(":9301/ws/pilot"));
  // The address is one avahi-browse resolved for the service.
  bool browsed = false;
  // The service can be resolved on several interfaces, each with its own address, so one line that
  // matches the URL is enough.
  for (const auto& l : dnssd::LinesNamed(*lines, b)) {
    const std::string host = l.address.find(':') == std::string::npos ? l.address : "[" + l.address + "]";
    browsed = browsed || found_b[0].http_url == "http://" + host + ":9300";
  }
  EXPECT_TRUE(browsed) << found_b[0].http_url;
  // Sorted by display name.
  EXPECT_TRUE(std::is_sorted(found->begin(), found->end(), [](const DiscoveredServer& x, const DiscoveredServer& y) {
    // Checked over the whole list, including servers this test did not publish.
    return x.display_name < y.display_name;
  }));
}

// A running talveron-server, announcing itself.
TEST(DiscoveryAvahiTest, FindsTheRunningServersOwnAnnouncement) {
  TALVERON_REQUIRE_MDNS_DAEMON(daemon);
  auto ports = serverproc::FreePortPair();
  ASSERT_TRUE(ports) << ports.error().Message();
  // The ports are fixed before the server starts, so the announced URLs can be checked against
  // known numbers.
  const int http = ports->port(0), ws = ports->port(1);
  serverproc::TestServerOptions options;
  options.announce = true;
  options.env = {"TALVERON_SERVER_HTTP_ADDR=0.0.0.0:" + std::to_string(http),
                 "TALVERON_SERVER_WS_ADDR=:" + std::to_string(ws)};
  auto server = serverproc::TestServer::Start(options);
  ASSERT_TRUE(server) << server.error().Message();
  auto host = dnssd::OsHostName();
  ASSERT_TRUE(host) << host.error().Message();
  // The server's instance name follows from this machine's host name. The checks below expect the
  // same text as display name and as server_id.
  const std::string name = dnssd::ServerInstanceName(*host);
  auto lines = dnssd::WaitForAvahiBrowse(dnssd::kServerServiceType, Resolved({name}), kWithin);
  // The server's own log is added to the failure, as a missing announcement may have its cause
  // there.
  ASSERT_TRUE(lines) << lines.error().Message() << (*server)->Log();

  auto browser = dnssd::NewAvahiBrowser();
  auto found = DiscoverTalveronServers(core::Context::Background(), *browser);
  ASSERT_TRUE(found) << found.error().Message();
  const auto ours = Named(*found, name);
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0].id, name);
  EXPECT_THAT(ours[0].http_url, HasSubstr("http://"));
  // The port must be the one passed in through the environment, which shows that the announcement
  // follows the running configuration.
  EXPECT_THAT(ours[0].http_url, EndsWith(":" + std::to_string(http)));
  EXPECT_THAT(ours[0].ws_url, EndsWith(":" + std::to_string(ws) + "/ws/pilot"));
}

}  // namespace
}  // namespace talveron::robotlauncher::discovery_test
