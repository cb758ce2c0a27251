// The server test library against the real talveron-server, and the road
// every program's end-to-end test starts on: log in, make an enrollment
// code, claim it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/serverproc/test_server_testing.h"

namespace talveron::serverproc {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Searches from the right, so only the text after the last colon is parsed; stoi throws when no
// number stands there.
int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

TEST(TestServerTest, LogsInMakesAnEnrollmentCodeAndClaimsIt) {
  auto started = TestServer::Start();
  ASSERT_TRUE(started) << started.error().Message();
  TestServer& server = **started;
  // The WebSocket port follows the HTTP port.
  EXPECT_EQ(PortOf(server.ws_addr()), PortOf(server.http_addr()) + 1);
  EXPECT_EQ(server.base_url(), "http://" + server.http_addr());
  EXPECT_EQ(server.ws_url(), "ws://" + server.ws_addr());
  EXPECT_TRUE(fs::exists(server.database_path()));

  // The steps build on each other: the token is tried on a route, then a code is made, and the
  // claim below spends it.
  auto token = server.Login();
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{64}"))) << *token;
  auto ping = server.Request("GET", "/api/v1/system/ping", "", *token);
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_EQ(ping->status, 200);

  auto enrollment = server.CreateEnrollment();
  ASSERT_TRUE(enrollment) << enrollment.error().Message();
  EXPECT_TRUE(std::regex_match(enrollment->code, std::regex("[0-9]{6}"))) << enrollment->code;
  EXPECT_EQ(enrollment->status, "pending");

  // The name given here must come back both in the enrollment record and as pilot_id, and the
  // record must keep the id it had while pending.
  auto claim = server.ClaimEnrollment(enrollment->code, "pilot-e2e");
  ASSERT_TRUE(claim) << claim.error().Message();
  EXPECT_EQ(claim->enrollment.id, enrollment->id);
  EXPECT_EQ(claim->enrollment.status, "claimed");
  EXPECT_EQ(claim->enrollment.pilot_instance_id, "pilot-e2e");
  EXPECT_EQ(claim->pilot_id, "pilot-e2e");
  EXPECT_EQ(claim->websocket_path, "/ws/pilot");
  EXPECT_TRUE(std::regex_match(claim->credential, std::regex("pilot_[0-9a-f]{64}"))) << claim->credential;

  // A code is claimed once; the failure names the server's reason.
  auto again = server.ClaimEnrollment(enrollment->code, "pilot-other");
  // The message must carry both the HTTP status and the server's error code, so a failing
  // end-to-end test shows why a claim was refused.
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), HasSubstr("status 409"));
  EXPECT_THAT(again.error().Message(), HasSubstr("PILOT_ENROLLMENT_INVALID"));
  // The short way for a pilot's test.
  auto second = server.EnrollPilot("pilot-two");
  ASSERT_TRUE(second) << second.error().Message();
  // Each enrollment yields its own credential; a shared one would make the two pilots
  // indistinguishable.
  EXPECT_NE(second->credential, claim->credential);

  // 0 shows that the server handled SIGINT and left by itself; ended by the signal, it would give
  // 128 + 2 = 130.
  EXPECT_EQ(server.Stop(SIGINT), 0);
  // Read after Stop, because this message is written on the way out.
  EXPECT_THAT(server.Log(), HasSubstr("\"服务已退出\""));
  // The credential is a secret handed to the pilot and must not turn up in the log.
  EXPECT_THAT(server.Log(), Not(HasSubstr(claim->credential)));
  EXPECT_EQ(server.process().Stderr(), "");
}

TEST(TestServerTest, AGeneratedAdminPasswordIsReadFromItsFile) {
  TestServerOptions options;
  options.admin_password = "";
  // A nested relative path: the database has to appear under work(), with the folders state and db
  // made on the way.
  options.sqlite_path = "state/db/talveron.db";
  auto started = TestServer::Start(options);
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ((*started)->admin_password().size(), 8u);
  EXPECT_TRUE(fs::exists((*started)->sandbox().work() / "state" / "db" / "talveron.db"));
  auto token = (*started)->Login();
  EXPECT_TRUE(token) << token.error().Message();
  // A wrong password is refused with the server's answer.
  auto wrong = Login((*started)->http_addr(), kAdminUser, "not-the-password");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Message(), HasSubstr("status 401"));
}

TEST(ServerProcessTest, ReadinessFailsAtOnceWithTheOutputOfAServerThatEnded) {
  auto sandbox = Sandbox::Create();
  ASSERT_TRUE(sandbox) << sandbox.error().Message();
  // Start succeeds although the file is missing, since it returns as soon as the process exists;
  // the server's own failure surfaces in WaitReady.
  auto server = ServerProcess::Start(**sandbox, {.args = {"-c", "missing.yaml"}, .env = {}, .tag = ""});
  ASSERT_TRUE(server) << server.error().Message();
  // The long limit is not meant to run out: the exit check inside the wait has to end it early.
  auto ready = (*server)->WaitReady(std::chrono::seconds(60));
  ASSERT_FALSE(ready);
  EXPECT_THAT(ready.error().Message(), HasSubstr("ended with status 1 before it was ready"));
  // The full path shows that the server resolved the relative name against work(), its working
  // folder. The text reaches the message through the output that WaitReady appends.
  EXPECT_THAT(ready.error().Message(), HasSubstr("读取配置文件 " + ((*sandbox)->work() / "missing.yaml").string()));
  EXPECT_EQ((*server)->ExitCode(), 1);
}

TEST(ServerProcessTest, AServerThatDoesNotStopInTimeIsKilled) {
  auto sandbox = Sandbox::Create();
  ASSERT_TRUE(sandbox) << sandbox.error().Message();
  ASSERT_TRUE((*sandbox)->Write("server.yaml", "store:\n  sqlite_path: talveron.db\n"));
  // The tag becomes part of the file names, here stdout-stuck.txt, which is checked below.
  auto server = ServerProcess::Start(**sandbox, {.args = {"-c", "server.yaml"}, .env = {}, .tag = "-stuck"});
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_TRUE((*server)->WaitReady()) << (*server)->Stdout();
  EXPECT_EQ((*server)->stdout_path(), (*sandbox)->dir() / "stdout-stuck.txt");
  EXPECT_TRUE((*server)->WaitForOutput("talveron-server 已启动"));
  // Stopped, it cannot act on SIGTERM.
  ASSERT_TRUE((*server)->Signal(SIGSTOP));
  // SIGTERM stays pending in a stopped process, so the 200 ms pass and WaitExit kills it; SIGKILL
  // works on a stopped process too.
  EXPECT_EQ((*server)->Stop(SIGTERM, std::chrono::milliseconds(200)), -1);
  // Stop answered -1 for the kill, while the collected status is 128 + 9 = 137.
  EXPECT_EQ((*server)->ExitCode(), 128 + SIGKILL);
  // Refused because ExitCode now has a value; no signal is sent.
  EXPECT_FALSE((*server)->Signal(SIGTERM));
  // Output that never comes is not waited for once the server has ended.
  EXPECT_FALSE((*server)->WaitForOutput("never written", std::chrono::seconds(60)));
}

// Whether a plain (exclusive) bind of the loopback port succeeds.
bool Bindable(int port, bool reuse_and_listen = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Must be set before bind, which is where the option is examined.
  if (reuse_and_listen) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // With reuse_and_listen the listen call counts as well: sharing the port at bind is not enough
  // for a server that has to take connections.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && (!reuse_and_listen || ::listen(fd, 1) == 0);
  ::close(fd);
  return ok;
}

TEST(PortReservationTest, HeldPortsGoToAListenerButToNoOtherReservation) {
  int first = 0, last = 0;
  // If the file cannot be read both stay 0, and the range check below then holds for any real
  // port.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first >> last;
  std::vector<PortReservation> held;
  std::set<int> seen;
  // 20 pairs make 40 ports, which must all differ.
  for (int i = 0; i < 20; ++i) {
    auto pair = FreePortPair();
    ASSERT_TRUE(pair) << pair.error().Message();
    EXPECT_EQ(pair->port(1), pair->port(0) + 1);
    for (int port : pair->ports()) {
      EXPECT_TRUE(seen.insert(port).second) << "port " << port << " reserved twice";
      EXPECT_TRUE(port < first || port > last) << port << " is in the automatic range";
    }
    // Moving the pair out keeps its sockets open past this round; otherwise its ports would be
    // free again and could rightly be handed out twice.
    held.push_back(std::move(*pair));
  }
  const int port = held[0].port();
  // One port in three states: while held, a plain bind fails but a listener with SO_REUSEADDR gets
  // it; after Release, the plain bind works too.
  EXPECT_FALSE(Bindable(port));
  EXPECT_TRUE(Bindable(port, /*reuse_and_listen=*/true));
  held[0].Release();
  EXPECT_TRUE(Bindable(port));
}

TEST(WaitForTextTest, WakesOnWritesEvenInAFolderMadeLater) {
  auto sandbox = Sandbox::Create();
  ASSERT_TRUE(sandbox) << sandbox.error().Message();
  // Neither logs nor later exists yet, so the wait may have to begin on an ancestor folder. The
  // path is absolute, so Write takes it as it stands.
  const fs::path file = (*sandbox)->work() / "logs" / "later" / "out.txt";
  std::thread writer([&] {
    ASSERT_TRUE((*sandbox)->Write(file, "first line\n"));
    // Truncates and rewrites the file, so the waiting side may see it empty or with the first line
    // only and must keep waiting. The test also holds when both writes finish before the first
    // look.
    ASSERT_TRUE((*sandbox)->Write(file, "first line\nthe awaited text\n"));
  });
  EXPECT_TRUE(WaitForText(file, "the awaited text", std::chrono::seconds(30)));
  // The thread uses sandbox by reference, so it has to end before the sandbox goes; from here on
  // the file no longer changes.
  writer.join();
  EXPECT_FALSE(WaitForText(file, "absent", std::chrono::milliseconds(20)));
  // give_up is true at the first look, so this returns without waiting out the 30 seconds.
  EXPECT_FALSE(WaitForText(file, "absent", std::chrono::seconds(30), [] { return true; }));
}

}  // namespace
}  // namespace talveron::serverproc
