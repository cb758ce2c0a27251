// The server's DNS-SD announcement: the listen ports, the record built from
// the configuration and the host name, and its withdrawal first thing in
// the shutdown, while the listeners still serve. Also the MCP
// synchronisation, which a stop request leaves running until the shutdown
// ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/bootstrap/app.h"
#include "internal/bootstrap/app_testing.h"
#include "internal/bootstrap/mdns_advertiser.h"
#include "internal/bootstrap/tool_wiring.h"
#include "internal/mcpregistry/registry.h"
#include "internal/mcpregistry/registry_testing.h"
#include "internal/server/http/http_testing.h"
#include "pkg/dnssd/dnssd_testing.h"
#include "pkg/dnssd/service.h"
#include "testing/serverproc/ports_testing.h"

namespace talveron::bootstrap {
namespace {

using namespace std::chrono_literals;

// Checks the announcement at three depths: address parsing, the record handed to a fake announcer,
// and a running server that withdraws it. The first tests are tables that call ListenPort and
// StartMDNSAdvertiser directly, with Host and WithAddrs supplying the inputs. AnnouncedServerTest
// runs a real App instead, and HookedAnnouncer calls back into the test from inside the
// withdrawal, so the test observes the shutdown half-way through. The hook writes its findings to
// locals of the test body, which are read once Stop() has returned.
TEST(ListenPortTest, PortsOfListenAddresses) {
  struct Case {
    std::string addr;
    // Chooses the branch of the loop: a value means success with that port, nullopt means failure
    // with the message in error.
    std::optional<int> port;
    std::string error;
  };
  // The failures leave by different paths. ":0" and "host:-1" parse but fall outside 1 to 65535;
  // "host:+80" fails because std::from_chars takes no plus sign; "host:99999999999" overflows int;
  // "host:80 " stops at the blank, short of the end of the text. "::1:80" splits at its last
  // colon, which leaves the host "::1" with colons of its own.
  const std::vector<Case> cases = {
      {"0.0.0.0:9000", 9000, ""},
      {":9001", 9001, ""},
      {"127.0.0.1:1", 1, ""},
      {"localhost:65535", 65535, ""},
      {"[::1]:8080", 8080, ""},
      {"[fe80::1%eth0]:8081", 8081, ""},
      {"[::]:443", 443, ""},
      {":0", std::nullopt, "无效端口 \"0\""},
      {"host:", std::nullopt, "无效端口 \"\""},
      {"host:http", std::nullopt, "无效端口 \"http\""},
      {"host:-1", std::nullopt, "无效端口 \"-1\""},
      {"host:+80", std::nullopt, "无效端口 \"+80\""},
      {"host:65536", std::nullopt, "无效端口 \"65536\""},
      {"host:99999999999", std::nullopt, "无效端口 \"99999999999\""},
      {"host:80 ", std::nullopt, "无效端口 \"80 \""},
      {"9001", std::nullopt, "地址 \"9001\" 缺少端口"},
      {"", std::nullopt, "地址 \"\" 缺少端口"},
      {"::1:80", std::nullopt, "地址 \"::1:80\" 冒号过多（IPv6 地址须写在 [] 中）"},
      {"[::1]", std::nullopt, "地址 \"[::1]\" 缺少端口"},
      {"[::1:80", std::nullopt, "地址 \"[::1:80\" 缺少 ]"},
      {"[::1]80", std::nullopt, "地址 \"[::1]80\" 的 ] 之后必须是冒号和端口"},
      {"[::1]:8:0", std::nullopt, "地址 \"[::1]:8:0\" 的端口中含有多余的字符"},
      {"a]b:80", std::nullopt, "地址 \"a]b:80\" 中的 [ ] 位置不对"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto port = ListenPort(c.addr);
    if (c.port) {
      ASSERT_TRUE(port) << port.error().Message();
      EXPECT_EQ(*port, *c.port);
    } else {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error().Message(), c.error);
    }
  }
}

// The returned function holds its own copy of name, so it stays valid after the argument is gone.
HostNameFunc Host(std::string name) {
  return [name]() -> core::Result<std::string> { return name; };
}

// Changes only the two listen addresses, the settings from which the announcement takes its ports.
config::Config WithAddrs(std::string http, std::string ws) {
  config::Config cfg = config::Default();
  cfg.Server.HTTPAddr = std::move(http);
  cfg.Server.WSAddr = std::move(ws);
  return cfg;
}

TEST(StartMDNSAdvertiserTest, TheRecordOfTheServer) {
  struct Case {
    std::string what;
    config::Config cfg;
    std::string host;
    // The expected instance name, which also has to appear as server_id and display_name in the
    // TXT strings.
    std::string name;
    uint16_t http, ws;
  };
  // Trimming decides only whether the fallback applies: " \t\n" is blank and becomes
  // "talveron-server", while " vm " is not blank and keeps its spaces.
  const std::vector<Case> cases = {
      {"explicit addresses", WithAddrs("0.0.0.0:9000", ":9001"), "vm", "vm", 9000, 9001},
      {"the default addresses", config::Default(), "lab-server", "lab-server", 8080, 8081},
      {"IPv6 addresses", WithAddrs("[::]:7000", "[::1]:7001"), "vm", "vm", 7000, 7001},
      {"an empty host name", WithAddrs("0.0.0.0:9000", ":9001"), "", "talveron-server", 9000, 9001},
      {"a blank host name", WithAddrs("0.0.0.0:9000", ":9001"), " \t\n", "talveron-server", 9000, 9001},
      {"a host name with blanks is kept as it is", WithAddrs(":9000", ":9001"), " vm ", " vm ", 9000, 9001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dnssd::FakeAnnouncer announcer;
    auto announcement = StartMDNSAdvertiser(c.cfg, announcer, Host(c.host));
    ASSERT_TRUE(announcement) << announcement.error().Message();
    EXPECT_EQ((*announcement)->Name(), c.name);
    auto announced = announcer.Announced();
    ASSERT_EQ(announced.size(), 1u);
    const dnssd::Service& s = announced[0];
    EXPECT_EQ(s.type, "_talveron-server._tcp");
    EXPECT_EQ(s.domain, "local.");
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.host, "") << "the daemon's own host name is the SRV target";
    EXPECT_EQ(s.port, c.http);
    // Compared as a vector, so a change in the order of the TXT strings fails as well as a change
    // in their content.
    EXPECT_EQ(s.txt,
              (std::vector<std::string>{"server_id=" + c.name, "display_name=" + c.name, "api_version=1",
                                        "http_port=" + std::to_string(c.http), "ws_port=" + std::to_string(c.ws)}));
    // The announcement is still held here, so it must not have been withdrawn yet.
    EXPECT_EQ(announcer.Withdrawn(), 0);
  }
}

TEST(StartMDNSAdvertiserTest, FailuresAnnounceNothing) {
  const core::Error daemon_gone = core::Error::New("连接 mDNS 守护进程 (avahi) 失败: Daemon not running");
  struct Case {
    std::string what;
    config::Config cfg;
    HostNameFunc host;
    // When set, the announcer itself refuses; the other cases must fail before it is asked for
    // anything.
    std::optional<core::Error> announcer_error;
    std::string error;
  };
  // Errors of the two ports carry a prefix that says which listener's address was wrong. Errors of
  // the host name and of the announcer come through without one, so their whole text is expected
  // as it was given.
  const std::vector<Case> cases = {
      {"HTTP port 0", WithAddrs(":0", ":9001"), Host("vm"), std::nullopt, "解析 HTTP 监听端口: 无效端口 \"0\""},
      {"HTTP address without a port", WithAddrs("0.0.0.0", ":9001"), Host("vm"), std::nullopt,
       "解析 HTTP 监听端口: 地址 \"0.0.0.0\" 缺少端口"},
      {"WebSocket address without a colon", WithAddrs(":9000", "9001"), Host("vm"), std::nullopt,
       "解析 WS 监听端口: 地址 \"9001\" 缺少端口"},
      {"WebSocket port text", WithAddrs(":9000", ":ws"), Host("vm"), std::nullopt, "解析 WS 监听端口: 无效端口 \"ws\""},
      {"no host name", WithAddrs(":9000", ":9001"),
       []() -> core::Result<std::string> { return core::Fail("读取主机名失败: Permission denied"); }, std::nullopt,
       "读取主机名失败: Permission denied"},
      {"the announcer's error, unchanged", WithAddrs(":9000", ":9001"), Host("vm"), daemon_gone,
       "连接 mDNS 守护进程 (avahi) 失败: Daemon not running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dnssd::FakeAnnouncer announcer;
    if (c.announcer_error) announcer.FailWith(*c.announcer_error);
    auto announcement = StartMDNSAdvertiser(c.cfg, announcer, c.host);
    ASSERT_FALSE(announcement);
    EXPECT_EQ(announcement.error().Message(), c.error);
    EXPECT_TRUE(announcer.Announced().empty());
  }
}

// Calls on_withdraw (on the thread that withdraws) when an announcement it
// made is withdrawn.
class HookedAnnouncer final : public dnssd::Announcer {
 public:
  explicit HookedAnnouncer(std::function<void()> on_withdraw) : on_withdraw_(std::move(on_withdraw)) {}

  // Records the service, then hands out an announcement with its own copy of the hook.
  core::Result<std::unique_ptr<dnssd::Announcement>> Announce(const dnssd::Service& service) override {
    services_.push_back(service);
    return std::unique_ptr<dnssd::Announcement>(new Hooked(service.name, on_withdraw_));
  }
  const std::vector<dnssd::Service>& Services() const { return services_; }

 private:
  class Hooked final : public dnssd::Announcement {
   public:
    Hooked(std::string name, std::function<void()> hook) : name_(std::move(name)), hook_(std::move(hook)) {}
    void Withdraw() override {
      // The flag is set before the hook runs, so a second call, even one made from within the
      // hook, does nothing. There is no destructor that withdraws: the hook fires only if the
      // shutdown calls Withdraw() itself.
      if (withdrawn_) return;
      withdrawn_ = true;
      hook_();
    }
    std::string Name() const override { return name_; }

   private:
    std::string name_;
    std::function<void()> hook_;
    bool withdrawn_ = false;
  };

  std::function<void()> on_withdraw_;
  std::vector<dnssd::Service> services_;
};

class AnnouncedServerTest : public ::testing::Test {
 protected:
  // A running server announced through announcer, with the stdio MCP
  // server "probe" listing the tools of probe-tools.json.
  void Start(dnssd::Announcer& announcer) {
    // The record needs the listeners' ports before they are bound.
    auto ports = serverproc::FreePortPair();
    ASSERT_TRUE(ports) << ports.error().Message();
    // Kept in the fixture because the tests compare the announced ports with these.
    ports_ = std::move(*ports);
    RunningAppOptions options;
    options.logger = log::Logger::New(log::Level::kInfo, watch_);
    options.adjust = [this](config::Config& cfg, const std::filesystem::path& dir) {
      // The directory is known only once the app is being set up, so the path is fixed here,
      // before SetTools writes to it and the probe's arguments name it.
      tools_file_ = dir / "probe-tools.json";
      SetTools({"t"});
      config::MCPServerConfig probe;
      probe.Name = "probe";
      probe.Transport = "stdio";
      probe.Command = mcp::mcptest::Python();
      probe.Args = {mcp::mcptest::ServerScript(), "--tools-file", tools_file_.string()};
      probe.Enabled = true;
      cfg.MCPServers = {probe};
      cfg.Server.HTTPAddr = "127.0.0.1:" + std::to_string(ports_.port(0));
      cfg.Server.WSAddr = "127.0.0.1:" + std::to_string(ports_.port(1));
    };
    // The announcer is captured by reference and must outlive the running server.
    options.before_run = [&announcer](App& app) { return app.EnableMDNSDiscovery(announcer, Host("vm")); };
    auto running = RunningApp::Start(std::move(options));
    ASSERT_TRUE(running) << running.error().Message();
    running_ = std::move(*running);
  }

  // Replaces the whole list, so names must repeat the tools that are to stay. The temporary stream
  // is closed at the end of its statement, which puts the content on disk before SetTools returns.
  void SetTools(const std::vector<std::string>& names) {
    core::Json tools = core::Json::array();
    for (const auto& n : names)
      tools.push_back({{"name", n}, {"description", n}, {"inputSchema", {{"type", "object"}}}});
    std::ofstream(tools_file_) << tools.dump();
  }

  std::shared_ptr<mcpregistry::testing::LogWatch> watch_ = std::make_shared<mcpregistry::testing::LogWatch>();
  std::filesystem::path tools_file_;
  serverproc::PortReservation ports_;
  std::unique_ptr<RunningApp> running_;
};

TEST_F(AnnouncedServerTest, TheShutdownWithdrawsTheAnnouncementFirstWhileTheListenersServe) {
  // Stays empty unless the hook runs, which tells "never withdrawn" apart from a bad status.
  std::optional<int> health_status;
  size_t shutdown_lines = 0, exit_lines = 0;
  // Runs inside Stop(). The request needs a live HTTP listener, and the two log counts are taken
  // at that moment because both lines may be present by the time Stop() returns.
  HookedAnnouncer announcer([&] {
    health_status = server::http::TestClient(running_->app().HTTPAddr()).Get("/api/v1/system/healthz").status;
    shutdown_lines = watch_->Records("开始优雅退出").size();
    exit_lines = watch_->Records("服务已退出").size();
  });
  Start(announcer);
  ASSERT_EQ(announcer.Services().size(), 1u);
  EXPECT_EQ(announcer.Services()[0].name, "vm");
  EXPECT_EQ(announcer.Services()[0].port, ports_.port(0));
  EXPECT_EQ(announcer.Services()[0].txt.back(), "ws_port=" + std::to_string(ports_.port(1)));
  EXPECT_FALSE(health_status) << "withdrawn before the shutdown";

  ASSERT_TRUE(running_->Stop());
  ASSERT_TRUE(health_status) << "never withdrawn";
  EXPECT_EQ(*health_status, 200) << "the HTTP listener had stopped before the withdrawal";
  // One start line and no exit line place the withdrawal between the beginning and the end of the
  // shutdown.
  EXPECT_EQ(shutdown_lines, 1u);
  EXPECT_EQ(exit_lines, 0u);
}

// A stop request leaves the MCP synchronisation running until the shutdown
// stops it: a tool list change announced while the shutdown is under way
// still reaches the catalog.
TEST_F(AnnouncedServerTest, AStopRequestLeavesTheMCPSynchronisationToTheShutdown) {
  // Two layers: the outer one is empty if the hook never ran, the inner one holds the outcome of
  // the tool call.
  std::optional<core::Result<std::string>> notified;
  bool synced = false;
  HookedAnnouncer announcer([&] {
    // The shutdown waits here, past the stop request.
    SetTools({"t", "extra"});
    notified =
        running_->app().Tools().MCP().CallTool(core::Context::Background(), "probe", "t", R"({"mode":"notify"})");
    // Waits for two records in total: the first belongs to the start-up and was awaited before
    // Stop(), so the second can only come from the list with "extra". Waiting inside the hook
    // holds the shutdown at this point meanwhile.
    synced = watch_->AwaitRecords("MCP server 目录对账有变化", 2, 30s);
  });
  Start(announcer);
  // Start-up synchronisation must be finished first; otherwise its record could still be
  // outstanding when the hook counts to 2.
  ASSERT_TRUE(watch_->AwaitRecords("MCP server 目录对账有变化", 1, 30s));
  ASSERT_TRUE(running_->app().Tools().MCP().Get("probe.t"));

  ASSERT_TRUE(running_->Stop());
  ASSERT_TRUE(notified);
  ASSERT_TRUE(*notified) << notified->error().Message();
  EXPECT_NE(notified->value().find("notified"), std::string::npos) << notified->value();
  EXPECT_TRUE(synced) << "the tool list change was not synchronised during the shutdown";
}

}  // namespace
}  // namespace talveron::bootstrap
