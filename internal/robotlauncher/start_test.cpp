// The start command's preparation of an instance: the deployment, the data
// directory and its lock, discovery, the claim of a join code against a
// scripted HTTP server, connection.yaml, the rendering or refresh and the
// written deployment. The supervisor itself is replaced by a recorder here;
// the program's tests (cmd/talveron-robot-instance) run it for real against
// talveron-server.
#include "internal/robotlauncher/start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/robotlauncher/instance_lock.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"
#include "pkg/dnssd/dnssd_testing.h"
#include "pkg/dnssd/service.h"
#include "pkg/httpstream/request.h"
#include "pkg/httpstream/request_testing.h"
#include "pkg/robotdeploy/deployment.h"
#include "pkg/robotinstance/config.h"
#include "pkg/robotinstance/robotinstance_testing.h"
#include "pkg/robotinstance/state.h"
#include "testing/robot-bundle/deployment_testing.h"
#include "testing/robot-bundle/robot_bundle_testing.h"

namespace talveron::robotlauncher::start_test {
namespace {

namespace fs = std::filesystem;
using httpstream::httptest::Reply;
using httpstream::httptest::TestServer;
using robotinstance::ReadFile;
using robotinstance::TempDir;
using robotinstance::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Seventy characters without a space or control character, so the claim accepts it. The tests
// compare it whole, in connection.yaml and as the access token of instance.yaml.
const std::string kCredential = "pilot_" + std::string(64, 'a');
// Compared only as text: the recorder that stands in for the supervisor opens no connection to it.
constexpr char kWS[] = "ws://127.0.0.1:9/ws/pilot";

// An operator's deployment of the fixture's "fake" arm, its ability
// framework at port 9400 (not managed by the instance); pilot: the lines
// under pilot when given.
std::string Deployment(const std::string& robot_id = "arm-1", const std::string& pilot = "") {
  // Callers pass pilot as finished YAML lines, with the two-space indentation and the closing line
  // break, as in "  id: pilot-other\n".
  return robot_bundle::FakeArmDeployment(robot_id, "http://127.0.0.1:9400", false, pilot);
}

// With its defaults this is the answer Start accepts. A test changes one argument to spoil one
// thing: an unusable credential under status 200, or a good credential under status 201.
Reply Claimed(const std::string& credential = kCredential, int status = 200) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  // Marshalling escapes line breaks and control characters, so the body stays valid JSON and a
  // refusal is about the decoded credential, not about a parse failure.
  r.chunks = {core::Marshal(core::Json{{"enrollment", {{"id", "enr-1"}}},
                                       {"pilot_id", "pilot-arm-1"},
                                       {"credential", credential},
                                       {"websocket_path", "/ws/pilot"}})};
  return r;
}

// The body goes out exactly as given and without a Content-Type, which allows answers that Claimed
// cannot form: text that is not JSON, a list, a credential that is a number.
Reply Body(int status, std::string body) {
  Reply r;
  r.status = status;
  r.chunks = {std::move(body)};
  return r;
}

// A file that cannot be examined gives 0, which equals none of the expected modes, so a missing
// file fails the comparison instead of passing unnoticed.
unsigned Mode(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return 0;
  // The mask drops the file type and keeps the permission, set-id and sticky bits: a regular
  // file's 0100600 becomes 0600.
  return info.st_mode & 07777;
}

// The names in folder that begin with prefix.
std::vector<std::string> Leftovers(const fs::path& folder, std::string_view prefix) {
  // Looks at one level only, which is enough because the temporary instance document is made
  // beside the data directory, not inside it. The order of the names is unspecified, so callers
  // should test only for emptiness.
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path().filename());
  }
  return out;
}

// A start's surroundings: a folder with the deployment d.yaml, a claim
// server, a fake network, a fixed clock and a supervisor that only records
// what it was given.
class StartTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so folder, request count and recorded runs
  // start empty. A failed assertion here keeps the test body from running with a null server_.
  void SetUp() override {
    auto started = TestServer::Start();
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
    WriteFile(dir_.Path() / "d.yaml", Deployment());
  }

  // The data directory is only named here; Start has to create it. Both server flags are set, so a
  // test that wants discovery must clear both.
  StartOptions Options(const std::string& data = "D") const {
    StartOptions o;
    o.deployment_path = dir_.At("d.yaml");
    o.data_directory = dir_.At(data);
    o.bundle_directory = robot_bundle::FixtureRoot();
    o.join_code = "123456";
    // The extra "/" makes the trimming visible: the saved and rendered addresses are expected to
    // equal BaseURL() without it.
    o.server_http_url = server_->BaseURL() + "/";
    o.server_ws_url = kWS;
    return o;
  }

  // The result points at the fixture's browser and captures this, so it must not be used after the
  // test ends. claim_timeout keeps its real default unless a test shortens it.
  StartDependencies Deps() {
    StartDependencies deps;
    deps.browser = &browser_;
    deps.run = [this](const core::Context&, const std::string& data) {
      // Start may run on a thread of its own, as in TwoStartsOfOneDataDirectory, so the list is
      // guarded both here and in Runs.
      std::lock_guard lock(mu_);
      runs_.push_back(data);
      // Returning success at once lets Start finish with success, so the files it prepared can be
      // examined afterwards.
      return core::Ok();
    };
    return deps;
  }

  std::vector<std::string> Runs() {
    std::lock_guard lock(mu_);
    // A copy is returned, so the caller compares it after the lock is released.
    return runs_;
  }

  // Counts every request that reached the server, whatever its path, so an unexpected extra
  // request shows up as well as a second claim.
  size_t Claims() const { return server_->Requests().size(); }

  TempDir dir_;
  std::unique_ptr<TestServer> server_;
  dnssd::FakeBrowser browser_;
  // The half second shows that enrolled_at keeps fractions of a second: it is expected as
  // "08:00:00.5Z", not rounded.
  core::FakeClock clock_{*core::Time::ParseRFC3339("2026-03-01T08:00:00.5Z")};
  std::mutex mu_;
  std::vector<std::string> runs_;
};

TEST_F(StartTest, FirstStartClaimsRendersAndRuns) {
  // Start claims on this same thread and returns only afterwards, so the answer has to be queued
  // before the call.
  server_->Enqueue(Claimed());
  auto started = Start(core::Context::Background(), Options(), Deps(), clock_);
  ASSERT_TRUE(started) << started.error().Message();
  const fs::path d = dir_.Path() / "D";
  // Checks two things at once: the supervisor was started exactly once, and it was given the
  // absolute data directory.
  EXPECT_EQ(Runs(), std::vector<std::string>{d.string()});
  EXPECT_TRUE(browser_.Queries().empty()) << "both server flags were given";

  // The claim: the join code for the deployment's pilot, at the address
  // without its trailing "/".
  auto requests = server_->Requests();
  // Fatal on purpose, because the lines below index requests[0].
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/pilot-enrollments/claim");
  EXPECT_EQ(requests[0].HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"join_code":"123456","pilot_id":"pilot-arm-1"})");

  EXPECT_EQ(Mode(d), 0750u);
  EXPECT_EQ(Mode(d / "connection.yaml"), 0600u);
  // Comparing the whole text fixes the order of the keys and rules out any additional one. The
  // server address appears without the "/" that Options added.
  EXPECT_EQ(ReadFile(d / "connection.yaml"), "server_http_url: " + server_->BaseURL() +
                                                 "\n"
                                                 "server_websocket_url: ws://127.0.0.1:9/ws/pilot\n"
                                                 "pilot_id: pilot-arm-1\n"
                                                 "credential: " +
                                                 kCredential +
                                                 "\n"
                                                 "enrolled_at: 2026-03-01T08:00:00.5Z\n");

  // The deployment the pilot reads: completed, with the defaults.
  EXPECT_EQ(Mode(d / "robot-deployment.yaml"), 0640u);
  // Reading the file back with the loader that Start uses for the operator's document shows that
  // the completed deployment is itself a valid one.
  auto deployment = robotdeploy::LoadRobotDeployment((d / "robot-deployment.yaml").string());
  ASSERT_TRUE(deployment) << deployment.error().Message();
  EXPECT_EQ(deployment->pilot.id, "pilot-arm-1");
  EXPECT_EQ(deployment->robot.display_name, "arm-1");
  EXPECT_EQ(deployment->robot.sdk.backend_profile, "fake-v1");
  EXPECT_EQ(deployment->pilot.worker_timeout_seconds, 30);
  EXPECT_EQ(deployment->pilot.heartbeat_interval_seconds, 2);
  EXPECT_EQ(deployment->pilot.robot_skill_directory, d.string() + "/pilot/skills");
  // The whole object is compared, so state_path must be the only option added for the "fake"
  // backend.
  EXPECT_EQ(deployment->robot.sdk.options, (core::Json{{"state_path", d.string() + "/pilot/robot-state.sqlite"}}));
  const std::string text = ReadFile(d / "robot-deployment.yaml");
  EXPECT_THAT(text, HasSubstr("\nabilities: {}\n"));
  EXPECT_THAT(text, HasSubstr("\nrobot_skills: []\n"));
  // This file is 0640 and readable by the group, so the credential must stay out of it. It belongs
  // only in connection.yaml and instance.yaml, which are both 0600.
  EXPECT_THAT(text, ::testing::Not(HasSubstr(kCredential)));

  // The instance document: the same option, the server and its credential.
  auto config = robotinstance::LoadConfig((d / "instance.yaml").string());
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(Mode(d / "instance.yaml"), 0600u);
  EXPECT_EQ(config->body.bundle, robot_bundle::FixtureRoot());
  // The completed deployment is the source of the instance document, so the state_path filled in
  // by Start must reach both files with the same value.
  EXPECT_EQ(config->body.robot.options, deployment->robot.sdk.options);
  EXPECT_EQ(config->body.talveron_server.http_url, server_->BaseURL());
  EXPECT_EQ(config->body.talveron_server.websocket_url, kWS);
  EXPECT_EQ(config->body.talveron_server.access_token, kCredential);
  EXPECT_EQ(config->body.pilot.id, "pilot-arm-1");
  auto state = robotinstance::ReadState(d.string());
  ASSERT_TRUE(state) << state.error().Message();
  // This is the state that rendering left behind; the recorder does not touch it, as a running
  // supervisor would.
  EXPECT_EQ(state->status, "rendered");
  EXPECT_TRUE(Leftovers(dir_.Path(), ".robot-instance-").empty()) << "the temporary document is gone";
}

// Five starts share one data directory. The first two succeed and the other three are each stopped
// by a different check, so the order of the steps matters: every block relies on the files left by
// the one before.
TEST_F(StartTest, LaterStartsReuseTheConnectionAndRefresh) {
  server_->Enqueue(Claimed());
  ASSERT_TRUE(Start(core::Context::Background(), Options(), Deps(), clock_));
  const fs::path d = dir_.Path() / "D";
  // The exact bytes are kept, to show later that the file was not changed and to put it back after
  // it is broken on purpose.
  const std::string connection = ReadFile(d / "connection.yaml");
  ASSERT_EQ(Claims(), 1u);

  // Other server flags and no join code: neither a claim nor a browse; the
  // saved server goes into the refreshed configuration.
  WriteFile(dir_.Path() / "d.yaml", Deployment("arm-1", "  allow_ability_debug: true\n"));
  StartOptions other = Options();
  // With no join code and only one server flag, a first start would be refused. This one passes
  // because connection.yaml already exists and settles the server.
  other.join_code = "";
  other.server_http_url = "http://127.0.0.1:1";
  other.server_ws_url = "";
  // If a later start stamped enrolled_at again, the hour's difference would make the comparison of
  // connection.yaml below fail.
  clock_.Advance(1h);
  auto again = Start(core::Context::Background(), other, Deps(), clock_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Claims(), 1u);
  EXPECT_TRUE(browser_.Queries().empty());
  EXPECT_EQ(Runs().size(), 2u);
  EXPECT_EQ(ReadFile(d / "connection.yaml"), connection);
  auto deployment = robotdeploy::LoadRobotDeployment((d / "robot-deployment.yaml").string());
  ASSERT_TRUE(deployment) << deployment.error().Message();
  // The option was added to d.yaml after the first start, so finding it here proves that the
  // deployment is read and written anew each time, unlike the connection.
  EXPECT_TRUE(deployment->pilot.allow_ability_debug);
  auto config = robotinstance::LoadConfig((d / "instance.yaml").string());
  ASSERT_TRUE(config) << config.error().Message();
  // The address with port 1 from the flags must not win over the saved one.
  EXPECT_EQ(config->body.talveron_server.http_url, server_->BaseURL());

  // Another pilot id: the saved connection is not this pilot's.
  WriteFile(dir_.Path() / "d.yaml", Deployment("arm-1", "  id: pilot-other\n"));
  // Options() brings a join code and both flags, yet the mismatch is an error and does not lead to
  // a new claim; the claim count at the end of the test confirms it.
  auto foreign = Start(core::Context::Background(), Options(), Deps(), clock_);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "connection.yaml 无效或不属于当前 Pilot");

  // A file that does not decode is no connection either.
  WriteFile(dir_.Path() / "d.yaml", Deployment());
  // The unclosed "[" makes the YAML unreadable. Start must refuse it rather than treat the
  // connection as absent and claim again over it.
  WriteFile(d / "connection.yaml", "pilot_id: [pilot-arm-1\n");
  auto broken = Start(core::Context::Background(), Options(), Deps(), clock_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "connection.yaml 无效或不属于当前 Pilot");
  // Without the valid connection the next start would fail at this same check and not get as far
  // as the refresh.
  WriteFile(d / "connection.yaml", connection);

  // While a supervisor runs the instance, its configuration stays.
  auto state = robotinstance::ReadState(d.string());
  ASSERT_TRUE(state);
  // The refusal depends on the status recorded in the state file: no supervisor process exists in
  // this test.
  state->status = "running";
  robotinstance::WriteStateFile(d, *state);
  auto busy = Start(core::Context::Background(), Options(), Deps(), clock_);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "实例当前状态为 running，拒绝刷新运行中的配置");
  // The totals cover all five starts: one claim by the first, and two runs by the two that
  // succeeded.
  EXPECT_EQ(Claims(), 1u);
  EXPECT_EQ(Runs().size(), 2u);
}

// A claim counts only with status 200 and a usable credential. The error names just the HTTP
// status, which is why unusable contents are reported as "HTTP 200".
TEST_F(StartTest, ClaimAnswersThatGiveNoUsableCredential) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  };
  // The padding alone is 1 MiB, so the keys and the credential push the body over the limit. The
  // credential is a good one, which leaves the size as the sole reason for refusal.
  std::string huge = core::Marshal(core::Json{{"credential", kCredential}, {"pad", std::string(1024 * 1024, 'x')}});
  const std::vector<Case> cases = {
      {"409", Body(409, R"({"error":{"code":"PILOT_ENROLLMENT_INVALID"}})"), "claim Pilot 加入码失败: HTTP 409"},
      {"200 without credential", Body(200, R"({"pilot_id":"pilot-arm-1"})"), "claim Pilot 加入码失败: HTTP 200"},
      {"empty credential", Claimed(""), "claim Pilot 加入码失败: HTTP 200"},
      {"credential not a text", Body(200, R"({"credential":7})"), "claim Pilot 加入码失败: HTTP 200"},
      {"credential with a space", Claimed("pilot_ab cd"), "claim Pilot 加入码失败: HTTP 200"},
      {"credential with a line break", Claimed("pilot_ab\r\nX-Other: 1"), "claim Pilot 加入码失败: HTTP 200"},
      {"credential with a control character", Claimed("pilot_ab\x01"), "claim Pilot 加入码失败: HTTP 200"},
      {"credential with a tab", Claimed("\tpilot_ab"), "claim Pilot 加入码失败: HTTP 200"},
      {"not JSON", Body(200, "credential=pilot_ab"), "claim Pilot 加入码失败: HTTP 200"},
      {"a JSON list", Body(200, R"([{"credential":"pilot_ab"}])"), "claim Pilot 加入码失败: HTTP 200"},
      {"over 1 MiB", Body(200, huge), "claim Pilot 加入码失败: HTTP 200"},
      {"201", Claimed(kCredential, 201), "claim Pilot 加入码失败: HTTP 201"},
  };
  // Each case gets a directory of its own, D0 to D11, so no case can be affected by what an
  // earlier one left.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Enqueue(c.reply);
    const std::string data = "D" + std::to_string(n++);
    auto started = Start(core::Context::Background(), Options(data), Deps(), clock_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), c.want);
    // The directory itself must exist, since is_empty throws for a missing path. That it is empty
    // also shows that the lock leaves no file inside it.
    EXPECT_TRUE(fs::is_empty(dir_.Path() / data)) << "nothing written";
  }
  // One request for each case: a refused answer is not followed by another attempt.
  EXPECT_EQ(Claims(), cases.size());
  EXPECT_TRUE(Runs().empty());
}

TEST_F(StartTest, ClaimsThatCannotBeSentOrTakeTooLong) {
  {
    SCOPED_TRACE("a request that cannot be built: the client's own text");
    StartOptions o = Options("D1");
    // The scheme is refused while the request is being built, before anything is sent, so the
    // client's error comes back without the "claim" prefix that sending failures get.
    o.server_http_url = "ftp://127.0.0.1/";
    auto started = Start(core::Context::Background(), o, Deps(), clock_);
    ASSERT_FALSE(started);
    EXPECT_TRUE(core::Is(started.error(), httpstream::ErrBadRequest)) << started.error().Message();
    EXPECT_THAT(started.error().Message(), ::testing::Not(StartsWith("claim")));
  }
  {
    SCOPED_TRACE("nobody listens");
    // Starting a server and stopping it again yields a local port on which nothing listens. Its
    // address has to be read before the reset destroys it.
    auto closed = TestServer::Start();
    ASSERT_TRUE(closed);
    StartOptions o = Options("D2");
    o.server_http_url = (*closed)->BaseURL();
    closed->reset();
    auto started = Start(core::Context::Background(), o, Deps(), clock_);
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().Message(), StartsWith("claim Pilot 加入码: "));
    // The prefix added to the message must keep the underlying error recognisable, so that callers
    // can still tell a transport failure from a timeout.
    EXPECT_TRUE(core::Is(started.error(), httpstream::ErrTransport));
  }
  {
    SCOPED_TRACE("a server that never answers: the claim's own time limit");
    Reply silent;
    silent.silent = true;
    server_->Enqueue(silent);
    StartDependencies deps = Deps();
    // The context has no deadline, so the ErrTimeout expected below can come only from this limit.
    // The short value also keeps the test quick.
    deps.claim_timeout = 200ms;
    auto started = Start(core::Context::Background(), Options("D3"), deps, clock_);
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().Message(), StartsWith("claim Pilot 加入码: "));
    EXPECT_TRUE(core::Is(started.error(), httpstream::ErrTimeout)) << started.error().Message();
  }
  EXPECT_TRUE(Runs().empty());
}

// While one start waits for its claim, a second start of the same data
// directory is turned away before it browses, claims or renders; the first
// one ends with its stop context.
TEST_F(StartTest, TwoStartsOfOneDataDirectory) {
  // A claim that gets no answer keeps the first start at a known point, with the directory locked
  // and nothing written yet.
  Reply silent;
  silent.silent = true;
  server_->Enqueue(silent);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // launch::async is required: a deferred call would not begin before get(), and no request would
  // arrive to wait for. The context is copied into the lambda, so the thread holds its own.
  auto first = std::async(std::launch::async, [&, ctx = ctx] { return Start(ctx, Options(), Deps(), clock_); });
  // The lock is taken before the claim is sent, so once the request has arrived the first start
  // surely holds it. Without this wait the second start could get the lock first.
  ASSERT_TRUE(server_->WaitRequests(1));

  StartOptions second = Options();
  // With both flags empty the second start would have to browse. The empty query list below
  // therefore proves that the lock is checked before discovery.
  second.server_http_url = "";
  second.server_ws_url = "";
  auto refused = Start(core::Context::Background(), second, Deps(), clock_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), kInstanceManagedElsewhere);
  EXPECT_TRUE(browser_.Queries().empty());
  EXPECT_EQ(Claims(), 1u);

  // The server stays silent, so only the cancellation ends the first start early; get() then waits
  // for its thread and hands over the result.
  cancel();
  auto ended = first.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(), "claim Pilot 加入码: context canceled");
  EXPECT_TRUE(fs::is_empty(dir_.Path() / "D"));
  EXPECT_TRUE(Runs().empty());

  // The lock went with the first start.
  server_->Enqueue(Claimed());
  // Success here needs two things from the failed start: the lock released on its error path, and
  // a directory left empty so that rendering accepts it.
  auto later = Start(core::Context::Background(), Options(), Deps(), clock_);
  EXPECT_TRUE(later) << later.error().Message();
}

TEST_F(StartTest, TheServerFromTheNetwork) {
  // One server, seen over two interfaces, announcing the claim server's port.
  const uint16_t port = static_cast<uint16_t>(server_->Port());
  // The two answers differ only in the interface, 2 and 3. The start with a join code must still
  // settle on one server instead of finding two to choose from.
  for (const auto& [interface, address] :
       std::vector<std::pair<int, std::string>>{{2, "127.0.0.1"}, {3, "127.0.0.1"}}) {
    dnssd::Answer a;
    a.key = dnssd::AnswerKey{interface, false, "lab"};
    a.type = std::string(dnssd::kServerServiceType);
    a.domain = "local";
    a.host = "lab.local";
    a.port = port;
    a.address = address;
    a.txt = dnssd::ServerTxt("lab", port, 9001);
    browser_.Add(a);
  }
  StartOptions o = Options();
  o.server_http_url = "";
  o.server_ws_url = "";

  {
    SCOPED_TRACE("without a join code");
    StartOptions no_code = o;
    no_code.join_code = "";
    auto started = Start(core::Context::Background(), no_code, Deps(), clock_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), "首次启动需要 --join-code、--server-http 和 --server-ws");
    // Discovery runs before the missing join code is noticed, so one query is made although the
    // start then fails without a claim.
    ASSERT_EQ(browser_.Queries().size(), 1u);
    EXPECT_EQ(browser_.Queries()[0].duration, 2s);
    EXPECT_EQ(Claims(), 0u);
  }
  {
    SCOPED_TRACE("only one server flag: at once");
    StartOptions one = o;
    one.server_http_url = server_->BaseURL();
    auto started = Start(core::Context::Background(), one, Deps(), clock_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), "手工指定 Server 时必须同时提供 --server-http 和 --server-ws");
    // Still the one query of the case before: half a pair of flags is refused without browsing.
    EXPECT_EQ(browser_.Queries().size(), 1u);
  }
  {
    SCOPED_TRACE("the join code goes to the discovered server");
    // The two refused starts used this same directory D and left nothing in it, so this one still
    // counts as a first start.
    server_->Enqueue(Claimed());
    auto started = Start(core::Context::Background(), o, Deps(), clock_);
    ASSERT_TRUE(started) << started.error().Message();
    EXPECT_EQ(Claims(), 1u);
    auto config = robotinstance::LoadConfig(dir_.At("D/instance.yaml"));
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_EQ(config->body.talveron_server.http_url, "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(config->body.talveron_server.websocket_url, "ws://127.0.0.1:9001/ws/pilot");
  }
  {
    SCOPED_TRACE("the daemon cannot be reached");
    // The failure stays set in the shared browser, so this case has to come last.
    browser_.FailWith(core::Error::New("连接 mDNS 守护进程 (avahi) 失败: Daemon not running"));
    // D now holds a connection.yaml, and a start there would not browse at all; a new directory is
    // needed to reach the failing discovery.
    o.data_directory = dir_.At("E");
    auto started = Start(core::Context::Background(), o, Deps(), clock_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), "发现 Talveron Server: 连接 mDNS 守护进程 (avahi) 失败: Daemon not running");
  }
}

TEST_F(StartTest, PreparationFailuresRunNothing) {
  {
    SCOPED_TRACE("no deployment path");
    StartOptions o = Options();
    o.deployment_path = "";
    auto started = Start(core::Context::Background(), o, Deps(), clock_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), "start 需要 --config");
  }
  {
    SCOPED_TRACE("a deployment that breaks the format");
    // One unknown key at the top level is enough for the strict reader to refuse the document.
    WriteFile(dir_.Path() / "bad.yaml", Deployment() + "extra: 1\n");
    StartOptions o = Options();
    o.deployment_path = dir_.At("bad.yaml");
    auto started = Start(core::Context::Background(), o, Deps(), clock_);
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().Message(), StartsWith("解析 RobotDeployment: "));
    // The deployment is read before the data directory is created, so a bad document leaves no
    // folder behind. The case above, without a path, must not have made one either.
    EXPECT_FALSE(fs::exists(dir_.Path() / "D"));
  }
  {
    SCOPED_TRACE("connection.yaml without instance.yaml: rendering refuses the folder");
    // The saved connection matches the deployment's pilot, so it passes its own check and the
    // start gets as far as rendering without a claim.
    ConnectionConfig saved{server_->BaseURL(), kWS, "pilot-arm-1", kCredential, {}};
    ASSERT_TRUE(SaveConnection(dir_.At("C/connection.yaml"), saved));
    // Without instance.yaml this counts as a first start, and rendering accepts only an empty
    // folder. The same rule is why Start saves connection.yaml after rendering: written earlier,
    // it would block its own start.
    auto started = Start(core::Context::Background(), Options("C"), Deps(), clock_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), "实例目录必须为空，拒绝覆盖: " + dir_.At("C"));
  }
  EXPECT_EQ(Claims(), 0u);
  EXPECT_TRUE(browser_.Queries().empty());
  EXPECT_TRUE(Runs().empty());
  // Covers the refused rendering too: the temporary document with the credential must be removed
  // even when Render fails.
  EXPECT_TRUE(Leftovers(dir_.Path(), ".robot-instance-").empty());
}

TEST(DefaultDataDirectoryTest, StateFolderAndRobotName) {
  // The environment belongs to the whole process, so the values are remembered here and put back
  // after the cases.
  const auto saved_home = core::env::Lookup("HOME");
  const auto saved_state = core::env::Lookup("XDG_STATE_HOME");
  struct Case {
    const char* name;
    std::optional<std::string> state_home;
    std::string robot_id;
    std::string want;  // empty: the error
  };
  ASSERT_TRUE(core::env::Set("HOME", "/home/op"));
  // Replacement goes from left to right, ".." first: "../x/y" becomes "_/x/y" and then "__x_y",
  // while "...." holds two pairs and becomes "__". Only the ends of an id are trimmed, so "arm 2"
  // keeps its inner space.
  const std::vector<Case> cases = {
      {"no XDG_STATE_HOME", std::nullopt, "arm-1", "/home/op/.local/state/talveron/robots/arm-1"},
      {"a blank XDG_STATE_HOME", "  ", "arm-1", "/home/op/.local/state/talveron/robots/arm-1"},
      {"XDG_STATE_HOME trimmed", " /var/state ", "arm-1", "/var/state/talveron/robots/arm-1"},
      {"dots and slashes", std::nullopt, "../x/y", "/home/op/.local/state/talveron/robots/__x_y"},
      {"back slashes", std::nullopt, "a\\b", "/home/op/.local/state/talveron/robots/a_b"},
      {"trimmed id", std::nullopt, "  arm 2 ", "/home/op/.local/state/talveron/robots/arm 2"},
      {"four dots", std::nullopt, "....", "/home/op/.local/state/talveron/robots/__"},
      {"spaces", std::nullopt, "   ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unset and blank are different inputs that must give the same folder, so nullopt removes the
    // variable instead of setting it to an empty text.
    if (c.state_home) {
      ASSERT_TRUE(core::env::Set("XDG_STATE_HOME", *c.state_home));
    } else {
      ASSERT_TRUE(core::env::Unset("XDG_STATE_HOME"));
    }
    auto got = DefaultDataDirectory(c.robot_id);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "Robot ID 不能为空");
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  if (saved_home) (void)core::env::Set("HOME", *saved_home);  // best effort for the tests after this one
  if (saved_state) {
    (void)core::env::Set("XDG_STATE_HOME", *saved_state);
  } else {
    (void)core::env::Unset("XDG_STATE_HOME");
  }
}

TEST(ResolveBundleRootTest, GivenOrAboveTheProgramsFolder) {
  std::error_code ec;
  // On Linux this link names the running executable, here the test program itself, so the expected
  // root can be worked out independently of ResolveBundleRoot.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  auto derived = ResolveBundleRoot("");
  ASSERT_TRUE(derived) << derived.error().Message();
  // Two steps up: the first drops the program's name, the second its folder, so /opt/b/bin/prog
  // gives /opt/b.
  EXPECT_EQ(*derived, exe.parent_path().parent_path().string());

  // A relative path is taken from the current folder and its "." is removed. The folder does not
  // exist in the test's setup, so the path is resolved as text only.
  auto given = ResolveBundleRoot("bundles/./arm");
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_EQ(*given, fs::current_path().string() + "/bundles/arm");
}

TEST(InstanceConfigFromDeploymentTest, MapsEveryField) {
  // Nearly every field has a value of its own, so two fields swapped in the mapping would show in
  // the comparison.
  auto deployment = robotdeploy::DecodeRobotDeployment(R"(api_version: 1
robot:
  id: arm-1
  display_name: Arm One
  model: arm
  backend: mujoco
  sdk:
    package: arm_sdk
    endpoint: http://127.0.0.1:7000
    backend_profile: mj-v2
    firmware_profile: fw-3
    scene_instance_id: scene-9
    providers: {camera: cam}
    options: {rate: 50}
  tools:
    - {tool_ref: grip, side: left, kind: gripper, frame: tcp, joint: j7, travel_m: 0.08, normal_force_n: 20, maximum_force_n: 40}
  kinematics:
    urdf_path: /robots/arm.urdf
    package_directories: [/robots/pkgs]
ability_framework:
  endpoint: http://127.0.0.1:9400
  managed_by_instance: true
pilot:
  id: pilot-x
)");
  ASSERT_TRUE(deployment) << deployment.error().Message();
  // The addresses are only copied into the document; nothing in this test connects to them.
  const ConnectionConfig connection{
      "http://192.0.2.10:8080", "ws://192.0.2.10:8081/ws/pilot", "pilot-x", kCredential, {}};
  const robotinstance::Config config = InstanceConfigFromDeployment("/opt/bundles/arm", *deployment, connection);
  // The whole document is compared, so an additional key fails as surely as a missing one. The
  // SDK's package and providers are set above but have no counterpart here: they do not enter the
  // instance document.
  const core::Json want = core::Json::parse(R"({
    "apiVersion": "talveron.io/v1alpha1", "kind": "RobotInstance", "metadata": {"name": "arm-1"},
    "spec": {
      "bundle": "/opt/bundles/arm",
      "robot": {"id": "arm-1", "displayName": "Arm One", "model": "arm", "backend": "mujoco",
                "backendProfile": "mj-v2", "sdkEndpoint": "http://127.0.0.1:7000", "firmwareProfile": "fw-3",
                "urdfPath": "/robots/arm.urdf", "packageDirectories": ["/robots/pkgs"], "options": {"rate": 50},
                "sceneInstanceId": "scene-9",
                "tools": [{"toolRef": "grip", "side": "left", "kind": "gripper", "frame": "tcp", "joint": "j7",
                           "travelM": 0.08, "normalForceN": 20.0, "maximumForceN": 40.0}]},
      "abilityFramework": {"endpoint": "http://127.0.0.1:9400", "managed": true, "listenAddress": "127.0.0.1"},
      "talveronServer": {"websocketURL": "ws://192.0.2.10:8081/ws/pilot", "httpURL": "http://192.0.2.10:8080",
                         "accessToken": ")" +
                                            kCredential + R"("},
      "pilot": {"id": "pilot-x"}}})");
  EXPECT_EQ(robotinstance::ToJson(config), want) << robotinstance::ToJson(config).dump(2);
  // config is const, so Validate is given a copy it may change. The check shows that a mapped
  // deployment is accepted as an instance document, not merely that its fields match.
  robotinstance::Config validated = config;
  EXPECT_TRUE(robotinstance::Validate(validated));
}

TEST(ConnectionTest, ReadsLenientlyAndWritesEveryKey) {
  // The unknown key "note" is ignored here, whereas an unknown key in a deployment is an error.
  auto read = DecodeConnection(
      "server_http_url: http://h:1\nserver_websocket_url: ws://h:2/ws/pilot\npilot_id: p\ncredential: c\n"
      "enrolled_at: 2026-03-01T08:00:00Z\nnote: kept by nobody\n");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->server_http_url, "http://h:1");
  EXPECT_EQ(read->pilot_id, "p");
  EXPECT_EQ(read->enrolled_at.FormatRFC3339(), "2026-03-01T08:00:00Z");
  // Lenient about keys, not about form: an unclosed list, a time that is none, a mapping where a
  // text belongs, and a document that is no mapping are all refused.
  for (const char* bad : {"pilot_id: [p\n", "enrolled_at: yesterday\n", "pilot_id: {a: 1}\n", "just text\n"}) {
    EXPECT_FALSE(DecodeConnection(bad)) << bad;
  }
  // Empty values are written too, as "" and as the zero time in year 1, so the file has all five
  // keys whatever the connection holds.
  auto empty = EncodeConnection(ConnectionConfig{});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(*empty,
            "server_http_url: \"\"\nserver_websocket_url: \"\"\npilot_id: \"\"\ncredential: \"\"\n"
            "enrolled_at: 0001-01-01T00:00:00Z\n");
}

}  // namespace
}  // namespace talveron::robotlauncher::start_test
