// The server link against the scripted /ws/pilot and transfer server of
// testing/pilotsim: what it registers and heartbeats, how it answers each
// command, and how it reconnects.
#include "internal/pilot/link/remote_client.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pilot/artifacts/store.h"
#include "internal/pilot/records/status.h"
#include "internal/pilot/runtime/agent_gateway.h"
#include "internal/pilot/skills/installed.h"
#include "internal/pilot/skills/skills_testing.h"
#include "internal/pilot/store/memory_stores.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"
#include "testing/pilotsim/pilot_server.h"

namespace talveron::pilot::link {
namespace {

using core::Json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The scripted server is started with this token and Config hands it to the client, so one value
// serves the upgrade check, the transfer check and the search of the log text.
constexpr const char* kToken = "pilot_0123456789abcdef";

// Stands in for the skill runtime and records what the link passes on. Start and Stop run on the
// link's command thread while the test body reads starts and stops, so both sides must take mu.
class FakeRuntime final : public SkillRuntimePort {
 public:
  core::Result<records::SkillExecution> Start(const core::Context&,
                                              const runtime::SkillStartRequest& request) override {
    std::lock_guard lock(mu);
    starts.push_back(request);
    records::SkillExecution record;
    record.id = request.execution_id;
    record.status = records::kSkillRunning;
    // The link builds its "execution.accepted" event from this record: the request's own execution
    // id and "running" are what the start test expects in the payload.
    return record;
  }
  core::Result<records::SkillExecution> Stop(const core::Context&, std::string_view id, std::string_view source,
                                             std::string_view reason, std::string_view mode) override {
    std::lock_guard lock(mu);
    // Joins the four arguments into one string, so a single comparison checks their values and
    // order, as in "e1|runtime|operator|safe".
    stops.push_back(std::string(id) + "|" + std::string(source) + "|" + std::string(reason) + "|" + std::string(mode));
    records::SkillExecution record;
    record.id = std::string(id);
    record.status = records::kSkillStopped;
    return record;
  }
  core::Result<Json> ValidateInput(const core::Context&, const std::string& name, const std::string&,
                                   const Json& input) override {
    // Echoes input and name, so an acknowledgement's result shows which arguments reached the
    // runtime. The version is not echoed.
    return Json{{"valid", true}, {"input", input}, {"name", name}};
  }
  // Set without mu: the client calls this in its constructor, before StartClient creates the
  // thread that runs it.
  void SetArtifactService(artifacts::ArtifactService* service) override { artifact_service = service; }

  std::mutex mu;
  std::vector<runtime::SkillStartRequest> starts;
  std::vector<std::string> stops;
  artifacts::ArtifactService* artifact_service = nullptr;
};

// Collects the client's log output in memory. The link may log from its own threads while a test
// calls Text, hence the mutex.
class Lines final : public log::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    text += std::string(line);
  }
  std::string Text() {
    std::lock_guard lock(mu);
    // Returns a copy made under the lock, so the caller can search it while more lines arrive.
    return text;
  }
  std::mutex mu;
  std::string text;
};

// Uses EXPECT rather than ASSERT because a fatal assertion can't return from a non-void function.
// Text that doesn't parse marks the test failed and yields a null Json.
Json Parsed(const pilotsim::Uplink& u) {
  auto parsed = core::Parse(u.text);
  EXPECT_TRUE(parsed) << u.text;
  return parsed ? *parsed : Json();
}

// Runs a real client against a scripted server, with in-memory stores and a fake runtime. SetUp
// builds only the surroundings; a test starts the client itself, through Registered or
// StartClient, so that it can change the configuration first.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = pilotsim::PilotServer::Start(kToken);
    // A fatal failure here makes gtest skip the test body, which would otherwise use a null
    // server_. TearDown still runs, and StopClient returns at once because no thread was started.
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    skills_.base_directory = (folder_.path() / "skills").string();
    skills_.catalog = std::make_shared<skills::SkillCatalog>();
    skills_.installer = installer_;
    artifacts_ = std::make_unique<artifacts::ArtifactStore>((folder_.path() / "artifacts").string(), "");
  }
  // Also runs when an ASSERT left the body early. Without the join, destroying a joinable
  // std::thread would terminate the whole test program.
  void TearDown() override { StopClient(); }

  RemoteClientConfig Config() {
    RemoteClientConfig config;
    config.server_websocket_url = server_->ws_url();
    config.server_http_base_url = server_->http_url();
    config.access_token = kToken;
    config.pilot = Json{{"pilot_instance_id", "pilot-1"},
                        {"robot_id", "robot-1"},
                        {"robot_model", "arm"},
                        {"backend", "sim"},
                        {"pilot_version", "0.5.0-dev"}};
    // Shorter than the 2 s default, so tests that wait for heartbeats stay quick. reconnect_delay
    // is left at zero, which selects the 1 s default.
    config.heartbeat_interval = 200ms;
    // The values "offline" and 3 reappear in the register frame; the empty ability list makes the
    // link leave "abilities" out.
    config.ability_status = [] { return AbilityStatusSnapshot{"offline", 3, Json::array()}; };
    return config;
  }

  void StartClient(RemoteClientConfig config) {
    client_ = std::make_unique<RemoteClient>(RemoteClientDeps{.runtime = runtime_,
                                                              .executions = executions_,
                                                              .skills = &skills_,
                                                              .artifacts = artifacts_.get(),
                                                              .agent = &gateway_,
                                                              .logger = log::Logger::New(log::Level::kInfo, lines_),
                                                              .clock = core::SystemClock()},
                                             std::move(config));
    // Must come before the thread starts, since the lambda reads ctx_ on the new thread.
    std::tie(ctx_, cancel_) = core::Context::WithCancel(core::Context::Background());
    // Run blocks until its context ends, so it needs a thread of its own while the test body plays
    // the server's side.
    thread_ = std::thread([this] { client_->Run(ctx_); });
  }
  void StopClient() {
    // Makes a second call harmless: after a test has called StopClient itself, the joined thread
    // is no longer joinable and TearDown's call returns here. It also keeps an unset cancel_ from
    // being called.
    if (!thread_.joinable()) return;
    // Cancel first: Run returns only once its context has ended, so joining before this would
    // block forever.
    cancel_();
    thread_.join();
  }
  // Starts the client and reads its register frame.
  Json Registered() {
    // Waiting for the register frame also guarantees that a connection exists before the test
    // sends its first command.
    StartClient(Config());
    auto reg = server_->NextOfType("register");
    EXPECT_TRUE(reg);
    return reg ? Parsed(*reg) : Json();
  }
  // The acknowledgement of command_id (frames before it are dropped).
  Json AckOf(const std::string& command_id) {
    for (;;) {
      auto ack = server_->NextOfType("command.ack");
      // With no further acknowledgement the caller gets a null Json, so its comparison fails
      // instead of the loop running on.
      if (!ack) return Json();
      Json parsed = Parsed(*ack);
      if (parsed["command_id"] == command_id) return parsed;
    }
  }

  skills::TestFolder folder_;
  std::unique_ptr<pilotsim::PilotServer> server_;
  FakeRuntime runtime_;
  store::MemorySkillExecutionStore executions_;
  std::shared_ptr<skills::RecordingInstaller> installer_ = std::make_shared<skills::RecordingInstaller>();
  skills::InstalledSkillManager skills_;
  std::unique_ptr<artifacts::ArtifactStore> artifacts_;
  runtime::RemoteAgentGateway gateway_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  // Declared after the server, stores, managers and gateway it refers to: members are destroyed in
  // reverse order, so the client goes before them.
  std::unique_ptr<RemoteClient> client_;
  core::Context ctx_ = core::Context::Background();
  core::CancelFunc cancel_;
  std::thread thread_;
};

TEST_F(LinkTest, RegistersWithTheBearerTokenThenHeartbeatsEachInterval) {
  Json reg = Registered();
  // Comparing the whole vector also checks that there was just one upgrade request.
  ASSERT_EQ(server_->UpgradeAuthorizations(), std::vector<std::string>{std::string("Bearer ") + kToken});
  EXPECT_EQ(reg["skills"], Json::array());
  // A const reference matters here: operator[] on a non-const Json inserts a null for a missing
  // key, which could make the contains checks below see keys the frame never had.
  const Json& pilot = reg["pilot"];
  EXPECT_EQ(pilot["pilot_instance_id"], "pilot-1");
  // The register frame carries status and robot_status empty and last_seen_at as the zero time;
  // the heartbeat below is the message that fills them in.
  EXPECT_EQ(pilot["status"], "");
  EXPECT_EQ(pilot["robot_status"], "");
  EXPECT_EQ(pilot["ability_framework_status"], "offline");
  EXPECT_EQ(pilot["ability_catalog_revision"], 3);
  EXPECT_EQ(pilot["last_seen_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(pilot.contains("current_execution_id"));
  EXPECT_FALSE(pilot.contains("abilities"));
  EXPECT_FALSE(pilot.contains("display_name"));

  auto beat = server_->NextOfType("heartbeat");
  ASSERT_TRUE(beat);
  Json payload = Parsed(*beat)["payload"];
  EXPECT_EQ(payload["status"], "online");
  EXPECT_EQ(payload["robot_status"], "idle");
  EXPECT_FALSE(payload.contains("current_execution_id"));
  EXPECT_NE(payload["last_seen_at"], "0001-01-01T00:00:00Z");

  records::SkillExecution running;
  running.id = "exec-9";
  running.status = records::kSkillRunning;
  // Saved straight into the store, with no command sent: the heartbeat takes busy and the current
  // execution id from the store alone.
  ASSERT_TRUE(executions_.SaveSkillExecution(running));
  beat = server_->NextOfType("heartbeat");
  ASSERT_TRUE(beat);
  payload = Parsed(*beat)["payload"];
  EXPECT_EQ(payload["robot_status"], "busy");
  EXPECT_EQ(payload["current_execution_id"], "exec-9");
}

TEST_F(LinkTest, AnswersEveryCommandWithItsAcknowledgement) {
  (void)Registered();
  ASSERT_TRUE(server_->SendCommand("foo", "cmd-1", ""));
  auto ack = server_->NextOfType("command.ack");
  ASSERT_TRUE(ack);
  // Compares the raw text, not parsed JSON, so it also fixes the key order and spacing of the
  // acknowledgement.
  EXPECT_EQ(ack->text, R"({"type":"command.ack","command_id":"cmd-1","ok":false,"error":"不支持的 Server 命令 foo"})");

  // payload is raw JSON text, so a row can hold the wrong shape on purpose; error is compared only
  // when ok is false.
  struct Case {
    std::string type;
    std::string payload;
    bool ok;
    std::string error;
  };
  // Each failing row breaks one condition: validate_input lacks input, install lacks package_url,
  // execution is a string instead of an object, and "[1]" is valid JSON but no object. The debug
  // row fails because the fixture never attaches a debug service, and the agent reply because no
  // execution has asked anything.
  const std::vector<Case> cases = {
      {"", "", false, "不支持的 Server 命令 "},
      {"reconcile.result", R"({"executions":[{"execution_id":"x"}]})", true, ""},
      {"skill.validate_input", R"({"name":"s","version":"1"})", false, "skill.validate_input参数不完整"},
      {"skill.install", R"({"name":"s","version":"1"})", false, "skill.install 参数不完整"},
      {"execution.start", R"({"execution":"x"})", false, "execution.start 缺少 execution"},
      {"ability.debug.start", "{}", false, "Ability debug 未装配"},
      {"agent.reply", R"({"execution_id":"e","decision_key":"k","payload":{}})", false, "没有匹配的 AgentRequest"},
      {"skill.enable", "[1]", false, "解析 skill.enable payload 失败: payload 不是 JSON 对象"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter rises before use, giving cmd-t1 to cmd-t8; distinct ids let AckOf match each
    // answer to its row.
    const std::string id = "cmd-t" + std::to_string(++n);
    ASSERT_TRUE(server_->SendCommand(c.type, id, c.payload));
    Json got = AckOf(id);
    SCOPED_TRACE(c.type);
    EXPECT_EQ(got["ok"], c.ok);
    if (c.ok) {
      // Checked with contains before any operator[] on this key, since got is not const and a
      // lookup would insert it.
      EXPECT_FALSE(got.contains("error"));
    } else {
      EXPECT_EQ(got["error"], c.error);
    }
    EXPECT_FALSE(got.contains("result"));
  }

  ASSERT_TRUE(server_->SendCommand("skill.validate_input", "cmd-v", R"({"name":"s","version":"1","input":{"a":1}})"));
  Json valid = AckOf("cmd-v");
  EXPECT_EQ(valid["ok"], true);
  // This is the fake's return value unchanged, showing that the runtime's answer becomes the
  // acknowledgement's result.
  EXPECT_EQ(valid["result"], (Json{{"valid", true}, {"input", {{"a", 1}}}, {"name", "s"}}));

  ASSERT_TRUE(server_->SendCommand("execution.stop", "cmd-s", R"({"execution_id":"e1","reason":"operator"})"));
  EXPECT_EQ(AckOf("cmd-s")["ok"], true);
  // Taken only after the acknowledgement has arrived. Held earlier, it would block Stop on the
  // command thread, and the acknowledgement would never come.
  std::lock_guard lock(runtime_.mu);
  // The command gave only the id and the reason; the source "runtime" and the mode "safe" were
  // supplied by the link.
  EXPECT_EQ(runtime_.stops, std::vector<std::string>{"e1|runtime|operator|safe"});
}

TEST_F(LinkTest, ReconcileReportsHeldExecutionsBeforeItsAcknowledgement) {
  (void)Registered();
  ASSERT_TRUE(server_->SendCommand("reconcile.request", "cmd-r0", R"({"requested_at":"2026-12-17T00:00:00Z"})"));
  // Reading the reconcile frame first checks the order: NextOfType drops the frames before its
  // match, so an acknowledgement sent earlier would be lost and AckOf below would fail.
  auto first = server_->NextOfType("reconcile");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, R"({"type":"reconcile","executions":[]})");
  EXPECT_EQ(AckOf("cmd-r0")["ok"], true);

  records::SkillExecution held;
  held.id = "exec-1";
  held.status = records::kSkillWaitingAgent;
  held.checkpoint = Json{{"step", 2}};
  held.feedback_cursors = {{"arm.move@1", 7}};
  ASSERT_TRUE(executions_.SaveSkillExecution(held));
  // Differs from held only in id and status, so its absence from the report can only come from its
  // being completed.
  records::SkillExecution done = held;
  done.id = "exec-2";
  done.status = records::kSkillCompleted;
  ASSERT_TRUE(executions_.SaveSkillExecution(done));
  ASSERT_TRUE(server_->SendCommand("reconcile.request", "cmd-r1", ""));
  auto second = server_->NextOfType("reconcile");
  ASSERT_TRUE(second);
  EXPECT_EQ(Parsed(*second)["executions"],
            Json::parse(R"([{"execution_id":"exec-1","status":"waiting_agent","checkpoint":{"step":2},
                            "feedback_cursors":{"arm.move@1":7}}])"));
}

TEST_F(LinkTest, StartsAnExecutionAndAcceptsItBeforeTheAcknowledgement) {
  (void)Registered();
  // The payload holds conflicting values on purpose: skill_name is "pick" but skill.name is
  // "place", and the download list ends in a bare 3, which must not make the start fail.
  ASSERT_TRUE(server_->SendCommand("execution.start", "cmd-e1",
                                   R"({"execution":{"id":"id-1","execution_id":"exec-1","skill_name":"pick",
                                       "skill_version":"2","robot_id":"robot-1","input":{"a":1},
                                       "skill":{"name":"place"}},
                                       "artifact_downloads":[{"ref":"artifact://a1","url":"/pilot/v1/transfers/t"},3]})"));
  auto accepted = server_->NextOfType("event", "execution.accepted");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(Parsed(*accepted)["payload"], (Json{{"execution_id", "exec-1"}, {"status", "running"}}));
  EXPECT_EQ(AckOf("cmd-e1")["ok"], true);

  // An empty execution_id falls back to id, so the runtime is asked to start "id-2".
  ASSERT_TRUE(server_->SendCommand("execution.start", "cmd-e2", R"({"execution":{"id":"id-2","execution_id":""}})"));
  EXPECT_EQ(AckOf("cmd-e2")["ok"], true);
  std::lock_guard lock(runtime_.mu);
  // Fatal, because the lines below index both entries.
  ASSERT_EQ(runtime_.starts.size(), 2u);
  EXPECT_EQ(runtime_.starts[0].execution_id, "exec-1");
  // The skill object wins over the flat skill_name, and as a whole: its missing version isn't
  // filled from skill_version "2".
  EXPECT_EQ(runtime_.starts[0].skill_name, "place");
  EXPECT_EQ(runtime_.starts[0].version, "");  // the skill object has no version
  EXPECT_EQ(runtime_.starts[0].input, (Json{{"a", 1}}));
  EXPECT_EQ(runtime_.starts[1].execution_id, "id-2");
  EXPECT_EQ(runtime_.artifact_service, artifacts_.get());
}

TEST_F(LinkTest, InstallsASkillFromTheServerOnly) {
  (void)Registered();
  // 404: acknowledged with the status, no skill.status.
  ASSERT_TRUE(server_->SendCommand("skill.install", "cmd-i1",
                                   R"({"name":"pick","version":"1.0.0","package_url":"/pilot/v1/transfers/missing"})"));
  EXPECT_EQ(AckOf("cmd-i1")["error"], "下载 Skill 包失败: HTTP 404");

  // Another origin: refused before anything is sent there.
  auto foreign = pilotsim::PilotServer::Start("other");
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(server_->SendCommand(
      "skill.install", "cmd-i2",
      R"({"name":"pick","version":"1.0.0","package_url":")" + (*foreign)->http_url() + R"(/pilot/v1/transfers/x"})"));
  Json refused = AckOf("cmd-i2");
  EXPECT_EQ(refused["ok"], false);
  // Checked after the acknowledgement, when the command is finished and no request can still be on
  // its way.
  EXPECT_TRUE((*foreign)->Transfers().empty());

  // Over 100 MiB declared: refused without reading it.
  server_->SetRawTransfer("/pilot/v1/transfers/huge",
                          "HTTP/1.1 200 OK\r\nContent-Length: 104857601\r\nConnection: close\r\n\r\nPK");
  ASSERT_TRUE(server_->SendCommand("skill.install", "cmd-i3",
                                   R"({"name":"pick","version":"1.0.0","package_url":"/pilot/v1/transfers/huge"})"));
  EXPECT_THAT(AckOf("cmd-i3")["error"].get<std::string>(), HasSubstr("100 MiB"));

  // A good package, by an absolute URL of the server itself.
  server_->SetTransfer("/pilot/v1/transfers/good", 200,
                       skills::SkillPackageZip(skills::ValidSkillFiles("pick", "1.0.0")));
  ASSERT_TRUE(server_->SendCommand(
      "skill.install", "cmd-i4",
      R"({"name":"pick","version":"1.0.0","package_url":")" + server_->http_url() + R"(/pilot/v1/transfers/good"})"));
  // The status event is awaited before the acknowledgement, which checks their order as well. Its
  // enabled is false: installing a skill doesn't enable it.
  auto status = server_->NextOfType("event", "skill.status");
  ASSERT_TRUE(status);
  EXPECT_EQ(Parsed(*status)["payload"],
            (Json{{"name", "pick"}, {"version", "1.0.0"}, {"enabled", false}, {"status", "installed"}, {"error", ""}}));
  EXPECT_EQ(AckOf("cmd-i4")["ok"], true);

  for (const auto& request : server_->Transfers()) {
    EXPECT_EQ(request.authorization, std::string("Bearer ") + kToken) << request.target;
  }
  EXPECT_THAT(lines_->Text(), ::testing::Not(HasSubstr(kToken)));
}

TEST_F(LinkTest, RegistersAgainAfterTheServerClosesAndDropsEventsMeanwhile) {
  RemoteClientConfig config = Config();
  config.heartbeat_interval = 50ms;
  StartClient(config);  // the default reconnect delay: 1 s
  ASSERT_TRUE(server_->NextOfType("register"));
  // Taken before the close, so the time measured below includes the whole reconnect delay.
  const auto closed_at = std::chrono::steady_clock::now();
  // 1000 is the WebSocket code for a normal closure; the link must dial again even then.
  server_->CloseConnection(1000, "bye");
  // Once the link has let the connection go, an event fails at once and is
  // not kept for the next connection (a write cut by the close fails with
  // its own error).
  const auto deadline = closed_at + 10s;
  core::Status dropped = core::Ok();
  // Until the link drops the connection, SendEvent may succeed or fail with another error, so only
  // kErrNotConnected ends the loop early. If the deadline passes first, the assertions below fail.
  while (std::chrono::steady_clock::now() < deadline) {
    dropped = client_->SendEvent("skill.log", Json{{"message", "while away"}});
    if (!dropped && dropped.error().Message() == kErrNotConnected) break;
    std::this_thread::yield();
  }
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().Message(), kErrNotConnected);
  // The first frame of the second connection is its register, sent after
  // the reconnect delay; the dropped event never follows it.
  for (;;) {
    auto u = server_->Next();
    ASSERT_TRUE(u);
    // Skips what the first connection had delivered, such as heartbeats and events written before
    // the close took effect.
    if (u->connection == 1) continue;
    EXPECT_EQ(Parsed(*u)["type"], "register");
    break;
  }
  // 900 ms leaves some slack below the 1 s delay while still ruling out an immediate redial.
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 900ms);
  EXPECT_EQ(server_->Connections(), 2);
  EXPECT_TRUE(server_->NextOfType("heartbeat"));
  // Stopping first ends the stream of new frames, so the loop below, which doesn't wait, drains a
  // finished queue.
  StopClient();
  while (auto u = server_->Next(0ms)) {
    // "while away" is allowed on connection 1, where early sends of the loop may still have gone
    // out; it must not appear on a later one.
    if (u->connection != 1) {
      EXPECT_THAT(u->text, ::testing::Not(HasSubstr("while away")));
    }
  }
  EXPECT_THAT(lines_->Text(), HasSubstr("Pilot 与 Server 连接中断，等待重连"));
}

TEST(LinkAlone, WritesFailWhileDisconnected) {
  FakeRuntime runtime;
  store::MemorySkillExecutionStore executions;
  // Run is never called, so the client has no connection, and SendEvent must return an error
  // instead of waiting for one.
  RemoteClient client(
      RemoteClientDeps{
          .runtime = runtime, .executions = executions, .logger = log::Logger(), .clock = core::SystemClock()},
      RemoteClientConfig{});
  auto sent = client.SendEvent("skill.log", Json::object());
  ASSERT_FALSE(sent);
  // Spelled out rather than taken from kErrNotConnected, so a change to the constant's text fails
  // here.
  EXPECT_EQ(sent.error().Message(), "Pilot 尚未连接 Server");
}

TEST(LinkPayloads, RuntimeEventsCarryTheExecutionAndTheirTime) {
  records::SkillExecution execution;
  execution.id = "exec-1";
  execution.status = "running";
  // 1800000000 s is 2027-01-15T08:00:00Z, and 500000000 ns adds half a second, written ".5"
  // without trailing zeros.
  const core::Time now = core::Time::FromUnix(1800000000, 500000000);
  // Null fields count as an empty object, so the payload holds just the three keys the link adds.
  EXPECT_EQ(RemoteClient::RuntimeEventPayload(execution, Json(), now),
            (Json{{"execution_id", "exec-1"}, {"skill_status", "running"}, {"occurred_at", "2027-01-15T08:00:00.5Z"}}));
  // Presets the keys that the link also sets: a given occurred_at is kept, execution_id and
  // skill_status are overwritten from the execution, and k passes through.
  const Json given{{"occurred_at", "then"}, {"execution_id", "other"}, {"skill_status", "x"}, {"k", 1}};
  const Json copy = given;
  EXPECT_EQ(RemoteClient::RuntimeEventPayload(execution, given, now),
            (Json{{"occurred_at", "then"}, {"execution_id", "exec-1"}, {"skill_status", "running"}, {"k", 1}}));
  // The payload is built on a copy; the caller's fields must stay as they were.
  EXPECT_EQ(given, copy);
  // Unlike a runtime event, a log line gets neither skill_status nor occurred_at.
  EXPECT_EQ(RemoteClient::LogPayload(execution, "info", "hello", Json{{"line", 3}}),
            (Json{{"line", 3}, {"execution_id", "exec-1"}, {"level", "info"}, {"message", "hello"}}));
}

}  // namespace
}  // namespace talveron::pilot::link
