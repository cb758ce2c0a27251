// The smoke test of a runtime installation against the fake simulation
// runtime (testing/fake-sim-runtime) and small shell runners. The 60-second
// window runs on a fake clock: each pause moves it on at once, once the
// runner has come up (or ended), so no case waits for time to pass.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/talveron/runtime_smoke.h"
#include "internal/ports/process/process.h"
#include "internal/simulation/installation.h"
#include "internal/simulation/runtime_pack.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/env.h"
#include "testing/serverproc/ports_testing.h"
#include "testing/serverproc/sandbox_testing.h"

#if !defined(TALVERON_FAKE_SIM_RUNTIME) || !defined(TALVERON_TEST_PYTHON3)
#error "TALVERON_FAKE_SIM_RUNTIME and TALVERON_TEST_PYTHON3 must name the fake runtime and python3"
#endif

namespace talveron::cli::runtime_smoke_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Makes the parent folders first, so a caller can name env/bin/… or pack/smoke/… before either
// exists. Binary mode with trunc keeps the given bytes exact and drops the text of an earlier
// call.
void Write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class SmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto box = serverproc::Sandbox::Create();
    ASSERT_TRUE(box) << box.error().Message();
    box_ = std::move(*box);
    dir_ = box_->work();
    tmp_ = dir_ / "tmp";
    fs::create_directories(tmp_);
    // Kept as an optional, so that TearDown can tell an unset variable from an empty one. The
    // smoke log is expected below TMPDIR; with a folder of its own, ExpectTornDown cannot trip
    // over logs of other runs.
    old_tmpdir_ = core::env::Lookup("TMPDIR");
    ASSERT_TRUE(core::env::Set("TMPDIR", tmp_.string()));
    // The reservation is a member, so the port stays claimed for the length of the test;
    // BusyPortStartsNothing releases it early to bind the port itself.
    auto port = serverproc::FreePort();
    ASSERT_TRUE(port) << port.error().Message();
    port_ = std::move(*port);

    installation_.schema_version = 2;
    installation_.installation_id = "dev-robosuite-1.5";
    installation_.profile.runtime_profile_id = "robosuite-1.5";
    installation_.runner = "robosuite-1.5";
    // Must stay the folder that Runner() builds its path from, or the script written by
    // WriteRunner would not be the one started.
    installation_.environment_path = (dir_ / "env").string();
    installation_.endpoint = Endpoint();
  }
  void TearDown() override {
    if (old_tmpdir_) {
      (void)core::env::Set("TMPDIR", *old_tmpdir_);  // restoring the test process's own setting
    } else {
      (void)core::env::Unset("TMPDIR");
    }
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_.port()); }
  fs::path Runner() const { return dir_ / "env" / "bin" / "talveron-sim-runtime"; }

  // The body is plain sh. Without the execute permission set here the script could not be started
  // as a program.
  void WriteRunner(const std::string& body) {
    Write(Runner(), "#!/bin/sh\n" + body);
    fs::permissions(Runner(), fs::perms::owner_all);
  }
  // The fake runtime, scripted, as the runner.
  void FakeRunner(const json& script = json::object(), const std::string& extra = "--child") {
    Write(dir_ / "script.json", script.dump());
    // With exec the fake runtime takes over the shell's process, so the started pid is the runtime
    // itself and not a shell waiting for it. The paths stand in single quotes and may therefore
    // contain spaces. A test that passes its own extra also drops the default --child.
    WriteRunner("exec '" TALVERON_TEST_PYTHON3 "' '" TALVERON_FAKE_SIM_RUNTIME "' --pid-file '" + Pids().string() +
                "' --request-log '" + (dir_ / "requests.jsonl").string() + "' --env-dump '" +
                (dir_ / "env.json").string() + "' --script '" + (dir_ / "script.json").string() + "' " + extra + "\n");
  }

  fs::path Pids() const { return dir_ / "pids.json"; }
  // Made by a shell runner that writes no pid file, as its last act before it ends. It frees the
  // first pause, which would otherwise wait its full 20 seconds for a pid.
  fs::path Done() const { return dir_ / "done"; }

  // Each pause first waits until the runner listens (or has ended), then
  // moves the clock on by the pause. Once a pause of the run has seen the
  // runner listen (its pid file stays), the later ones need not look again.
  SmokeTiming Timing() {
    SmokeTiming t;
    t.clock = &clock_;
    // The flag lives in the mutable lambda, so a new Timing() starts by looking for the runner
    // again.
    t.pause = [this, up = false](const core::Context& ctx, core::Duration d) mutable {
      if (!up) {
        // This wait is in real time, up to 20 seconds, while the smoke window stands still on the
        // fake clock. A slow start of the runner thus uses up nothing of the 60 seconds.
        up = serverproc::WaitForText(Pids(), "pid", std::chrono::seconds(20), [this] { return fs::exists(Done()); });
        EXPECT_TRUE(up || fs::exists(Done()));
      }
      // Checked after the wait for the runner and before the clock moves, so an ended context
      // neither counts as a pause nor uses up the window.
      if (ctx.Done()) return false;
      ++pauses_;
      // The fixture moves the clock nowhere else, so the number of pauses fixes the time that
      // passed: 300 pauses of 200 ms make the 60-second window.
      clock_.Advance(d);
      return true;
    };
    return t;
  }

  // Uses installation_ as it stands at the call, so a test changes the endpoint there before
  // calling. The default context has no deadline.
  core::Status Smoke(std::string scene_key = "Lift", std::string body = R"({"seed":7})",
                     const core::Context& ctx = core::Context::Background()) {
    return RunRuntimeSmoke(ctx, scene_key, body, installation_, Timing());
  }

  // Reads one JSON object per line, in the order the runner logged them. If no runner came up
  // there is no file, the stream fails to open and the result is empty; BusyPortStartsNothing
  // relies on that.
  std::vector<json> Requests() const {
    std::vector<json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) {
      const std::string call = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
      // Drops a call only when it is a health probe that follows another one, since their number
      // depends on how fast the runner starts. Repeated instance queries stay and can be counted:
      // healthz, healthz, POST, GET x, GET x becomes four entries.
      if (out.empty() || out.back() != call || call != "GET /healthz") out.push_back(call);
    }
    return out;
  }

  // No process of the runner's group and no smoke log is left.
  void ExpectTornDown() const {
    // Without a pid file there is no pid to check, as with a busy port or a plain shell runner;
    // the check for leftover logs still applies.
    if (fs::exists(Pids())) {
      const json pids = json::parse(serverproc::ReadFile(Pids()));
      EXPECT_FALSE(ports::process::Alive(pids["pid"].get<int>()));
      // A child pid above zero means that the runner had a child. Checking it too shows that the
      // whole group was ended, not just the process that was started.
      if (pids["child"].get<int>() > 0) {
        EXPECT_FALSE(ports::process::Alive(pids["child"].get<int>()));
      }
    }
    for (const auto& e : fs::directory_iterator(tmp_)) {
      EXPECT_FALSE(e.path().filename().string().starts_with("talveron-runtime-smoke-")) << e.path();
    }
  }

  std::unique_ptr<serverproc::Sandbox> box_;
  fs::path dir_, tmp_;
  std::optional<std::string> old_tmpdir_;
  serverproc::PortReservation port_;
  simulation::RuntimeInstallation installation_;
  core::FakeClock clock_;
  std::atomic<int> pauses_ = 0;
};

// The full path with a slow instance. The script answers the first two instance queries with 503,
// which must be polled again and not taken as a failure, and answers the stop with 204, which must
// count as success.
TEST_F(SmokeTest, PassesThroughHealthStartQueryAndStop) {
  FakeRunner({{"routes",
               {{"GET /api/v1/scene-instances/{id}", {{"status", 503}, {"times", 2}}},
                {"POST /api/v1/scene-instances/{id}/stop", {{"status", 204}}}}}});
  // The slash must be escaped, or the key would split into two path segments, while the colon may
  // stay: a/b:c becomes a%2Fb:c.
  auto smoke = Smoke("a/b:c");
  ASSERT_TRUE(smoke) << smoke.error().Message();

  const auto requests = Requests();
  ASSERT_FALSE(requests.empty());
  // This loop checks the start request if it is there; that it was sent at all is shown by
  // calls[1] below.
  for (const auto& r : requests) {
    if (r["method"] == "POST" && r["path"] == "/api/v1/scenes/a%2Fb:c/instances") {
      // The scene key is one path segment; the body goes as given.
      EXPECT_EQ(r["body"], R"({"seed":7})");
      EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
    }
  }
  const json state = json::parse(serverproc::ReadFile(dir_ / "env.json"));
  EXPECT_EQ(state["TALVERON_SIM_PROFILE"], "robosuite-1.5");
  EXPECT_EQ(state["PLUGIN_MUJOCO_PORT"], std::to_string(port_.port()));
  const std::vector<std::string> calls = Calls();
  // One folded health entry, one start, three instance queries (two 503 and one that finds it
  // running) and one stop make six.
  ASSERT_EQ(calls.size(), 6u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0], "GET /healthz");
  EXPECT_EQ(calls[1], "POST /api/v1/scenes/a%2Fb:c/instances");
  EXPECT_THAT(calls[2], StartsWith("GET /api/v1/scene-instances/inst-"));
  EXPECT_EQ(calls[3], calls[2]);  // 503 twice, then the instance runs
  EXPECT_EQ(calls[4], calls[2]);
  // substr(4) cuts off "GET ", so the stop must name the same instance that was queried.
  EXPECT_EQ(calls[5], "POST " + calls[2].substr(4) + "/stop");
  ExpectTornDown();
}

// A refused or odd answer of the runtime fails the test. Each case starts
// its own runner, so the cases run as tests of their own.
struct RefusalCase {
  // Also the last part of the test's name, so it must be unique among the cases and hold only
  // letters, digits and underscores, as GoogleTest demands.
  const char* name;
  json script;
  std::string want;  // the whole message, or its start when prefix
  bool prefix;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the short name in its
// output instead of the whole case.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class SmokeRefusalTest : public SmokeTest, public ::testing::WithParamInterface<RefusalCase> {};

// The tear-down check at the end matters as much as the message: a refusal at the start, while
// loading or at the stop must still end the process and delete its log.
TEST_P(SmokeRefusalTest, RefusedAnswersFailTheTest) {
  const RefusalCase& c = GetParam();
  FakeRunner(c.script);
  auto smoke = Smoke();
  ASSERT_FALSE(smoke);
  if (c.prefix) {
    EXPECT_THAT(smoke.error().Message(), StartsWith(c.want));
  } else {
    EXPECT_EQ(smoke.error().Message(), c.want);
  }
  ExpectTornDown();
}

// The cases mark where each check begins. 202 is refused as a start, while 200 and 201 get past
// the status check and fail on the missing id, whether the answer is no JSON or holds an empty
// one. LongRefusal sends 10000 bytes and expects 4096 back, the kSmokeQuotedAnswer limit.
// LoadingFailed compares a prefix because the rest of the instance id is not fixed here.
INSTANTIATE_TEST_SUITE_P(
    Answers, SmokeRefusalTest,
    ::testing::Values(
        RefusalCase{"Start202",
                    {{"routes", {{"POST /api/v1/scenes/{key}/instances", {{"status", 202}, {"body_text", "busy"}}}}}},
                    "Runtime smoke 启动场景失败 HTTP 202: busy",
                    false},
        RefusalCase{
            "LongRefusal",
            {{"routes",
              {{"POST /api/v1/scenes/{key}/instances", {{"status", 500}, {"body_text", std::string(10000, 'y')}}}}}},
            "Runtime smoke 启动场景失败 HTTP 500: " + std::string(4096, 'y'),
            false},
        RefusalCase{"EmptyInstanceId",
                    {{"routes",
                      {{"POST /api/v1/scenes/{key}/instances",
                        {{"status", 201}, {"body", {{"instance_id", ""}, {"state", "running"}}}}}}}},
                    "Runtime smoke 启动响应缺少 instance_id",
                    false},
        RefusalCase{"StartNotJson",
                    {{"routes", {{"POST /api/v1/scenes/{key}/instances", {{"status", 200}, {"body_text", "ok"}}}}}},
                    "Runtime smoke 启动响应缺少 instance_id",
                    false},
        RefusalCase{"LoadingFailed",
                    {{"start_state", "failed"}},
                    "Runtime smoke 场景加载失败: {\"instance_id\": \"inst-",
                    true},
        RefusalCase{"Stop409",
                    {{"routes", {{"POST /api/v1/scene-instances/{id}/stop", {{"status", 409}}}}}},
                    "Runtime smoke 停止场景失败 HTTP 409",
                    false}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// The instance stays in "starting", which is neither running nor failed, so nothing but the end of
// the window can end the polling.
TEST_F(SmokeTest, InstanceThatNeverRunsFailsWhenTheWindowEnds) {
  FakeRunner({{"start_state", "starting"}});
  auto smoke = Smoke();
  ASSERT_FALSE(smoke);
  EXPECT_EQ(smoke.error().Message(), "Runtime smoke 场景未进入 running");
  // 60 s at 200 ms allow 300 pauses, and one query before the first pause makes 301 the upper
  // bound. The lower bound of 295 leaves room for a few pauses spent on the health check, which
  // shares the same window.
  int queries = 0;
  for (const auto& call : Calls()) queries += call.starts_with("GET /api/v1/scene-instances/") ? 1 : 0;
  // One query per 200 ms pause within the 60 s window, then no stop.
  EXPECT_GE(queries, 295);
  EXPECT_LE(queries, 301);
  EXPECT_FALSE(Calls().back().ends_with("/stop"));
  ExpectTornDown();
}

TEST_F(SmokeTest, RunnerThatExitsAtOnceTimesOutWithTheEndOfItsOutput) {
  // Writes 5000 x and a newline to stdout, then 17 bytes to stderr, and makes the done file last,
  // so the output is complete before the first pause moves the clock. The doubled backslash
  // reaches tr as \0.
  WriteRunner("head -c 5000 /dev/zero | tr '\\0' x\necho\necho 'fatal: no mujoco' >&2\n: > '" + Done().string() +
              "'\nexit 3\n");
  auto smoke = Smoke();
  ASSERT_FALSE(smoke);
  // The last 4096 bytes of the log, trimmed.
  EXPECT_EQ(smoke.error().Message(), "Runtime healthz 超时: " + std::string(4078, 'x') + "\nfatal: no mujoco");
  // The early exit does not shorten the wait: the whole window of 300 pauses of 200 ms is used
  // before the timeout is reported.
  EXPECT_EQ(pauses_, 300);
  ExpectTornDown();
}

TEST_F(SmokeTest, BusyPortStartsNothing) {
  // The reservation must go first, since the test is about to bind this very port. Its own
  // listener then holds the port until the smoke test has returned.
  port_.Release();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_.port()));
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // A working runner is put in place, so that the missing pid file below shows it was not started,
  // rather than that it could not start.
  FakeRunner();
  auto smoke = Smoke();
  ::close(listener);
  ASSERT_FALSE(smoke);
  EXPECT_EQ(smoke.error().Message(), "Runtime smoke 端口已被占用: 127.0.0.1:" + std::to_string(port_.port()));
  EXPECT_FALSE(fs::exists(Pids()));
  EXPECT_THAT(Requests(), IsEmpty());
  ExpectTornDown();
}

TEST_F(SmokeTest, EndpointMustBeLoopbackHTTPWithAPort) {
  FakeRunner();
  // The first three endpoints lack the http scheme or the port. The last two are well-formed and
  // fail on the host alone, one as an address and one as a name.
  const struct {
    const char* endpoint;
    const char* want;
  } cases[] = {
      {"https://127.0.0.1:8091", "本机 Runtime endpoint 必须是带端口的 http URL"},
      {"http://127.0.0.1", "本机 Runtime endpoint 必须是带端口的 http URL"},
      {"127.0.0.1:8091", "本机 Runtime endpoint 必须是带端口的 http URL"},
      {"http://10.1.2.3:8091", "本机 Runtime Pack endpoint 只能绑定 loopback"},
      {"http://example.com:8091", "本机 Runtime Pack endpoint 只能绑定 loopback"},
  };
  for (const auto& c : cases) {
    installation_.endpoint = c.endpoint;
    auto smoke = Smoke();
    ASSERT_FALSE(smoke) << c.endpoint;
    EXPECT_EQ(smoke.error().Message(), c.want) << c.endpoint;
  }
  // A pid file stays once written, so one look after the loop covers the five endpoints.
  EXPECT_FALSE(fs::exists(Pids()));
}

TEST_F(SmokeTest, ContextEndWhileWaitingForHealthEndsTheTest) {
  // Health is held back for an hour, so the run cannot pass before the ended context is noticed.
  // This extra replaces --child, so the runner is not asked for a child here.
  FakeRunner(json::object(), "--health-after-ms 3600000");
  // The deadline is the present moment and has passed when the run begins. It is set from the
  // system's time, not from the fake clock that the pauses move.
  auto [ctx, cancel] = core::Context::WithDeadline(core::Context::Background(), core::Time::Now());
  auto smoke = Smoke("Lift", "{}", ctx);
  // Called after the run, so the error is that of the deadline and not that of a cancellation.
  cancel();
  ASSERT_FALSE(smoke);
  EXPECT_EQ(smoke.error().Message(), "context deadline exceeded");
  ExpectTornDown();
}

TEST_F(SmokeTest, InstalledPackSendsItsSmokeRequest) {
  FakeRunner();
  const fs::path pack = dir_ / "pack";
  // The newline at the end is part of the check: the file must go out byte for byte, not parsed
  // and written anew.
  Write(pack / "smoke" / "request.json", "{\"layout\": \"default\"}\n");
  simulation::RuntimePackManifest manifest;
  manifest.smoke_scene_key = "Stack";
  manifest.smoke_request.path = "smoke/request.json";
  auto smoke = RunInstalledRuntimeSmoke(core::Context::Background(), pack.string(), installation_, manifest, Timing());
  ASSERT_TRUE(smoke) << smoke.error().Message();
  // Starts as false, so a run that sends no start request for Stack fails as well as one with
  // another body.
  bool sent = false;
  for (const auto& r : Requests()) {
    if (r["path"] == "/api/v1/scenes/Stack/instances") sent = r["body"] == "{\"layout\": \"default\"}\n";
  }
  EXPECT_TRUE(sent);

  // The same pack with a request file that does not exist; the error must name the path, so that a
  // user can see which file is missing.
  manifest.smoke_request.path = "smoke/missing.json";
  auto missing =
      RunInstalledRuntimeSmoke(core::Context::Background(), pack.string(), installation_, manifest, Timing());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("smoke/missing.json"));
  ExpectTornDown();
}

TEST(SmokeEnvironmentTest, SecretsStayBehindAndLaterEntriesWin) {
  simulation::RuntimeInstallation r;
  // An IPv6 endpoint needs brackets in the URL, but the host variable must come out without them,
  // as ::1.
  r.endpoint = "http://[::1]:8093";
  r.profile.runtime_profile_id = "libero-robosuite-1.4";
  r.content_refs = {{"franka_model", "/models/franka"}, {"libero_source", "/src/libero"}};
  // Three entries are secrets that must vanish, four are old values that the installation must
  // override, and HOME must pass through untouched.
  const std::map<std::string, std::string> base = {
      {"HOME", "/home/u"},
      {"MUJOCO_GL", "egl"},
      {"PLUGIN_MUJOCO_PORT", "1"},
      {"PYTHONUNBUFFERED", "0"},
      {"TALVERON_ADMIN_PASSWORD", "admin"},
      {"TALVERON_LLM_API_KEY_OPENAI", "sk"},
      {"TALVERON_RUNTIME_REGISTRY_TOKEN", "token"},
      {"TALVERON_SIM_PROFILE", "old"},
  };
  auto env = SmokeEnvironment(base, r);
  ASSERT_TRUE(env) << env.error().Message();
  // ElementsAre compares the whole list in order, so it also shows that the result is sorted, that
  // no name occurs twice and that none of the secrets is left.
  EXPECT_THAT(*env, ElementsAre("FRANKA_MODEL_ROOT=/models/franka", "HOME=/home/u", "MUJOCO_GL=glfw",
                                "PLUGIN_MUJOCO_HOST=::1", "PLUGIN_MUJOCO_PORT=8093", "PYTHONUNBUFFERED=1",
                                "TALVERON_LIBERO_ROOT=/src/libero", "TALVERON_SIM_PROFILE=libero-robosuite-1.4"));

  // A content key without a known variable is an error, not an entry silently left out.
  r.content_refs = {{"unknown_key", "/x"}};
  EXPECT_FALSE(SmokeEnvironment(base, r));
}

}  // namespace
}  // namespace talveron::cli::runtime_smoke_test
