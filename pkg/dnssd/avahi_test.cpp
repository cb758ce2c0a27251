// The avahi announcer and browser against the host's mDNS daemon, with
// avahi-browse and avahi-publish as the peers. The daemon comes from
// TestDaemon (dnssd_testing.h): the host's, or one the test starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/dnssd/avahi_announcer.h"
#include "pkg/dnssd/avahi_browser.h"
#include "pkg/dnssd/dnssd_testing.h"
#include "pkg/dnssd/service.h"

namespace talveron::dnssd {
namespace {

using namespace std::chrono_literals;

// Long enough for a loaded machine; the waits end as soon as the effect is seen.
constexpr core::Duration kWithin = 30s;
// The browses of these tests: the launcher browses for 2 s, a loaded test
// machine may need longer to resolve.
constexpr core::Duration kBrowseFor = 5s;

// Builds a condition that holds once each name has at least one '=' line, the kind avahi-browse
// prints for a resolved service. One line is enough, so other interfaces or families may still be
// unresolved. The names are captured by value because the returned function outlives this call.
std::function<bool(const std::vector<BrowseLine>&)> Resolved(std::vector<std::string> names) {
  return [names](const std::vector<BrowseLine>& lines) {
    return std::all_of(names.begin(), names.end(), [&](const std::string& n) {
      auto named = LinesNamed(lines, n);
      return std::any_of(named.begin(), named.end(), [](const BrowseLine& l) { return l.kind == '='; });
    });
  };
}

// Holds when no line of any kind carries the name. That is also true of a name that has not
// appeared yet, so it proves a withdrawal only after the service has been seen.
std::function<bool(const std::vector<BrowseLine>&)> Gone(std::string name) {
  return [name](const std::vector<BrowseLine>& lines) { return LinesNamed(lines, name).empty(); };
}

// Returns a pointer into services, valid only while that vector lives unchanged, or null when the
// name is absent.
const ResolvedService* Find(const std::vector<ResolvedService>& services, const std::string& name) {
  for (const ResolvedService& s : services) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::vector<std::string> Reversed(std::vector<std::string> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

// Nothing cancels this browse, so a successful call takes the whole kBrowseFor.
core::Result<std::vector<ResolvedService>> BrowseServers() {
  return NewAvahiBrowser()->Browse(core::Context::Background(),
                                   {std::string(kServerServiceType), std::string(kLocalDomain), kBrowseFor});
}

TEST(DnssdAvahiTest, AnnouncedWithTheTxtInOrderUntilWithdrawn) {
  TALVERON_REQUIRE_MDNS_DAEMON(daemon);
  // Declared before the announcement, so it is destroyed after it and outlives whatever the
  // announcement still logs.
  LogSink sink;
  Service service = ServerService(UniqueName("dnssd-host"), 9000, 9001);
  auto announcement = NewAvahiAnnouncer(sink.Func())->Announce(service);
  ASSERT_TRUE(announcement) << announcement.error().Message();
  EXPECT_EQ((*announcement)->Name(), service.name);

  auto lines = WaitForAvahiBrowse(kServerServiceType, Resolved({service.name}), kWithin);
  ASSERT_TRUE(lines) << lines.error().Message();
  // A service has a line for each interface and family it was seen on. Lines of other kinds carry
  // no resolved port, host or TXT to compare.
  for (const BrowseLine& l : LinesNamed(*lines, service.name)) {
    if (l.kind != '=') continue;
    SCOPED_TRACE(l.interface + " " + l.protocol);
    EXPECT_EQ(l.port, 9000);
    EXPECT_FALSE(l.host.empty());
    // avahi-browse prints a TXT record's strings last first (as it does for
    // avahi-publish's, see BrowserFindsPublishedServicesMerged).
    EXPECT_EQ(l.txt, Reversed(service.txt));
  }

  auto found = BrowseServers();
  ASSERT_TRUE(found) << found.error().Message();
  const ResolvedService* ours = Find(*found, service.name);
  ASSERT_NE(ours, nullptr);
  // Here the order is the original one: TxtToList and TxtFromList together must give back the
  // strings as they were passed in.
  EXPECT_EQ(ours->txt, service.txt);
  EXPECT_EQ(ours->port, 9000);

  (*announcement)->Withdraw();
  (*announcement)->Withdraw();  // a second call does nothing
  auto gone = WaitForAvahiBrowse(kServerServiceType, Gone(service.name), kWithin);
  EXPECT_TRUE(gone) << gone.error().Message();
  // Neither a rename nor a lost connection happened, and a normal withdrawal logs nothing.
  EXPECT_TRUE(sink.Entries().empty());
}

TEST(DnssdAvahiTest, ATakenNameIsReplacedByTheDaemonsAlternative) {
  TALVERON_REQUIRE_MDNS_DAEMON(daemon);
  LogSink sink;
  Service service = ServerService(UniqueName("dnssd-host"), 9000, 9001);
  auto first = NewAvahiAnnouncer(sink.Func())->Announce(service);
  ASSERT_TRUE(first) << first.error().Message();
  // Only the port differs, so the name collides while the two services can still be told apart in
  // the browse below.
  service.port = 9100;
  auto second = NewAvahiAnnouncer(sink.Func())->Announce(service);
  ASSERT_TRUE(second) << second.error().Message();

  std::string renamed = service.name + " #2";
  EXPECT_EQ((*first)->Name(), service.name);
  // Can be checked without waiting: a name held by a service of the same host is refused while the
  // service is being added, so Register has renamed it before Announce returns.
  EXPECT_EQ((*second)->Name(), renamed);
  // The line goes through the log queue, so it may arrive after Announce has returned.
  ASSERT_TRUE(sink.WaitFor(log::Level::kWarn, 1, kWithin));
  auto entries = sink.Entries();
  // Exactly one entry means one rename: the first alternative was free, and the first announcement
  // logged nothing.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fields["name"], service.name);
  EXPECT_EQ(entries[0].fields["new_name"], renamed);

  auto lines = WaitForAvahiBrowse(kServerServiceType, Resolved({service.name, renamed}), kWithin);
  ASSERT_TRUE(lines) << lines.error().Message();
  for (const BrowseLine& l : LinesNamed(*lines, renamed)) {
    if (l.kind == '=') {
      // Port 9100 shows that the new name leads to the second service and not to the first.
      EXPECT_EQ(l.port, 9100);
    }
  }
}

TEST(DnssdAvahiTest, BrowserFindsPublishedServicesMerged) {
  TALVERON_REQUIRE_MDNS_DAEMON(daemon);
  const std::vector<std::string> txt_a = {"server_id=a", "display_name=A", "api_version=1", "http_port=9200",
                                          "ws_port=9201"};
  // Has no server_id, display_name or http_port, so the browser must hand over a sparse record
  // just as it is.
  const std::vector<std::string> txt_b = {"api_version=1", "ws_port=9301"};
  // The peers are published by avahi-publish, which tests the browser independently of the
  // announcer.
  auto a = AvahiPublish::Start(UniqueName("dnssd-a"), std::string(kServerServiceType), 9200, txt_a);
  ASSERT_TRUE(a) << a.error().Message();
  auto b = AvahiPublish::Start(UniqueName("dnssd-b"), std::string(kServerServiceType), 9300, txt_b);
  ASSERT_TRUE(b) << b.error().Message();
  // The names are read back from the publishers, and the checks below use those.
  std::string name_a = (*a)->Name();
  std::string name_b = (*b)->Name();

  auto lines = WaitForAvahiBrowse(kServerServiceType, Resolved({name_a, name_b}), kWithin);
  ASSERT_TRUE(lines) << lines.error().Message();
  auto found = BrowseServers();
  ASSERT_TRUE(found) << found.error().Message();

  struct Want {
    std::string name;
    uint16_t port;
    std::vector<std::string> txt;
  };
  for (const Want& w : {Want{name_a, 9200, txt_a}, Want{name_b, 9300, txt_b}}) {
    SCOPED_TRACE(w.name);
    // Counted before Find, which would return the first match and hide a duplicate.
    EXPECT_EQ(std::count_if(found->begin(), found->end(), [&](const ResolvedService& s) { return s.name == w.name; }),
              1);
    const ResolvedService* s = Find(*found, w.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->port, w.port);
    EXPECT_EQ(s->txt, w.txt) << "the order avahi-publish was given";
    EXPECT_EQ(s->type, kServerServiceType);
    EXPECT_FALSE(s->host.empty());
    // Every address avahi-browse resolved, one entry for all of them (the
    // daemon answers once per interface and IP family).
    std::set<std::string> browsed;
    for (const BrowseLine& l : LinesNamed(*lines, w.name)) {
      if (l.kind != '=') continue;
      browsed.insert(l.address);
      EXPECT_EQ(l.txt, Reversed(w.txt)) << "avahi-browse prints the strings last first";
    }
    // Both families go into one set because the browsed lines mix them; a set also ignores order
    // and repeats, for example one address reported on several lines.
    std::set<std::string> ours(s->ipv4.begin(), s->ipv4.end());
    ours.insert(s->ipv6.begin(), s->ipv6.end());
    EXPECT_EQ(ours, browsed);
  }
}

TEST(DnssdAvahiTest, BrowseEndsWhenTheContextEnds) {
  TALVERON_REQUIRE_MDNS_DAEMON(daemon);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // The hour is far beyond kWithin, so only the cancel can end this browse in time. The context is
  // copied into the task.
  auto browse = std::async(std::launch::async, [ctx = ctx] {
    return NewAvahiBrowser()->Browse(ctx, {std::string(kServerServiceType), std::string(kLocalDomain), 1h});
  });
  // May come before or after the browse has reached its wait; the browse has to end either way.
  cancel();
  ASSERT_EQ(browse.wait_for(kWithin), std::future_status::ready) << "the browse did not end with its context";
  auto found = browse.get();
  // A cancelled browse is a success with whatever was found, possibly nothing.
  EXPECT_TRUE(found) << found.error().Message();
}

TEST(DnssdAvahiTest, DaemonGoneAndBack) {
  TALVERON_REQUIRE_MDNS_DAEMON(daemon);
  if (!(*daemon)->OwnsDaemon()) GTEST_SKIP() << "the host's own mDNS daemon is in use; the test does not stop it";
  LogSink sink;
  Service service = ServerService(UniqueName("dnssd-host"), 9000, 9001);
  auto announcement = NewAvahiAnnouncer(sink.Func())->Announce(service);
  ASSERT_TRUE(announcement) << announcement.error().Message();
  // Makes sure the service is really out before the daemon is stopped, so that its later return is
  // a new announcement and not the first one arriving late.
  auto lines = WaitForAvahiBrowse(kServerServiceType, Resolved({service.name}), kWithin);
  ASSERT_TRUE(lines) << lines.error().Message();

  // A browse under way when the daemon goes ends with an error at once (or,
  // when it had not connected yet, cannot connect): never the full hour.
  auto browse = std::async(std::launch::async, [] {
    return NewAvahiBrowser()->Browse(core::Context::Background(),
                                     {std::string(kServerServiceType), std::string(kLocalDomain), 1h});
  });
  ASSERT_TRUE((*daemon)->StopAvahi());
  ASSERT_EQ(browse.wait_for(kWithin), std::future_status::ready) << "the browse outlived the daemon";
  auto broken = browse.get();
  // Both outcomes of the race are errors, so the test does not depend on how far the browse had
  // got.
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().Message().empty());

  // One warn line for the lost daemon.
  ASSERT_TRUE(sink.WaitFor(log::Level::kWarn, 1, kWithin));

  // With the system bus but no daemon, a new announcement or browse fails
  // with the daemon's text.
  auto refused = NewAvahiAnnouncer(nullptr)->Announce(service);
  // Start connects without AVAHI_CLIENT_NO_FAIL and is refused at once, while the announcement
  // already running uses that flag to wait for the daemon.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "连接 mDNS 守护进程 (avahi) 失败: Daemon not running");
  auto not_browsed = BrowseServers();
  ASSERT_FALSE(not_browsed);
  EXPECT_EQ(not_browsed.error().Message(), "连接 mDNS 守护进程 (avahi) 失败: Daemon not running");

  // Back: announced again, with an info line.
  ASSERT_TRUE((*daemon)->StartAvahi());
  // Nothing is called on the announcement here: its own reconnect has to bring the service back.
  lines = WaitForAvahiBrowse(kServerServiceType, Resolved({service.name}), kWithin);
  ASSERT_TRUE(lines) << lines.error().Message();
  // Register posts this line after the commit and the queue delivers it, so seeing the service in
  // the browse does not mean the line has arrived.
  ASSERT_TRUE(sink.WaitFor(log::Level::kInfo, 1, kWithin));
  auto entries = sink.Entries();
  // One warn and one info line in all: retries while the daemon is away must not add more.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, log::Level::kWarn);
  EXPECT_EQ(entries[0].fields["name"], service.name);
  EXPECT_FALSE(entries[0].fields["error"].empty());
  EXPECT_EQ(entries[1].level, log::Level::kInfo);
  // The service returns under its old name, without a rename to an alternative.
  EXPECT_EQ((*announcement)->Name(), service.name);
}

TEST(DnssdAvahiTest, NoSystemBusIsAnErrorAtOnce) {
  TALVERON_REQUIRE_MDNS_DAEMON(daemon);
  if (!(*daemon)->OwnsBus()) GTEST_SKIP() << "the host's own system bus is in use; the test does not stop it";
  ASSERT_TRUE((*daemon)->StopBus());
  // A fixed name is enough, since nothing gets announced.
  auto announced = NewAvahiAnnouncer(nullptr)->Announce(ServerService("vm", 9000, 9001));
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().Message(), "连接 mDNS 守护进程 (avahi) 失败: Daemon not running");
  // The duration of an hour would show up as a hang if the browse waited instead of failing on
  // connect.
  auto found = NewAvahiBrowser()->Browse(core::Context::Background(),
                                         {std::string(kServerServiceType), std::string(kLocalDomain), 1h});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Message(), "连接 mDNS 守护进程 (avahi) 失败: Daemon not running");
}

// Needs no daemon, because Start checks the port before it opens a connection. The zero is the
// service's own port; 9001 is the second port given to ServerService and does not make up for it.
TEST(DnssdAvahiTest, PortZeroIsRefused) {
  Service service = ServerService("vm", 0, 9001);
  auto announced = NewAvahiAnnouncer(nullptr)->Announce(service);
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().Message(), "注册 DNS-SD 服务 \"vm\" 失败: 端口为 0");
}

}  // namespace
}  // namespace talveron::dnssd
