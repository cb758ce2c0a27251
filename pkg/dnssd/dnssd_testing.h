// Test helpers for DNS-SD: the host's mDNS daemon for tests that need a real
// one, avahi-browse and avahi-publish as real peers, and fakes of the
// Announcer and Browser for tests of their callers.
//
// A test that needs the daemon starts with
//
//   TALVERON_REQUIRE_MDNS_DAEMON(daemon);  // skips where none can run
//
// TestDaemon uses the avahi daemon that answers on the system bus, or
// starts avahi-daemon (its configuration and log in a temporary folder),
// first `dbus-daemon --system` when no system bus answers either; it stops
// what it started. Both daemons keep their sockets and pid files where every
// client looks for them (/run/dbus, /run/avahi-daemon), so one fixture at a
// time runs on a machine: the others wait for a lock. Daemons left behind by
// a test process that crashed are stopped by the next fixture.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"
#include "pkg/core/timeutil.h"
#include "pkg/dnssd/announcer.h"
#include "pkg/dnssd/answer_set.h"
#include "pkg/dnssd/browser.h"

namespace talveron::dnssd {

// A program the helpers started, with its pipes (dnssd_testing.cpp).
struct TestChild;

// No mDNS daemon can run here (the programs are missing, this process is not
// root, or avahi-daemon refuses to start); the message says why. Tests skip.
extern const core::Error ErrNoTestDaemon;
bool IsNoTestDaemon(const core::Error& err);

// In a GoogleTest body: `var` becomes the Result of TestDaemon::Start();
// the test is skipped where no daemon can run and fails when the fixture
// does.
#define TALVERON_REQUIRE_MDNS_DAEMON(var)                                                            \
  auto var = ::talveron::dnssd::TestDaemon::Start();                                                 \
  if (!var && ::talveron::dnssd::IsNoTestDaemon(var.error())) GTEST_SKIP() << var.error().Message(); \
  ASSERT_TRUE(var) << var.error().Message()

class TestDaemon {
 public:
  // An answering daemon, or ErrNoTestDaemon, or another error when the
  // fixture itself fails (the test fails).
  static core::Result<std::unique_ptr<TestDaemon>> Start();
  // Stops what it started and releases the lock.
  ~TestDaemon();
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;

  // Whether the fixture started avahi-daemon (only then can a test stop it).
  bool OwnsDaemon() const { return owns_daemon_; }
  // Whether it started the system bus too.
  bool OwnsBus() const { return owns_bus_; }
  // Stops the fixture's avahi-daemon and waits until it has exited.
  core::Status StopAvahi();
  // Starts it again and waits until it answers.
  core::Status StartAvahi();
  // Stops avahi-daemon and the fixture's system bus: no D-Bus at all.
  core::Status StopBus();

 private:
  TestDaemon();
  core::Status StartBus();

  int lock_fd_ = -1;
  bool owns_daemon_ = false;
  bool owns_bus_ = false;
  std::string dir_;  // temporary folder of the fixture's files
  std::unique_ptr<TestChild> dbus_;
  std::unique_ptr<TestChild> avahi_;
};

// One line of `avahi-browse -p` output, names unescaped.
struct BrowseLine {
  char kind = 0;          // '+' seen, '-' gone, '=' resolved
  std::string interface;  // "eth0"
  std::string protocol;   // "IPv4" / "IPv6"
  std::string name;       // service instance name
  std::string type;
  std::string domain;
  // Resolved lines only:
  std::string host;
  std::string address;
  int port = 0;
  std::vector<std::string> txt;  // as avahi-browse prints them
};

// Runs `avahi-browse -rtp <type>` once (it prints what the daemon knows and
// exits) and returns its lines.
core::Result<std::vector<BrowseLine>> AvahiBrowse(std::string_view type);
// Runs AvahiBrowse until done(lines) holds, for at most within; fails with
// the last output when it never does.
core::Result<std::vector<BrowseLine>> WaitForAvahiBrowse(
    std::string_view type, const std::function<bool(const std::vector<BrowseLine>&)>& done, core::Duration within);
// The lines of lines about the instance name.
std::vector<BrowseLine> LinesNamed(const std::vector<BrowseLine>& lines, std::string_view name);

// `avahi-publish -s` announcing one service while it lives.
class AvahiPublish {
 public:
  // Waits until avahi-publish reports the service established.
  static core::Result<std::unique_ptr<AvahiPublish>> Start(const std::string& name, const std::string& type, int port,
                                                           const std::vector<std::string>& txt);
  ~AvahiPublish();
  AvahiPublish(const AvahiPublish&) = delete;
  AvahiPublish& operator=(const AvahiPublish&) = delete;

  // The name the service was established under.
  const std::string& Name() const { return name_; }

 private:
  AvahiPublish() = default;
  std::unique_ptr<TestChild> child_;
  std::string name_;
};

// A name no other test run uses: prefix, "-" and random hex.
std::string UniqueName(std::string_view prefix);

// Collects what an announcement logs.
class LogSink {
 public:
  struct Entry {
    log::Level level;
    std::string msg;
    std::map<std::string, std::string> fields;  // texts as they are, other values as JSON
  };
  LogFunc Func();
  std::vector<Entry> Entries() const EXCLUDES(mu_);
  // Waits until n entries at level have arrived, for at most within.
  bool WaitFor(log::Level level, size_t n, core::Duration within) const EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  mutable core::CondVar cv_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

// A Browser answering from what the test gave it, merged as the avahi
// browser merges (answer_set.h).
class FakeBrowser final : public Browser {
 public:
  void Add(const Answer& answer) EXCLUDES(mu_);
  // Every later Browse fails with err.
  void FailWith(core::Error err) EXCLUDES(mu_);
  // The queries of every Browse so far.
  std::vector<BrowseQuery> Queries() const EXCLUDES(mu_);

  core::Result<std::vector<ResolvedService>> Browse(const core::Context& ctx, const BrowseQuery& query) override
      EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  AnswerSet answers_ GUARDED_BY(mu_);
  std::optional<core::Error> failure_ GUARDED_BY(mu_);
  std::vector<BrowseQuery> queries_ GUARDED_BY(mu_);
};

// An Announcer that records what it was asked to announce.
class FakeAnnouncer final : public Announcer {
 public:
  FakeAnnouncer();
  // Every later Announce fails with err.
  void FailWith(core::Error err);
  // The services announced so far, in order.
  std::vector<Service> Announced() const;
  // How many announcements were withdrawn (each counted once).
  int Withdrawn() const;

  core::Result<std::unique_ptr<Announcement>> Announce(const Service& service) override;

  struct State;  // shared with the announcements it made

 private:
  std::shared_ptr<State> state_;
};

}  // namespace talveron::dnssd
