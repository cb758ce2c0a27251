// talveron-server's DNS-SD announcement, seen from outside: avahi-browse on
// the host's mDNS daemon lists the running server with its ports and TXT
// strings, loses it when the server stops, and lists a second server of
// the host under the daemon's new name; listen addresses without a usable
// port and an unreachable daemon only cost the announcement.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/server/http/http_testing.h"
#include "pkg/core/json.h"
#include "pkg/dnssd/dnssd_testing.h"
#include "pkg/dnssd/service.h"
#include "testing/serverproc/ports_testing.h"
#include "testing/serverproc/server_process_testing.h"
#include "testing/serverproc/test_server_testing.h"

namespace talveron {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kAnnounceFailed = "Talveron Server mDNS 广播启动失败，Pilot 仍可通过显式地址加入";
constexpr std::string_view kDaemonLost = "与 mDNS 守护进程的连接中断，守护进程恢复后重新广播";
constexpr core::Duration kWithin = 30s;

std::vector<core::Json> Records(const std::string& out, std::string_view msg) {
  std::vector<core::Json> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto record = core::Json::parse(line, nullptr, false);
    if (record.is_object() && record.value("msg", "") == msg) found.push_back(std::move(record));
  }
  return found;
}

// The instance name the server announces on this host.
std::string ThisInstance() {
  auto host = dnssd::OsHostName();
  return dnssd::ServerInstanceName(host ? *host : "");
}

std::function<bool(const std::vector<dnssd::BrowseLine>&)> Resolved(std::vector<std::string> names) {
  return [names](const std::vector<dnssd::BrowseLine>& lines) {
    return std::all_of(names.begin(), names.end(), [&](const std::string& n) {
      auto named = dnssd::LinesNamed(lines, n);
      return std::any_of(named.begin(), named.end(), [](const dnssd::BrowseLine& l) { return l.kind == '='; });
    });
  };
}

std::vector<std::string> Reversed(std::vector<std::string> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

// A server announcing itself, listening on every interface: HTTP on
// "0.0.0.0:P", WebSocket on ":P+1".
struct Announced {
  serverproc::PortReservation ports;
  std::unique_ptr<serverproc::TestServer> server;
};

core::Result<Announced> StartAnnounced() {
  Announced a;
  auto ports = serverproc::FreePortPair();
  if (!ports) return core::Fail(ports.error());
  a.ports = std::move(*ports);
  serverproc::TestServerOptions options;
  options.announce = true;
  options.env = {"TALVERON_SERVER_HTTP_ADDR=0.0.0.0:" + std::to_string(a.ports.port(0)),
                 "TALVERON_SERVER_WS_ADDR=:" + std::to_string(a.ports.port(1))};
  auto server = serverproc::TestServer::Start(options);
  if (!server) return core::Fail(server.error());
  a.server = std::move(*server);
  return a;
}

TEST(ServerAnnouncementTest, ListedWithItsPortsAndTxtUntilSigint) {
  TALVERON_REQUIRE_MDNS_DAEMON(daemon);
  auto announced = StartAnnounced();
  ASSERT_TRUE(announced) << announced.error().Message();
  serverproc::TestServer& server = *announced->server;
  const int http = announced->ports.port(0), ws = announced->ports.port(1);
  const std::string name = ThisInstance();

  auto lines = dnssd::WaitForAvahiBrowse(dnssd::kServerServiceType, Resolved({name}), kWithin);
  ASSERT_TRUE(lines) << lines.error().Message() << server.Log();
  const std::vector<std::string> txt = {"server_id=" + name, "display_name=" + name, "api_version=1",
                                        "http_port=" + std::to_string(http), "ws_port=" + std::to_string(ws)};
  int resolved = 0;
  for (const dnssd::BrowseLine& l : dnssd::LinesNamed(*lines, name)) {
    if (l.kind != '=') continue;
    ++resolved;
    SCOPED_TRACE(l.interface + " " + l.protocol);
    EXPECT_EQ(l.type, "_talveron-server._tcp");
    EXPECT_EQ(l.port, http);
    // The daemon's own host name (the host's, unless the network made it
    // take another).
    EXPECT_TRUE(l.host.ends_with(".local")) << l.host;
    // avahi-browse prints a TXT record's strings last first.
    EXPECT_EQ(l.txt, Reversed(txt));
  }
  EXPECT_GT(resolved, 0);
  EXPECT_TRUE(Records(server.Log(), kAnnounceFailed).empty()) << server.Log();

  EXPECT_EQ(server.Stop(SIGINT), 0);
  // Withdrawn with a goodbye: browsers drop it at once (its records would
  // otherwise live on for minutes).
  auto gone = dnssd::WaitForAvahiBrowse(
      dnssd::kServerServiceType,
      [&](const std::vector<dnssd::BrowseLine>& l) { return dnssd::LinesNamed(l, name).empty(); }, kWithin);
  EXPECT_TRUE(gone) << gone.error().Message();
}

TEST(ServerAnnouncementTest, ASecondServerGetsTheDaemonsNewNameAndOutlivesTheDaemon) {
  TALVERON_REQUIRE_MDNS_DAEMON(daemon);
  auto first = StartAnnounced();
  ASSERT_TRUE(first) << first.error().Message();
  const std::string name = ThisInstance();
  auto lines = dnssd::WaitForAvahiBrowse(dnssd::kServerServiceType, Resolved({name}), kWithin);
  ASSERT_TRUE(lines) << lines.error().Message();

  auto second = StartAnnounced();
  ASSERT_TRUE(second) << second.error().Message();
  serverproc::TestServer& server = *second->server;
  const std::string renamed = name + " #2";
  lines = dnssd::WaitForAvahiBrowse(dnssd::kServerServiceType, Resolved({name, renamed}), kWithin);
  ASSERT_TRUE(lines) << lines.error().Message() << server.Log();
  for (const dnssd::BrowseLine& l : dnssd::LinesNamed(*lines, renamed)) {
    if (l.kind != '=') continue;
    EXPECT_EQ(l.port, second->ports.port(0));
    // The TXT record keeps naming the server as configured.
    EXPECT_EQ(l.txt.back(), "server_id=" + name);
  }
  ASSERT_TRUE(server.process().WaitForOutput("DNS-SD 服务名已被占用，改用新名称"));
  auto renames = Records(server.Log(), "DNS-SD 服务名已被占用，改用新名称");
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(renames[0]["level"], "WARN");
  EXPECT_EQ(renames[0]["name"], name);
  EXPECT_EQ(renames[0]["new_name"], renamed);

  if (!(*daemon)->OwnsDaemon()) {
    GTEST_SKIP() << "the host's own mDNS daemon is in use; the test does not stop it";
  }
  ASSERT_TRUE((*daemon)->StopAvahi());
  ASSERT_TRUE(server.process().WaitForOutput(std::string(kDaemonLost)));
  EXPECT_EQ(server::http::TestClient(server.http_addr()).Get("/api/v1/system/healthz").status, 200);
  ASSERT_TRUE((*daemon)->StartAvahi());
  // Both announced again once the daemon is back.
  lines = dnssd::WaitForAvahiBrowse(dnssd::kServerServiceType, Resolved({name, renamed}), kWithin);
  ASSERT_TRUE(lines) << lines.error().Message() << server.Log();
  ASSERT_TRUE(server.process().WaitForOutput("mDNS 守护进程已恢复，DNS-SD 服务重新广播"));
  auto lost = Records(server.Log(), kDaemonLost);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0]["level"], "WARN");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(first->server->Stop(SIGTERM), 0);
}

// Listen addresses whose port cannot be announced: the warning, and the
// server starts regardless (a WebSocket address without a colon then ends
// it when its listener cannot be made). No daemon is needed: the ports are
// read before the daemon is asked.
TEST(ServerAnnouncementTest, AnAddressWithoutAUsablePortOnlyCostsTheAnnouncement) {
  struct Case {
    std::string what;
    std::string http, ws;
    std::string error;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"HTTP port 0", ":0", "127.0.0.1:0", "解析 HTTP 监听端口: 无效端口 \"0\"", 0},
      {"a bare WebSocket port", "", "9001", "解析 WS 监听端口: 地址 \"9001\" 缺少端口", 1},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    auto port = serverproc::FreePort();
    ASSERT_TRUE(port) << port.error().Message();
    if (c.http.empty()) c.http = "127.0.0.1:" + std::to_string(port->port());
    auto sandbox = serverproc::Sandbox::Create();
    ASSERT_TRUE(sandbox) << sandbox.error().Message();
    ASSERT_TRUE((*sandbox)->Write("server.yaml", "store:\n  sqlite_path: talveron.db\n"));
    serverproc::ProcessOptions options{
        .args = {"-c", "server.yaml"},
        .env = {"TALVERON_SERVER_HTTP_ADDR=" + c.http, "TALVERON_SERVER_WS_ADDR=" + c.ws},
        .tag = "",
        .announce = true};
    auto started = serverproc::ServerProcess::Start(**sandbox, options);
    ASSERT_TRUE(started) << started.error().Message();
    serverproc::ServerProcess& server = **started;
    if (c.exit_code == 0) {
      ASSERT_TRUE(server.WaitForOutput("talveron-server 已启动")) << server.Stdout();
      EXPECT_EQ(server.Stop(SIGINT), 0);
    } else {
      EXPECT_EQ(server.WaitExit(60s), c.exit_code) << server.Stdout();
    }
    const std::string out = server.Stdout();
    auto warned = Records(out, kAnnounceFailed);
    ASSERT_EQ(warned.size(), 1u) << out;
    EXPECT_EQ(warned[0]["level"], "WARN");
    EXPECT_EQ(warned[0]["error"], c.error);
    // Warned before the listeners started.
    EXPECT_LT(out.find(std::string(kAnnounceFailed)), out.find("HTTP 服务已启动")) << out;
    if (c.exit_code != 0) {
      EXPECT_FALSE(Records(out, "服务异常退出").empty()) << out;
    }
  }
}

// The test harness keeps its servers silent unless a test lets them
// announce: such a server cannot reach the daemon, even where one runs,
// warns and serves.
TEST(ServerAnnouncementTest, ASilentServerWarnsAndServes) {
  auto daemon = dnssd::TestDaemon::Start();
  if (!daemon) {
    ASSERT_TRUE(dnssd::IsNoTestDaemon(daemon.error())) << daemon.error().Message();
  }
  auto server = serverproc::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto warned = Records((*server)->Log(), kAnnounceFailed);
  ASSERT_EQ(warned.size(), 1u) << (*server)->Log();
  EXPECT_THAT(warned[0].value("error", ""), HasSubstr("连接 mDNS 守护进程 (avahi) 失败: ")) << (*server)->Log();
  EXPECT_EQ((*server)->Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace talveron
