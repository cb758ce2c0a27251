// The robot side of the wired server over real HTTP and WebSocket: the
// device routes, /ws/devices and the robot service's events reaching both
// the device stream and the project event journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/bootstrap/app.h"
#include "internal/bootstrap/app_testing.h"
#include "internal/robot/robot_testing.h"
#include "internal/robot/service.h"
#include "internal/robot/transfer.h"
#include "internal/server/http/http_testing.h"
#include "internal/store/artifacts.h"
#include "internal/store/db.h"
#include "internal/store/projects.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "internal/store/users.h"
#include "pkg/config/config.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"
#include "testing/pilotsim/pilot_sim.h"

namespace talveron::bootstrap::robot_wiring_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// Given to the server as its admin password in SetUp, before the fixture logs in.
constexpr const char* kPassword = "robot-wired-secret";

tcp::endpoint Endpoint(const std::string& addr) {
  auto colon = addr.rfind(':');
  return {asio::ip::make_address(addr.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

// A pilot record for tests that talk to the store or the service directly, without a pilot
// connection. Fields not set here keep their defaults, so a caller that needs a revision or a
// status sets it afterwards.
store::RobotPilot Pilot(const std::string& id, const std::string& robot, const std::string& robot_status) {
  store::RobotPilot p;
  p.pilot_instance_id = id;
  p.robot_id = robot;
  p.robot_model = "arm-7";
  p.backend = "mujoco";
  p.robot_status = robot_status;
  p.ability_framework_status = "starting";
  return p;
}

// A blocking WebSocket client with an io_context of its own. Its calls are synchronous, so nobody
// has to run the context. ioc stands before ws because ws is built on it and has to be destroyed
// first.
struct WsClient {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  // Holds the outcome of the latest Read, so that a test can tell a proper WebSocket close from a
  // broken connection.
  beast::error_code last_error;

  // Blocks until a whole message or an error arrives, without a time limit. A close by the server
  // also comes back as nullopt, with the reason in last_error.
  std::optional<std::string> Read() {
    beast::flat_buffer buffer;
    ws.read(buffer, last_error);
    if (last_error) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  // A failed read is recorded as a test failure and a null value is returned, so the caller's
  // later comparisons fail one by one instead of dereferencing nothing.
  core::Json ReadJson() {
    auto text = Read();
    EXPECT_TRUE(text) << last_error.message();
    auto parsed = text ? core::Parse(*text) : core::Parse("null");
    return parsed ? *parsed : core::Json();
  }
  // This overload of write takes no error code and therefore throws when the connection is gone.
  void Send(const std::string& text) { ws.write(asio::buffer(text)); }
};

// Starts a complete server for each test and logs in as the admin. Tests reach it over its real
// HTTP and WebSocket addresses, and through app_ where they need the service or the store
// directly.
class RobotWiredTest : public ::testing::Test {
 protected:
  // The order matters: the HTTP client needs the address of a running server, and the login needs
  // the server to answer. A failed ASSERT leaves this function early, with the later members
  // unset.
  void SetUp() override {
    RunningAppOptions options;
    options.admin_password = kPassword;
    options.logger = logger_;
    auto running = RunningApp::Start(std::move(options));
    ASSERT_TRUE(running) << running.error().Message();
    running_ = std::move(*running);
    app_ = &running_->app();
    dir_ = running_->dir();
    http_ = std::make_unique<server::http::TestClient>(app_->HTTPAddr());
    auto token = running_->Login();
    ASSERT_TRUE(token) << token.error().Message();
    token_ = *token;
  }
  // The client is dropped before the server, so its connection is already closed when the server
  // shuts down.
  void TearDown() override {
    http_.reset();
    running_.reset();
  }

  // For requests of the admin that must succeed: a status other than 200 is recorded as a failure
  // together with the body, and a body that does not parse gives a null value.
  core::Json GetJson(const std::string& target) {
    auto r = http_->Get(target, token_);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    auto body = core::Parse(r.body);
    return body ? *body : core::Json();
  }

  // The handshake throws when the server refuses the upgrade, so a test that expects a refusal
  // sends its request in another way.
  void Open(WsClient& c, const std::string& target) {
    c.ws.next_layer().connect(Endpoint(app_->WSAddr()));
    c.ws.handshake(app_->WSAddr(), target);
  }
  // A device client following the stream from the current sequence.
  void Follow(WsClient& c) {
    // The token travels in the query string here, which is why the tests below search the log
    // lines for it.
    Open(c, "/ws/devices?token=" + token_);
    // Asks for events after the present sequence. The server handles this frame on its own
    // threads, so a test that publishes next must first wait with AwaitSubscribers, or the event
    // may come before the subscription.
    c.Send(R"({"type":"sync","after_sequence":)" + std::to_string(app_->Robots().DeviceSequence()) + "}");
  }

  // Waits (at most 10 s) until the robot service has n device subscribers.
  bool AwaitSubscribers(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // More than n subscribers also pass. The loop yields instead of sleeping, so it goes on as
    // soon as the count is reached.
    while (app_->Robots().DeviceSubscribers() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Shared by the logger and the tests, which read the captured log lines from it. It is declared
  // before logger_, whose initializer uses it.
  std::shared_ptr<store::CaptureWriter> capture_ = std::make_shared<store::CaptureWriter>();
  log::Logger logger_ = log::Logger::New(log::Level::kInfo, capture_);
  std::unique_ptr<RunningApp> running_;
  // Points into running_, so it dangles once TearDown has reset that.
  App* app_ = nullptr;
  fs::path dir_;  // the server's folder
  std::unique_ptr<server::http::TestClient> http_;
  std::string token_;
};

// The body is compared as raw bytes, so the order of the keys, the empty arrays and the final
// newline are all part of what clients can rely on.
TEST_F(RobotWiredTest, AnEmptySystemHasAnEmptySnapshot) {
  auto r = http_->Get("/api/v1/devices/snapshot", token_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"snapshot":{"snapshot_version":1,"event_sequence":0,"robots":[],"skill_packages":[],"executions":[]}})"
            "\n");
  // The robot skill package routes are mounted with them.
  auto skills = http_->Get("/api/v1/robot-skills", token_);
  EXPECT_EQ(skills.status, 200);
  EXPECT_EQ(skills.body, "{\"skills\":[]}\n");
}

// Covers two stages of refusal. Without a token the upgrade itself is answered with 401; with a
// token the upgrade succeeds, and a bad first frame is answered with an error message and a normal
// close.
TEST_F(RobotWiredTest, DeviceStreamRefusals) {
  {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(Endpoint(app_->WSAddr()));
    // A plain HTTP request with all the headers of an upgrade and no token. The refusal is thus
    // about the token and not about a malformed upgrade, and its body can be read like that of an
    // ordinary response.
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/ws/devices", 11};
    req.set(bhttp::field::host, app_->WSAddr());
    req.set(bhttp::field::connection, "Upgrade");
    req.set(bhttp::field::upgrade, "websocket");
    req.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(bhttp::field::sec_websocket_version, "13");
    bhttp::write(socket, req);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), 401);
    EXPECT_EQ(res.body(), "{\"error\":{\"code\":\"AUTH_TOKEN_INVALID\",\"message\":\"访问令牌无效\"}}\n");
  }
  // Ten events are published before anybody subscribes. A cursor of 7 then lies behind the stream,
  // and the third case below is told to read the snapshot again.
  for (int i = 0; i < 10; ++i) app_->Robots().PublishDevice("robot", "r0", "robot.idle", i, core::Json::object());
  struct Case {
    std::string frame, want;
  } cases[] = {
      {R"({"type":"subscribe"})", R"({"code":"BAD_MESSAGE","message":"首条消息必须是 sync","type":"error"})"},
      {R"({"type":"sync","after_sequence":-1})",
       R"({"code":"SYNC_FAILED","message":"设备事件游标非法","type":"error"})"},
      {R"({"type":"sync","after_sequence":7})",
       R"({"code":"SYNC_FAILED","message":"设备事件存在缺口，请重新读取快照","type":"error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    // A new connection for each frame, because the server closes the connection after a bad first
    // message.
    WsClient client;
    Open(client, "/ws/devices?token=" + token_);
    client.Send(c.frame);
    // The error arrives as an ordinary message first. The next read has to fail with a proper
    // close of code 1000, so a client sees the reason before the end.
    EXPECT_EQ(client.Read(), c.want);
    EXPECT_FALSE(client.Read());
    EXPECT_EQ(client.last_error, websocket::error::closed) << client.last_error.message();
    EXPECT_EQ(client.ws.reason().code, websocket::close_code::normal);
  }
  // No log line holds the token.
  for (const auto& line : capture_->Lines()) EXPECT_EQ(line.find(token_), std::string::npos) << line;
}

// Follows one registration through all the places that show it: the stored row, the device stream,
// the project event stream, the events table and the device routes.
TEST_F(RobotWiredTest, ARegistrationReachesTheDeviceStreamTheJournalAndTheRoutes) {
  store::RobotPilot stored = Pilot("p1", "r1", "idle");
  // A stored revision of 7 shows that registering continues the old count: the row, the device
  // event and the journal entry must all say 8, where a fresh count would start again from the
  // beginning.
  stored.revision = 7;
  stored.status = "offline";
  ASSERT_TRUE(store::RobotPilots(app_->Store()).SaveRobotPilot(stored));

  // A client of the project event stream sees events without conversation
  // and project once they are stored.
  WsClient events;
  Open(events, "/ws/agent-events?token=" + token_);
  events.Send(R"({"type":"sync"})");
  // Reading this answer first proves that the event stream is being served before the registration
  // happens. The count of 0 shows that no older events are replayed.
  EXPECT_EQ(events.Read(), R"({"type":"sync.done","count":0})");
  WsClient devices;
  Follow(devices);
  ASSERT_TRUE(AwaitSubscribers(1));

  // Registers at the service directly, without a WebSocket. The handle it returns is what takes
  // the pilot offline again at the end.
  auto reg = app_->Robots().Connect(Pilot("p1", "r1", "idle"));
  ASSERT_TRUE(reg) << reg.error().Message();
  auto row = store::RobotPilots(app_->Store()).GetRobotPilot("p1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "online");
  EXPECT_EQ(row->revision, 8);

  auto online = devices.ReadJson();
  EXPECT_EQ(online["type"], "pilot.online");
  // The device stream names the robot r1 as the resource, while the journal entry below names the
  // pilot p1 for the same registration. A client that joins the two must not compare resource ids.
  EXPECT_EQ(online["resource_type"], "robot");
  EXPECT_EQ(online["resource_id"], "r1");
  EXPECT_EQ(online["resource_revision"], 8);
  EXPECT_EQ(online["payload"]["robot"]["robot_id"], "r1");
  EXPECT_EQ(online["payload"]["robot"]["status"], "idle");

  auto journal = events.ReadJson();
  EXPECT_EQ(journal["type"], "pilot.online");
  // The journal's resource is the pilot, unlike the device event above, and the revision moves
  // into the payload.
  EXPECT_EQ(journal["resource_type"], "pilot");
  EXPECT_EQ(journal["resource_id"], "p1");
  EXPECT_EQ(journal["channel"], "dialogue");
  EXPECT_EQ(journal["payload"]["revision"], 8);
  std::vector<std::string> rows;
  {
    // The lease is returned before any request needs the store.
    auto conn = app_->Store().db().Acquire();
    // Joins the columns into one text per row, so a single comparison checks both the values and
    // that exactly one event was stored. The empty part after the last bar is the missing project.
    ASSERT_TRUE(conn.Query("SELECT type, resource_type, resource_id, revision, project_id FROM events", {},
                           [&](const store::Row& r) {
                             rows.push_back(r.Text(0) + "|" + r.Text(1) + "|" + r.Text(2) + "|" +
                                            std::to_string(r.Int(3)) + "|" + r.Text(4));
                             return core::Ok();
                           }));
  }
  EXPECT_EQ(rows, std::vector<std::string>{"pilot.online|pilot|p1|8|"});

  auto device = GetJson("/api/v1/devices/r1");
  EXPECT_EQ(device["device"]["status"], "idle");

  // The list keeps only views whose status is exactly the filter's.
  auto other = app_->Robots().Connect(Pilot("p2", "r2", "online"));
  ASSERT_TRUE(other) << other.error().Message();
  auto listed = GetJson("/api/v1/devices?status=online");
  ASSERT_EQ(listed["devices"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["devices"][0]["robot_id"], "r2");
  EXPECT_EQ(GetJson("/api/v1/devices?status=idle")["devices"].size(), 1u);
  EXPECT_EQ(GetJson("/api/v1/devices")["devices"].size(), 2u);

  // Both registrations are ended while the server still runs, before TearDown stops it.
  reg->disconnect();
  other->disconnect();
}

// ---- pilot enrollment and /ws/pilot ----

class PilotWiredTest : public RobotWiredTest {
 protected:
  // Adds a second user to the started server, so that tests can check what one user may do with
  // the other's enrollments, pilots and executions.
  void SetUp() override {
    RobotWiredTest::SetUp();
    // A second user, with a token of its own.
    store::Users users(app_->Store());
    // The text in place of a password hash does not matter, because this user never logs in: the
    // token is written straight into the store in the next step.
    ASSERT_TRUE(users.CreateUser({"user-b", "bob", "not-a-hash", core::SystemClock().Now()}));
    // Valid for an hour, far longer than a test lasts, so it cannot run out halfway.
    ASSERT_TRUE(users.CreateToken(
        {other_token_, "user-b", core::SystemClock().Now().Add(std::chrono::hours(1)), core::SystemClock().Now()}));
  }

  server::http::ClientResponse Post(const std::string& target, const std::string& body, const std::string& bearer) {
    return http_->Post(target, body, bearer);
  }
  // A join code created by the holder of bearer.
  std::string NewCode(const std::string& bearer) {
    // Creating a code needs a user's token. The user behind bearer becomes the creator, which
    // later decides who may replace the pilot's credential.
    auto r = Post("/api/v1/pilot-enrollments", "{}", bearer);
    EXPECT_EQ(r.status, 201) << r.body;
    auto body = core::Parse(r.body);
    return body ? (*body)["enrollment"]["code"].get<std::string>() : "";
  }
  server::http::ClientResponse Claim(const std::string& code, const std::string& pilot_id) {
    // Sent without a bearer token: a pilot that has no credential yet proves itself by the join
    // code alone.
    core::Json body{{"join_code", code}, {"pilot_id", pilot_id}};
    return Post("/api/v1/pilot-enrollments/claim", core::Marshal(body), "");
  }
  // A credential for the pilot through a code of the admin.
  std::string Enroll(const std::string& pilot_id) {
    // Creates a code and claims it in one go. Calling it again for the same pilot gives a new
    // credential and ends the old one.
    auto r = Claim(NewCode(token_), pilot_id);
    EXPECT_EQ(r.status, 200) << r.body;
    auto body = core::Parse(r.body);
    std::string credential = body ? (*body)["credential"].get<std::string>() : "";
    // Kept so that a test can connect again as the same pilot later; back() is the credential
    // issued last.
    credentials_.push_back(credential);
    return credential;
  }
  core::Json PilotRecord(const std::string& id, const std::string& robot) {
    // The record in the form the pilot sends it over the wire. Tests change single fields of the
    // result, for example robot_status, before they register or send a heartbeat.
    return core::Json{{"pilot_instance_id", id}, {"robot_id", robot},      {"robot_model", "arm-7"},
                      {"backend", "mujoco"},     {"robot_status", "idle"}, {"ability_framework_status", "ready"}};
  }
  // The ASSERT ends this helper and not the test that called it, so after a failure the caller
  // still goes on to its next step.
  void Connect(pilotsim::PilotSim& sim, const std::string& credential) {
    ASSERT_TRUE(sim.Connect(app_->WSAddr(), "Bearer " + credential));
  }
  // Registers and reads the server's reconciliation request.
  pilotsim::Downlink RegisterAndReadRequest(pilotsim::PilotSim& sim, const std::string& id, const std::string& robot) {
    // Registration makes the server send a reconciliation request. With auto_answer off the
    // simulator leaves that command unanswered, so a caller that wants it acknowledged has to call
    // Ack itself.
    EXPECT_TRUE(sim.Register(PilotRecord(id, robot)));
    return sim.Next(std::chrono::seconds(10), /*auto_answer=*/false);
  }
  // Waits (at most 10 s) until the pilot has no session.
  bool AwaitOffline(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The server learns of a closed connection on its own threads, so a test that closes a pilot
    // waits here before it relies on the session being gone.
    while (app_->Robots().IsOnline(id)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // A file that cannot be opened reads as empty, so a write-ahead log that does not exist contains
  // nothing to find.
  static std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  const std::string other_token_ = "tok-user-b-0123456789";
  std::vector<std::string> credentials_;
};

// Walks an enrollment through its life: created, claimed once, refused the second time, and
// revoked under three different conditions.
TEST_F(PilotWiredTest, EnrollmentRoutes) {
  auto created = Post("/api/v1/pilot-enrollments", "{}", token_);
  ASSERT_EQ(created.status, 201) << created.body;
  auto enrollment = (*core::Parse(created.body))["enrollment"];
  const std::string code = enrollment["code"];
  // Six digits with leading zeros kept, which is why the code is handled as text and not as a
  // number.
  EXPECT_TRUE(std::regex_match(code, std::regex("^[0-9]{6}$"))) << code;
  EXPECT_EQ(enrollment["status"], "pending");
  auto created_at = core::Time::ParseRFC3339(enrollment["created_at"].get<std::string>());
  auto expires_at = core::Time::ParseRFC3339(enrollment["expires_at"].get<std::string>());
  ASSERT_TRUE(created_at && expires_at);
  // Exactly five minutes, although both times went through their text form: the two must come from
  // one clock reading and be written with the same precision.
  EXPECT_EQ(*expires_at, created_at->Add(std::chrono::minutes(5)));

  auto claimed = Claim(code, "p1");
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  auto body = *core::Parse(claimed.body);
  EXPECT_EQ(body["enrollment"]["status"], "claimed");
  EXPECT_EQ(body["enrollment"]["pilot_instance_id"], "p1");
  EXPECT_EQ(body["pilot_id"], "p1");
  EXPECT_EQ(body["websocket_path"], "/ws/pilot");
  const std::string credential = body["credential"];
  // The prefix and 64 hexadecimal digits. This is the one answer that shows the credential; the
  // end of the test checks that no copy of it stays behind.
  EXPECT_TRUE(std::regex_match(credential, std::regex("^pilot_[0-9a-f]{64}$"))) << credential;
  credentials_.push_back(credential);

  // The code is used up by the first claim, so a different pilot id does not help. The answer is
  // the same text for unknown, used and expired codes.
  auto again = Claim(code, "p2");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body,
            "{\"error\":{\"code\":\"PILOT_ENROLLMENT_INVALID\",\"message\":\"加入码不存在、已使用或已过期\"}}\n");
  // A code of blanks counts as missing and gives 400, not the 409 of a wrong code.
  auto blank = Claim("   ", "p1");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, "{\"error\":{\"code\":\"BAD_REQUEST\",\"message\":\"join_code 和 pilot_id 必填\"}}\n");

  // Revoking: another user's, one's own claimed one, one's own pending one.
  const std::string mine = (*core::Parse(Post("/api/v1/pilot-enrollments", "{}", token_).body))["enrollment"]["id"];
  server::http::ClientResponse r;
  // Another user's enrollment is answered like one that does not exist, so the answer does not
  // reveal that the id is in use.
  ASSERT_TRUE(
      http_->Do("DELETE", "/api/v1/pilot-enrollments/" + mine, {{"Authorization", "Bearer " + other_token_}}, "", &r));
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("PILOT_ENROLLMENT_NOT_FOUND"), std::string::npos) << r.body;
  // A claimed enrollment can no longer be revoked, even by its creator. It also gives 404, but
  // with a different error code from the case above.
  const std::string claimed_id = enrollment["id"];
  ASSERT_TRUE(
      http_->Do("DELETE", "/api/v1/pilot-enrollments/" + claimed_id, {{"Authorization", "Bearer " + token_}}, "", &r));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"ROBOT_NOT_FOUND\",\"message\":\"记录不存在\"}}\n");
  // The pending one is still there after the other user's attempt, and its creator can remove it:
  // 204 with an empty body.
  ASSERT_TRUE(
      http_->Do("DELETE", "/api/v1/pilot-enrollments/" + mine, {{"Authorization", "Bearer " + token_}}, "", &r));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");

  // The credential is nowhere in the database files, nor in any log line.
  const std::string db = app_->Store().DatabasePath();
  // SQLite may hold recent writes in the write-ahead log before they reach the main file, so both
  // files are searched.
  for (const auto& file : {db, db + "-wal"}) EXPECT_EQ(FileText(file).find(credential), std::string::npos) << file;
  for (const auto& line : capture_->Lines()) EXPECT_EQ(line.find(credential), std::string::npos) << line;
}

// The credential belongs to the user whose code was claimed first. A code of somebody else cannot
// take the pilot over, while a new code of the same user replaces the credential.
TEST_F(PilotWiredTest, OnlyTheCreatorOfAPilotsCredentialCanReplaceIt) {
  const std::string first = Enroll("p1");
  // User B's code for A's pilot: refused, the credential still works.
  auto taken = Claim(NewCode(other_token_), "p1");
  // The refused claim must leave the first credential as it was, which the connection right after
  // it proves.
  EXPECT_EQ(taken.status, 409) << taken.body;
  pilotsim::PilotSim still;
  Connect(still, first);
  still.Close();

  // A's new code: a new credential; the old one is refused at once.
  const std::string second = Enroll("p1");
  EXPECT_NE(second, first);
  pilotsim::PilotSim old;
  // The upgrade itself is refused with 401, so the simulator keeps the status and the body of the
  // HTTP answer.
  EXPECT_FALSE(old.Connect(app_->WSAddr(), "Bearer " + first));
  EXPECT_EQ(old.refused_status(), 401);
  EXPECT_EQ(old.refused_body(), "Pilot 访问令牌无效");
  pilotsim::PilotSim renewed;
  Connect(renewed, second);
  renewed.Close();
}

// The limit counts failures by the address of the client, and all requests of this test come from
// the same one.
TEST_F(PilotWiredTest, FailedClaimsFromOneAddressAreLimited) {
  // No code has been created yet, so each attempt fails with 409. The fifth failure uses up the
  // allowance and the sixth request gets 429.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Claim("000000", "p1").status, 409) << i;
  auto limited = Claim("000000", "p1");
  EXPECT_EQ(limited.status, 429);
  EXPECT_NE(limited.body.find("TOO_MANY_REQUESTS"), std::string::npos) << limited.body;
  // The answer has to tell the client when to try again.
  EXPECT_FALSE(limited.headers.Get("Retry-After").empty());
  // Even a good code waits.
  EXPECT_EQ(Claim(NewCode(token_), "p1").status, 429);
}

// Separates what is refused before the upgrade, with a 401, from what is refused after it, when
// the first message closes the connection with code 1008.
TEST_F(PilotWiredTest, RefusedConnectionsAndFirstMessages) {
  const std::string credential = Enroll("p1");
  // The header must start with exactly "Bearer ": the lower-case form counts as no token at all. A
  // credential with one more character is a token, but an invalid one, and gets the other text.
  struct Refusal {
    std::string authorization;
    const char* body;
  } refusals[] = {
      {"bearer x", "Pilot 缺少访问令牌"},
      {"", "Pilot 缺少访问令牌"},
      // The HTTP layer drops the blanks after "Bearer": nothing is given.
      {"Bearer    ", "Pilot 缺少访问令牌"},
      {"Bearer " + credential + "x", "Pilot 访问令牌无效"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.authorization);
    pilotsim::PilotSim sim;
    EXPECT_FALSE(sim.Connect(app_->WSAddr(), r.authorization));
    EXPECT_EQ(sim.refused_status(), 401);
    EXPECT_EQ(sim.refused_body(), r.body);
  }

  // Each of these is sent as the first message on a connection that was opened with a valid
  // credential, so the refusal comes from the message alone.
  struct First {
    const char* name;
    std::string message;
    int code;
    const char* reason;
  } firsts[] = {
      {"a heartbeat", R"({"type":"heartbeat"})", 1008, "首条消息必须是 register"},
      {"not JSON", "hello", 1008, "首条消息必须是 register"},
      {"a pilot record of the wrong shape", R"({"type":"register","pilot":{"revision":"7"}})", 1008,
       "首条消息必须是 register"},
      {"another instance", core::Marshal(core::Json{{"type", "register"}, {"pilot", PilotRecord("p2", "r1")}}), 1008,
       "Pilot credential 与 pilot_instance_id 不匹配"},
      {"no robot", core::Marshal(core::Json{{"type", "register"}, {"pilot", {{"pilot_instance_id", "p1"}}}}), 1008,
       "pilot_instance_id 和 robot_id 必填"},
  };
  for (const auto& f : firsts) {
    SCOPED_TRACE(f.name);
    pilotsim::PilotSim sim;
    // Connecting again with the same credential works each time, so a refused first message does
    // not cost the pilot its credential.
    Connect(sim, credential);
    ASSERT_TRUE(sim.SendText(f.message));
    auto end = sim.Next();
    // The close is the first thing the pilot sees; no command is sent to a connection that has not
    // registered.
    ASSERT_TRUE(end.closed) << end.text;
    EXPECT_EQ(end.close_code, f.code);
    EXPECT_EQ(end.close_reason, f.reason);
  }
  {
    // A pilot that sends its own credential in a broken first message.
    pilotsim::PilotSim sim;
    Connect(sim, credential);
    // The text is not valid JSON and contains the credential, so a log line that quoted the
    // message would carry the credential with it. The search through the log at the end would then
    // find it.
    ASSERT_TRUE(sim.SendText("{" + credential));
    EXPECT_EQ(sim.Next().close_code, 1008);
  }
  // None of the refused first messages may have left a session behind.
  EXPECT_FALSE(app_->Robots().IsOnline("p1"));
  // Six bad first messages were sent. The four records fit the three closed with the demand for a
  // register message plus the broken one; the wrong instance and the missing robot are refused
  // after the message has been understood.
  EXPECT_EQ(capture_->Records("Pilot 注册消息无效").size(), 4u);
  for (const auto& line : capture_->Lines()) EXPECT_EQ(line.find(credential), std::string::npos) << line;
}

// Runs a session from its registration to its end, and shows which bad messages are merely logged
// and which one closes the connection.
TEST_F(PilotWiredTest, ASessionReconcilesAndEndsOnBadMessages) {
  const std::string credential = Enroll("p1");
  pilotsim::PilotSim sim;
  Connect(sim, credential);
  auto request = RegisterAndReadRequest(sim, "p1", "r1");
  ASSERT_TRUE(request.command) << request.text << request.error;
  EXPECT_EQ(request.command->type, "reconcile.request");
  // The command id is "cmd-" followed by a random UUID: the 4 opens the third group and one of 8,
  // 9, a or b the fourth.
  EXPECT_TRUE(std::regex_match(request.command->command_id,
                               std::regex("^cmd-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
      << request.command->command_id;
  ASSERT_TRUE(request.command->payload.contains("requested_at")) << request.text;
  EXPECT_TRUE(core::Time::ParseRFC3339(request.command->payload["requested_at"].get<std::string>()));
  EXPECT_TRUE(app_->Robots().IsOnline("p1"));

  // Sent before the acknowledgement, to show that the report and the answer to the command are
  // separate messages. The report is what triggers the reconcile.result below.
  ASSERT_TRUE(sim.Reconcile(core::Json::array()));
  ASSERT_TRUE(sim.Ack(request.command->command_id, true, "", nullptr));
  auto result = sim.Next(std::chrono::seconds(10), false);
  ASSERT_TRUE(result.command) << result.text << result.error;
  EXPECT_EQ(result.command->type, "reconcile.result");
  EXPECT_EQ(core::Marshal(result.command->payload), R"({"executions":[]})");
  ASSERT_TRUE(sim.Ack(result.command->command_id, true, "", nullptr));

  // A heartbeat is handled before the next message is read.
  core::Json beat = PilotRecord("p1", "r1");
  beat["robot_status"] = "busy";
  // Nothing answers a heartbeat, so a reconciliation is sent after it: once its result arrives,
  // the heartbeat has been stored and the busy status can be checked.
  ASSERT_TRUE(sim.Heartbeat(beat));
  ASSERT_TRUE(sim.Reconcile(core::Json::array({{{"execution_id", "e1"}, {"status", "running"}}})));
  auto echoed = sim.Next(std::chrono::seconds(10), false);
  ASSERT_TRUE(echoed.command) << echoed.text;
  // The server holds no execution "e1": nothing of it comes back.
  EXPECT_EQ(core::Marshal(echoed.command->payload), R"({"executions":[]})");
  EXPECT_EQ(store::RobotPilots(app_->Store()).GetRobotPilot("p1")->robot_status, "busy");
  // An unknown acknowledgement and an unknown event keep the connection.
  ASSERT_TRUE(sim.Ack("cmd-none", true, "", nullptr));
  // The server holds no execution "e1", so this event fails and is logged, and the session
  // continues.
  ASSERT_TRUE(sim.Event("skill.log", 0, core::Json{{"execution_id", "e1"}}));

  // A sequence given as text ends the connection normally, and the session.
  ASSERT_TRUE(sim.SendText(R"({"type":"event","event_type":"skill.log","sequence":"1","payload":{}})"));
  auto end = sim.Next(std::chrono::seconds(10), false);
  ASSERT_TRUE(end.closed) << end.text;
  EXPECT_EQ(end.close_code, 1000);
  // Checked without waiting: in this case the session has ended before the pilot sees the close.
  // Elsewhere the tests have to wait with AwaitOffline.
  EXPECT_FALSE(app_->Robots().IsOnline("p1"));
  EXPECT_EQ(store::RobotPilots(app_->Store()).GetRobotPilot("p1")->status, "offline");
  // One record for each of the three faults above: the unknown acknowledgement, the event of an
  // unknown execution, and the message that ended the connection.
  EXPECT_EQ(capture_->Records("Pilot 命令执行失败").size(), 1u);
  EXPECT_EQ(capture_->Records("Pilot 事件处理失败").size(), 1u);
  EXPECT_EQ(capture_->Records("Pilot 上行连接中断").size(), 1u);
}

// Covers two exchanges that begin after the registration: a stop command that the pilot rejects,
// and an artifact announcement that the server answers with an upload address.
TEST_F(PilotWiredTest, RefusedCommandsAreLoggedAndAnnouncedArtifactsGetAnUpload) {
  const std::string credential = Enroll("p1");
  pilotsim::PilotSim sim;
  Connect(sim, credential);
  auto request = RegisterAndReadRequest(sim, "p1", "r1");
  ASSERT_TRUE(request.command) << request.text;
  ASSERT_TRUE(sim.Ack(request.command->command_id, true, "", nullptr));

  // Written straight into the store, so no start command is exchanged and the pilot's next message
  // is the one under test. The robot and pilot must match the registered session.
  store::RobotExecution exec;
  exec.id = "e1";
  exec.project_id = "proj-1";
  exec.robot_id = "r1";
  exec.pilot_instance_id = "p1";
  exec.request_key = "k1";
  exec.status = "running";
  exec.revision = 1;
  ASSERT_TRUE(store::RobotExecutions(app_->Store()).SaveRobotExecution(exec));

  // The pilot rejects the stop with an error text of blanks. The server must treat that as no text
  // and put its own default message in its place.
  sim.SetAckRule("execution.stop", {pilotsim::AckRule::Kind::kRejected, "  ", nullptr});
  // Returns the id of the command, which is needed below to build the exact log text.
  auto stop = app_->Robots().SendCommand("p1", "execution.stop", core::Json{{"execution_id", "e1"}});
  ASSERT_TRUE(stop);
  // With automatic answers on, Next also applies the rule set above, so the rejection is sent by
  // the time it returns.
  auto sent = sim.Next();
  ASSERT_TRUE(sent.command) << sent.text;
  EXPECT_EQ(sent.command->type, "execution.stop");
  // Uplinks are handled in order: the answer to the reconciliation comes
  // after the acknowledgement was handled.
  ASSERT_TRUE(sim.Reconcile(core::Json::array()));
  ASSERT_TRUE(sim.Next(std::chrono::seconds(10), false).command);
  auto stored = store::RobotExecutions(app_->Store()).GetRobotExecution("e1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "interrupted");
  EXPECT_EQ(core::Marshal(stored->error), R"({"code":"PILOT_STOP_REJECTED","message":"Pilot 拒绝命令"})");
  // A robot whose stop was refused may still be moving, so its status becomes interrupted and not
  // idle.
  EXPECT_EQ(store::RobotPilots(app_->Store()).GetRobotPilot("p1")->robot_status, "interrupted");
  auto failures = capture_->Records("Pilot 命令执行失败");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["error"], "Pilot 命令 execution.stop (" + *stop + ") 失败: Pilot 拒绝命令");

  // The size is given as 12.7 and is stored as 12: the fraction is dropped, not rounded up.
  ASSERT_TRUE(sim.Event("artifact.announce", 1,
                        core::Json{{"execution_id", "e1"}, {"local_artifact_id", "a1"}, {"size_bytes", 12.7}}));
  auto upload = sim.Next(std::chrono::seconds(10), false);
  ASSERT_TRUE(upload.command) << upload.text;
  EXPECT_EQ(upload.command->type, "artifact.upload");
  EXPECT_TRUE(std::regex_match(upload.command->payload["upload_url"].get<std::string>(),
                               std::regex("^/pilot/v1/transfers/[0-9a-f]{48}$")));
  // The mapping is found by the pilot and the artifact's id on the pilot. It stays pending until
  // the file has been uploaded.
  auto mapping = store::RobotExecutions(app_->Store()).GetRobotArtifactMapping("p1", "a1");
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->status, "pending");
  EXPECT_EQ(mapping->size_bytes, 12);
  EXPECT_TRUE(app_->Robots().IsOnline("p1"));
}

// Two ways to end an established session, each with a close code of its own: 1003 for a message
// type that is not accepted at that point, 1009 for a message that is too big.
TEST_F(PilotWiredTest, ASecondRegisterAndAnOversizedMessageEndTheSession) {
  const std::string credential = Enroll("p1");
  {
    pilotsim::PilotSim sim;
    Connect(sim, credential);
    ASSERT_TRUE(RegisterAndReadRequest(sim, "p1", "r1").command);
    // A register message is valid just once for each connection. The second one is treated as an
    // unknown type, although it is well formed.
    ASSERT_TRUE(sim.Register(PilotRecord("p1", "r1")));
    // Commands may still arrive before the close, so everything is read and the last entry is
    // examined.
    auto end = sim.UntilClosed().back();
    EXPECT_EQ(end.close_code, 1003);
    EXPECT_EQ(end.close_reason, "未知 Pilot 消息类型");
  }
  {
    pilotsim::PilotSim sim;
    Connect(sim, credential);
    ASSERT_TRUE(RegisterAndReadRequest(sim, "p1", "r1").command);
    ASSERT_TRUE(sim.SendOfSize(2 * 1024 * 1024));  // at the limit: read (and refused as a heartbeat of nothing)
    // One byte above 2 MiB, that is 2,097,153 bytes. Together with the message before it this pins
    // the limit exactly.
    ASSERT_TRUE(sim.SendOfSize(2 * 1024 * 1024 + 1));
    auto end = sim.UntilClosed().back();
    EXPECT_EQ(end.close_code, 1009) << end.error;
  }
  // The WebSocket layer closes before the session ends.
  EXPECT_TRUE(AwaitOffline("p1"));
}

// The reason in a WebSocket close frame has room for 123 bytes, so a longer error has to be cut,
// and the cut must not split a character.
TEST_F(PilotWiredTest, ARefusedRegistrationClosesWithItsErrorCutAt123Bytes) {
  // A robot id long enough that the refusal's text exceeds a close frame.
  std::string robot;
  // Thirty characters of three bytes each, 90 bytes in all.
  for (int i = 0; i < 30; ++i) robot += "机";
  const std::string busy_credential = Enroll("p1");
  const std::string other_credential = Enroll("p2");
  pilotsim::PilotSim busy;
  Connect(busy, busy_credential);
  core::Json record = PilotRecord("p1", robot);
  // The first pilot reports an execution in progress and does not answer the reconciliation
  // request. The robot is thereby held by an unconfirmed execution when the second pilot asks for
  // it.
  record["current_execution_id"] = "exec-1";
  ASSERT_TRUE(busy.Register(record));
  ASSERT_TRUE(busy.Next(std::chrono::seconds(10), false).command);

  pilotsim::PilotSim other;
  Connect(other, other_credential);
  ASSERT_TRUE(other.Register(PilotRecord("p2", robot)));
  auto end = other.Next();
  ASSERT_TRUE(end.closed);
  EXPECT_EQ(end.close_code, 1008);
  // The text comes to 148 bytes: 6 for "Robot ", 90 for the name and 52 for the rest.
  const std::string full = "Robot " + robot + " 尚有未确认执行: Robot 已有活动 Execution";
  ASSERT_GT(full.size(), 123u);
  EXPECT_LE(end.close_reason.size(), 123u);
  EXPECT_TRUE(full.starts_with(end.close_reason)) << end.close_reason;
  EXPECT_TRUE(core::IsValidUTF8(end.close_reason));
  // A UTF-8 character has at most four bytes, so avoiding a split costs at most three of the 123.
  // At least 120 must be left; fewer would mean that too much was cut.
  EXPECT_GT(end.close_reason.size(), 119u);
  // The refusal concerns the newcomer alone; the pilot that holds the robot keeps its session.
  EXPECT_TRUE(app_->Robots().IsOnline("p1"));
  EXPECT_EQ(capture_->Records("Pilot 注册被拒绝").size(), 1u);
}

#ifdef PILOT_SIM_BIN
// Runs the simulator as a separate program against the server. This checks its script commands and
// its printed output, which the other tests do not touch because they use the class.
TEST_F(PilotWiredTest, ThePilotSimProgramPrintsFramesAndTheClose) {
  const std::string credential = Enroll("p1");
  const fs::path script = dir_ / "session.txt";
  {
    // The inner scope closes the stream, so the whole script is on disk before the program is
    // started.
    std::ofstream out(script);
    out << "# register, the reconciliation both ways, then a second register\n"
        << "connect\n"
        << R"(register {"pilot_instance_id":"p1","robot_id":"r1","robot_status":"idle"})"
        << "\n"
        << "read 2\n"
        << R"(register {"pilot_instance_id":"p1","robot_id":"r1"})"
        << "\n"
        << "until-close\n";
  }
  // The parts are joined without quotes, so the path of the program and the server's folder must
  // not contain blanks or other characters that the shell treats specially.
  const std::string command =
      std::string(PILOT_SIM_BIN) + " --addr " + app_->WSAddr() + " --credential " + credential + " " + script.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[4096];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  // Also waits for the program to end. The exit status has to be 0 although the server closed the
  // connection, because the script expects that close.
  EXPECT_EQ(::pclose(pipe), 0) << output;
  std::vector<std::string> lines;
  // Splits at line ends and keeps a last line that lacks one: "a\nb" gives two lines, and so does
  // "a\nb\n", without an empty third.
  for (size_t start = 0, end; start < output.size(); start = end + 1) {
    end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    lines.push_back(output.substr(start, end - start));
  }
  // Two frames and the close. The script lines for connecting and registering print nothing of
  // their own.
  ASSERT_EQ(lines.size(), 3u) << output;
  EXPECT_TRUE(lines[0].starts_with(R"({"type":"reconcile.request","command_id":"cmd-)")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(R"({"type":"reconcile.result","command_id":"cmd-)")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(R"("payload":{"executions":[]}})")) << lines[1];
  EXPECT_EQ(lines[2], "close 1003 未知 Pilot 消息类型");
}
#endif

// ---- ability debugging: the routes, the pilot's commands and reports ----

class AbilityDebugWiredTest : public PilotWiredTest {
 protected:
  // Subscribes to the device events, then registers p1 with an ability instance "arm" that offers
  // two tasks, and acknowledges the reconciliation request so that the next command a test reads
  // is its own.
  void SetUp() override {
    PilotWiredTest::SetUp();
    // A failed ASSERT in the base SetUp merely returns from that function. Going on would use an
    // app_ that may be null.
    if (HasFatalFailure()) return;
    // Made before the pilot connects, so the queue also receives the events of the registration.
    // NextDebugEvent skips those.
    auto sub = app_->Robots().SubscribeDevices(app_->Robots().DeviceSequence());
    ASSERT_TRUE(sub) << sub.error().Message();
    devices_ = *sub;
    Connect(sim_, Enroll("p1"));
    core::Json pilot = PilotRecord("p1", "r1");
    pilot["abilities"] = *core::Parse(R"([{"instance_id":"arm","tasks":["Pick","GetExecution"]}])");
    ASSERT_TRUE(sim_.Register(pilot));
    auto request = sim_.Next(std::chrono::seconds(10), false);
    ASSERT_TRUE(request.command) << request.text;
    ASSERT_TRUE(sim_.Ack(request.command->command_id, true, "", nullptr));
  }
  // The subscription is cancelled while the service it belongs to still exists.
  void TearDown() override {
    devices_.cancel();
    PilotWiredTest::TearDown();
  }
  // The next device event of a debug task (at most 10 s away).
  std::optional<robot::DeviceEvent> NextDebugEvent() {
    // The ten seconds cover the whole search and do not start again with each skipped event, so a
    // stream of other events cannot keep the loop alive.
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    while (auto event = devices_.events->Receive(ctx)) {
      if (event->resource_type == "ability_debug") return event;
    }
    return std::nullopt;
  }
  std::string DebugPath() { return "/api/v1/devices/r1/abilities/debug"; }

  pilotsim::PilotSim sim_;
  robot::DeviceSubscription devices_;
};

// A start is answered at once with a record of status "starting". The same record goes to the
// pilot as the command and to the device stream as an event; later states come from the pilot's
// reports.
TEST_F(AbilityDebugWiredTest, AStartReachesThePilotAndItsReportsBecomeDeviceEvents) {
  auto started = Post(DebugPath(), R"({"ability_instance_id":"arm","task_name":"Pick","input":{"speed":1}})", token_);
  ASSERT_EQ(started.status, 202) << started.body;
  const core::Json record = (*core::Parse(started.body))["debug_execution"];
  const std::string id = record["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("^debug-[0-9a-f-]{36}$"))) << id;
  EXPECT_EQ(record["status"], "starting");
  EXPECT_EQ(record["revision"], 1);

  auto command = sim_.Next();
  ASSERT_TRUE(command.command) << command.text;
  EXPECT_EQ(command.command->type, "ability.debug.start");
  // The pilot gets exactly the record that the HTTP client got, so both sides speak of the debug
  // run under the same id and revision.
  EXPECT_EQ(command.command->payload, record);
  auto event = NextDebugEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "ability_debug.started");
  EXPECT_EQ(event->resource_id, id);
  EXPECT_EQ(event->resource_revision, 1);
  EXPECT_EQ(event->payload, (core::Json{{"debug", record}}));

  // The pilot's reports, handled in the order sent.
  const core::Json running = {{"id", id}, {"robot_id", "r1"}, {"status", "running"}, {"revision", 7.9}};
  ASSERT_TRUE(sim_.Event("ability.debug.status", 1, core::Json{{"debug", running}}));
  // A revision that is not a number counts as 1. The robot_id is absent too, which is accepted;
  // naming a different robot is not.
  ASSERT_TRUE(sim_.Event("ability.debug.status", 2,
                         core::Json{{"debug", {{"id", id}, {"status", "succeeded"}, {"revision", "x"}}}}));
  // Names r2, while this pilot registered for r1. It must produce a log record and no event, which
  // the order of the events read below confirms.
  ASSERT_TRUE(sim_.Event("ability.debug.status", 3,
                         core::Json{{"debug", {{"id", id}, {"robot_id", "r2"}, {"status", "failed"}}}}));
  ASSERT_TRUE(sim_.Event("ability.debug.status", 4,
                         core::Json{{"debug", {{"id", id}, {"status", "stopped"}, {"revision", 9}}}}));
  event = NextDebugEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "ability_debug.running");
  EXPECT_EQ(event->resource_revision, 7);
  // Compared as serialized text, so the order of the keys has to survive as well.
  EXPECT_EQ(core::Marshal(event->payload), core::Marshal(core::Json{{"debug", running}}));
  event = NextDebugEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "ability_debug.succeeded");
  EXPECT_EQ(event->resource_revision, 1);
  // The report naming another robot is refused without an event.
  event = NextDebugEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "ability_debug.stopped");
  EXPECT_EQ(event->resource_revision, 9);
  auto refused = capture_->Records("Pilot 事件处理失败");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["error"], "Ability debug 不属于当前 Pilot Robot");
  EXPECT_EQ(refused[0]["event_type"], "ability.debug.status");
  EXPECT_TRUE(app_->Robots().IsOnline("p1"));
}

// The server does not look the id up before it sends the stop, so the pilot decides what an
// unknown id means.
TEST_F(AbilityDebugWiredTest, AStopOfAnUnknownDebugIdIsSentAsItIs) {
  auto stopped = Post(DebugPath() + "/debug-unknown/stop", "", token_);
  ASSERT_EQ(stopped.status, 202) << stopped.body;
  // No earlier record is consulted, so the answer is built from the request alone, with the status
  // "stopping" and the revision 2.
  EXPECT_EQ(stopped.body,
            R"({"debug_execution":{"id":"debug-unknown","robot_id":"r1","status":"stopping","revision":2}})"
            "\n");
  auto command = sim_.Next();
  ASSERT_TRUE(command.command) << command.text;
  EXPECT_EQ(command.command->type, "ability.debug.stop");
  EXPECT_EQ(core::Marshal(command.command->payload), R"({"debug_id":"debug-unknown"})");
  auto event = NextDebugEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "ability_debug.stopping");
  EXPECT_EQ(event->resource_id, "debug-unknown");
  EXPECT_EQ(event->resource_revision, 2);

  // A declared task that only follows a started one is refused over HTTP
  // before anything is sent.
  auto refused = Post(DebugPath(), R"({"ability_instance_id":"arm","task_name":"GetExecution"})", token_);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body,
            "{\"error\":{\"code\":\"ABILITY_TASK_UNAVAILABLE\",\"message\":\"Ability 实例未声明该调试 Task\"}}\n");
  // A way to prove that nothing was sent: if the refused start had produced a command, it would
  // come out of Next before the result of this reconciliation.
  ASSERT_TRUE(sim_.Reconcile(core::Json::array()));
  auto next = sim_.Next(std::chrono::seconds(10), false);
  ASSERT_TRUE(next.command) << next.text;
  EXPECT_EQ(next.command->type, "reconcile.result");
}

// ---- pilot transfers: /pilot/v1/transfers/<token> ----

class TransferWiredTest : public PilotWiredTest {
 protected:
  // Two enrolled pilots and a running execution of the first. The project belongs to user-b while
  // the credentials were made by the admin, so a test can tell whose name an uploaded artifact is
  // stored under.
  void SetUp() override {
    PilotWiredTest::SetUp();
    // Without this check a failed base SetUp would go on to use a server that may not have
    // started.
    if (HasFatalFailure()) return;
    credential_ = Enroll("p1");
    other_credential_ = Enroll("p2");
    auto project = store::Projects(app_->Store()).CreateProject("user-b", "robots");
    ASSERT_TRUE(project) << project.error().Message();
    store::RobotExecution exec;
    exec.id = "e1";
    exec.project_id = project->id;
    exec.robot_id = "r1";
    exec.pilot_instance_id = "p1";
    exec.request_key = "k1";
    exec.status = "running";
    exec.revision = 1;
    // Saved directly instead of being started through the API. An announcement is accepted for it
    // because its id and pilot match the session.
    ASSERT_TRUE(store::RobotExecutions(app_->Store()).SaveRobotExecution(exec));
  }

  // One request on a connection of its own.
  server::http::ClientResponse Send(const std::string& method, const std::string& target, const std::string& credential,
                                    const std::string& body = "",
                                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    // A new client for each call, so whatever a refused request does to its connection cannot
    // influence the next one.
    server::http::TestClient client(app_->HTTPAddr());
    // An empty credential sends no Authorization header at all, which differs from sending an
    // invalid one.
    if (!credential.empty()) headers.emplace_back("Authorization", "Bearer " + credential);
    server::http::ClientResponse r;
    std::string error;
    EXPECT_TRUE(client.Do(method, target, headers, body, &r, &error)) << method << " " << target << ": " << error;
    return r;
  }
  // Connects p1 through pilot-sim, announces a1 and returns the upload URL
  // sent to it.
  std::string AnnounceAndReadUploadURL(pilotsim::PilotSim& sim, const std::string& local_id) {
    // The caller has already opened the connection. This registers p1, clears the reconciliation
    // request and then announces the artifact, so that the next command is the upload.
    auto request = RegisterAndReadRequest(sim, "p1", "r1");
    EXPECT_TRUE(request.command) << request.text;
    if (request.command) {
      EXPECT_TRUE(sim.Ack(request.command->command_id, true, "", nullptr));
    }
    return Announce(sim, local_id);
  }
  std::string Announce(pilotsim::PilotSim& sim, const std::string& local_id) {
    // Media type and summary are given here because the upload itself carries just the bytes; the
    // stored artifact takes both from the announcement.
    EXPECT_TRUE(sim.Event("artifact.announce", 1,
                          core::Json{{"execution_id", "e1"},
                                     {"local_artifact_id", local_id},
                                     {"media_type", "text/plain"},
                                     {"summary", "gripper log"},
                                     {"size_bytes", 12.7}}));
    auto upload = sim.Next(std::chrono::seconds(10), false);
    EXPECT_TRUE(upload.command) << upload.text;
    // Returns an empty address after a recorded failure, so that the missing command is not
    // dereferenced.
    if (!upload.command) return "";
    EXPECT_EQ(upload.command->type, "artifact.upload");
    return upload.command->payload["upload_url"].get<std::string>();
  }
  // Counts the entries of the artifact folder. Errors go into ec instead of being thrown, so a
  // folder that does not exist yet counts as 0.
  size_t ArtifactFiles() {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(app_->Store().ArtifactDir(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      ++n;
    }
    return n;
  }
  // A file of n bytes "0123456789..." with its modification time set.
  fs::path PackageFile(size_t n, int64_t mtime) {
    fs::path path = dir_ / "grip-1.0.0.zip";
    std::string text;
    // The byte at position i is the digit i % 10, so the content of a range can be worked out:
    // bytes 10 to 19 are "0123456789".
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('0' + i % 10));
    // The stream is a temporary and is closed at the end of this statement. A write that came
    // after the time was set would change it again.
    std::ofstream(path, std::ios::binary) << text;
    // The first entry is the access time, the second the modification time. Whole seconds, because
    // HTTP dates cannot express less.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  std::string credential_, other_credential_;
};

// The whole way of an artifact: announced by the pilot, uploaded to the address it was given,
// stored for the project's owner, and the address worthless afterwards.
TEST_F(TransferWiredTest, AnAnnouncedArtifactIsUploadedOnceAsTheProjectOwners) {
  pilotsim::PilotSim sim;
  Connect(sim, credential_);
  const std::string url = AnnounceAndReadUploadURL(sim, "a1");
  ASSERT_TRUE(std::regex_match(url, std::regex("^/pilot/v1/transfers/[0-9a-f]{48}$"))) << url;
  auto pending = store::RobotExecutions(app_->Store()).GetRobotArtifactMapping("p1", "a1");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->status, "pending");
  EXPECT_EQ(pending->size_bytes, 12);

  // Without a credential the request never reaches the transfer.
  auto anonymous = Send("PUT", url, "", "hello, world");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_NE(anonymous.body.find("PILOT_CREDENTIAL_INVALID"), std::string::npos) << anonymous.body;

  auto put = Send("PUT", url, credential_, "hello, world");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.headers.Get("Content-Type"), "application/json");
  std::smatch m;
  // The answer links the pilot's own reference to the server's new one. The group in the pattern
  // takes out the artifact id for the checks against the store.
  ASSERT_TRUE(std::regex_match(
      put.body, m,
      std::regex(R"re(^\{"local_ref":"pilot-artifact://p1/a1","server_ref":"artifact://(art-[0-9a-f-]{36})",)re"
                 R"re("sync_status":"synced"\}\n$)re")))
      << put.body;
  const std::string artifact_id = m[1];
  auto stored = store::Artifacts(app_->Store()).GetArtifact(artifact_id);
  ASSERT_TRUE(stored) << stored.error().Message();
  // The owner is user-b, who owns the project, and not the admin who enrolled the pilot.
  EXPECT_EQ(stored->meta.owner_id, "user-b");
  EXPECT_EQ(stored->meta.metadata, R"({"source":"pilot"})");
  EXPECT_EQ(stored->meta.media_type, "text/plain");
  EXPECT_EQ(stored->meta.summary, "gripper log");
  EXPECT_EQ(stored->content, "hello, world");
  auto synced = store::RobotExecutions(app_->Store()).GetRobotArtifactMapping("p1", "a1");
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->status, "synced");
  EXPECT_EQ(synced->server_artifact_id, artifact_id);
  // "hello, world" has 12 bytes, which is also what the announced 12.7 was cut down to, so this
  // value fits both sources.
  EXPECT_EQ(synced->size_bytes, 12);

  // The token is used up.
  auto again = Send("PUT", url, credential_, "hello, world");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "传输不存在或已经失效");
  EXPECT_EQ(again.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // The request log names no token.
  const std::string token = url.substr(url.rfind('/') + 1);
  for (const auto& line : capture_->Lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
  // At least the three PUT requests above were logged, so the search before this line did not pass
  // on an empty log.
  EXPECT_GE(capture_->Records("HTTP 请求完成").size(), 3u);
}

// Goes through refusals that must leave the upload token usable, and then one that uses it up.
TEST_F(TransferWiredTest, RefusedTransferRequests) {
  pilotsim::PilotSim sim;
  Connect(sim, credential_);
  const std::string url = AnnounceAndReadUploadURL(sim, "a1");
  const std::string token = url.substr(url.rfind('/') + 1);
  std::string upper = token;
  // The token consists of lower-case hexadecimal digits, so its upper-case form contains letters
  // outside that set.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string method, target, credential;
    int status;
    std::string body;
  } cases[] = {
      {"another method", "DELETE", url, credential_, 405, "method not allowed"},
      {"no token", "GET", "/pilot/v1/transfers/", credential_, 404, "404 page not found"},
      {"extra segments", "PUT", url + "/more", credential_, 404, "传输不存在或已经失效"},
      {"foreign characters", "PUT", "/pilot/v1/transfers/" + upper, credential_, 404, "传输不存在或已经失效"},
      {"another pilot", "PUT", url, other_credential_, 404, "传输不存在或已经失效"},
      // A GET of an upload token leaves it valid.
      {"a GET of an upload", "GET", url, credential_, 404, "传输不存在或已经失效"},
  };
  // All cases share one token, so a case that consumed it would show up in the successful PUT
  // after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send(c.method, c.target, c.credential, c.method == "PUT" ? "data" : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // A 405 has to name the methods that are accepted.
    if (c.status == 405) {
      EXPECT_EQ(r.headers.Get("Allow"), "GET, PUT");
    }
  }
  // None of them used the token up.
  EXPECT_EQ(Send("PUT", url, credential_, "fine").status, 200);

  // A declared length above 2 GiB: refused before the body, the token used up.
  const std::string big_url = Announce(sim, "a2");
  server::http::TestClient raw(app_->HTTPAddr());
  // One byte more than 2 GiB, which is 2147483648. No body follows, so the answer can come only if
  // the server judges the declared length before it reads on.
  const std::string answer = raw.Raw("PUT " + big_url + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + credential_ +
                                     "\r\nContent-Length: 2147483649\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
  EXPECT_TRUE(answer.ends_with("Artifact 超过大小限制")) << answer;
  // Unlike the refusals above, an upload that is too large ends the token: a new attempt with a
  // small body finds nothing.
  EXPECT_EQ(Send("PUT", big_url, credential_, "late").status, 404);
}

// An upload that breaks off must leave neither a file nor a database record, and the mapping must
// not claim to be synced.
TEST_F(TransferWiredTest, ACutShortUploadLeavesNoArtifact) {
  pilotsim::PilotSim sim;
  Connect(sim, credential_);
  const std::string url = AnnounceAndReadUploadURL(sim, "a1");
  // Taken before the upload and compared after it, so that a forgotten temporary file is noticed
  // as well.
  const size_t files_before = ArtifactFiles();
  {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(Endpoint(app_->HTTPAddr()));
    // Promises 100000 bytes and sends 40000, so the server has begun to store the body when the
    // data ends.
    const std::string head = "PUT " + url + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + credential_ +
                             "\r\nContent-Length: 100000\r\n\r\n" + std::string(40000, 'x');
    asio::write(socket, asio::buffer(head));
    // Closes the sending side alone. The server sees the end of the data, while the answer can
    // still be read.
    socket.shutdown(tcp::socket::shutdown_send);
    // The server has finished with the request once it closes.
    std::string answer;
    char buf[4096];
    beast::error_code ec;
    // Reads until the server closes. The last round returns an error with no bytes, so appending
    // after it adds nothing.
    while (!ec) {
      size_t n = socket.read_some(asio::buffer(buf), ec);
      answer.append(buf, n);
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
    EXPECT_TRUE(answer.ends_with("Artifact 上传失败或超过限制")) << answer;
  }
  EXPECT_EQ(ArtifactFiles(), files_before);
  auto artifacts = store::Artifacts(app_->Store()).ListArtifacts(0, 0);
  ASSERT_TRUE(artifacts);
  EXPECT_TRUE(artifacts->empty());
  // Still pending: the failed upload did not mark the artifact as synced.
  EXPECT_EQ(store::RobotExecutions(app_->Store()).GetRobotArtifactMapping("p1", "a1")->status, "pending");
}

// Covers ranges, dates and repeated use of a download address, and then how the address ends.
TEST_F(TransferWiredTest, PackageDownloadsAnswerLikeAStaticFileServer) {
  const int64_t mtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  const fs::path package = PackageFile(1000, mtime);
  // The transfer is added to the service directly, so no skill installation has to be set up
  // first. It is bound to p1, whose credential each request must carry.
  robot::Transfer grant;
  grant.mode = robot::kTransferPackageDownload;
  grant.pilot_instance_id = "p1";
  grant.package_path = package.string();
  grant.expires_at = core::SystemClock().Now().Add(robot::kTransferLifetime);
  // The address is the fixed prefix followed by the token that AddTransfer returns.
  const std::string url = std::string(robot::kTransferPathPrefix) + app_->Robots().AddTransfer(grant);
  std::string whole;
  for (size_t i = 0; i < 1000; ++i) whole.push_back(static_cast<char>('0' + i % 10));
  const std::string modified = "Tue, 14 Nov 2023 22:13:20 GMT";

  // For a file of 1000 bytes, "-5" means the last five, 995 to 999, and a start of 2000 cannot be
  // met and gives 416 with the total size. A malformed range is ignored, as is one whose If-Range
  // date differs from the file's time; both give the whole file.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"whole", {}, 200, whole, ""},
      {"a range", {{"Range", "bytes=10-19"}}, 206, whole.substr(10, 10), "bytes 10-19/1000"},
      {"a suffix", {{"Range", "bytes=-5"}}, 206, whole.substr(995), "bytes 995-999/1000"},
      {"past the end", {{"Range", "bytes=2000-"}}, 416, "", "bytes */1000"},
      {"a malformed range is ignored", {{"Range", "bytes=abc"}}, 200, whole, ""},
      {"not modified", {{"If-Modified-Since", modified}}, 304, "", ""},
      {"modified since", {{"If-Modified-Since", "Mon, 13 Nov 2023 22:13:20 GMT"}}, 200, whole, ""},
      {"a stale If-Range", {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 13 Nov 2023 22:13:20 GMT"}}, 200, whole, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send("GET", url, credential_, "", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range);
    // The date is expected on each of the answers, the 304 and the 416 included.
    EXPECT_EQ(r.headers.Get("Last-Modified"), modified);
    // The type is checked just where a part of the file is sent.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/zip");
    }
  }
  // Downloads may repeat on one connection.
  {
    // One client for both rounds, unlike Send: a partial answer must leave the connection usable
    // for the next request.
    server::http::TestClient client(app_->HTTPAddr());
    for (int i = 0; i < 2; ++i) {
      server::http::ClientResponse r;
      ASSERT_TRUE(client.Do("GET", url, {{"Authorization", "Bearer " + credential_}, {"Range", "bytes=0-2"}}, "", &r));
      EXPECT_EQ(r.body, "012");
      EXPECT_TRUE(r.keep_alive);
    }
  }
  // Another pilot's credential: unknown, and still valid for its own.
  EXPECT_EQ(Send("GET", url, other_credential_).status, 404);
  EXPECT_EQ(Send("GET", url, credential_).status, 200);
  // A package that is gone.
  fs::remove(package);
  // The token is still known here, but its file is missing, so the text differs from that of an
  // invalid token.
  auto gone = Send("GET", url, credential_);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "文件不存在");
  // A PUT with a download token removes it.
  EXPECT_EQ(Send("PUT", url, credential_, "x").body, "传输不存在或已经失效");
  auto after = Send("GET", url, credential_);
  EXPECT_EQ(after.status, 404);
  // The text has changed from the missing file to the missing transfer, which proves that the
  // token itself is gone.
  EXPECT_EQ(after.body, "传输不存在或已经失效");
}

// Artifacts that an execution refers to can be fetched by its pilot through addresses made for
// that purpose.
TEST_F(TransferWiredTest, ArtifactDownloadsOfAnExecution) {
  // Stored for user-b, the owner of the project that the execution belongs to.
  auto artifact = store::Artifacts(app_->Store()).PutUserArtifact("user-b", "image/png", "map", "{}", "PNG bytes");
  ASSERT_TRUE(artifact);
  auto exec = store::RobotExecutions(app_->Store()).GetRobotExecution("e1");
  ASSERT_TRUE(exec);
  // Set on this copy alone and not saved: the downloads are authorized from the execution that is
  // passed in.
  exec->artifact_refs = std::vector<std::string>{"artifact://" + artifact->id};
  auto downloads = app_->Robots().AuthorizeArtifactDownloads(*exec);
  ASSERT_TRUE(downloads) << downloads.error().Message();
  const std::string url = (*downloads)[0]["url"];
  // Unlike an upload, a download can be repeated with the same token.
  for (int i = 0; i < 2; ++i) {
    auto r = Send("GET", url, credential_);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "PNG bytes");
    EXPECT_EQ(r.headers.Get("Content-Type"), "image/png");
    EXPECT_EQ(r.headers.Get("X-Artifact-Ref"), "artifact://" + artifact->id);
  }
  // Removing the artifact does not remove the token. The lookup happens at the time of the
  // download, so the answer is about the missing record.
  ASSERT_TRUE(store::Artifacts(app_->Store()).DeleteArtifact(artifact->id));
  auto gone = Send("GET", url, credential_);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "记录不存在");
}

// ---- robot executions: start, read, list ----

class ExecutionWiredTest : public PilotWiredTest {
 protected:
  // Gives the admin a project and connects p1 for robot r1 with skill "s" in version "1" installed
  // and enabled, which is what a start over HTTP needs. The reconciliation request is
  // acknowledged, so no command is left open.
  void SetUp() override {
    PilotWiredTest::SetUp();
    if (HasFatalFailure()) return;
    // The project must belong to the user behind token_, while other_token_ stands for somebody
    // without access to it.
    auto admin = store::Users(app_->Store()).GetByUsername("admin");
    ASSERT_TRUE(admin);
    auto project = store::Projects(app_->Store()).CreateProject(admin->id, "robots");
    ASSERT_TRUE(project);
    project_id_ = project->id;
    Connect(sim_, Enroll("p1"));
    ASSERT_TRUE(sim_.Register(PilotRecord("p1", "r1"), {pilotproto::InstalledSkillReport("s", "1", true)}));
    auto request = sim_.Next(std::chrono::seconds(10), false);
    ASSERT_TRUE(request.command) << request.text;
    ASSERT_TRUE(sim_.Ack(request.command->command_id, true, "", nullptr));
  }
  std::string StartPath() { return "/api/v1/projects/" + project_id_ + "/robots/r1/skill-executions"; }
  // Waits (at most 10 s) until no command is pending.
  bool AwaitNoPendingCommands() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A command counts as pending until the server has handled its answer, which happens on other
    // threads than that of the test.
    while (app_->Robots().PendingCommands() != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Waits until the pilot's messages sent so far are handled: they are
  // handled in order, so the answer to a reconciliation comes after them.
  // The report names every execution of the robot without a status, so
  // that the reconciliation changes none of them.
  void Flush() {
    // Reads at most 200 executions of the robot, far more than a test here creates. One left out
    // of the report would be taken as lost and be interrupted.
    auto executions = store::RobotExecutions(app_->Store()).ListRobotExecutions("", "r1", 200);
    ASSERT_TRUE(executions);
    core::Json report = core::Json::array();
    for (const auto& exec : *executions) report.push_back({{"execution_id", exec.id}, {"status", ""}});
    ASSERT_TRUE(sim_.Reconcile(report));
    auto answer = sim_.Next(std::chrono::seconds(10), false);
    ASSERT_TRUE(answer.command) << answer.text << answer.error;
    // A different command here means that a test left one unread before it called Flush.
    ASSERT_EQ(answer.command->type, "reconcile.result");
    ASSERT_TRUE(sim_.Ack(answer.command->command_id, true, "", nullptr));
  }
  // Starts an execution of skill "s" and reads its start command; its id.
  std::string StartExecution(const std::string& request_key) {
    // Without a positive answer to the validation the start is refused, so the rule has to be set
    // before the request is sent.
    sim_.SetAckRule("skill.validate_input", {pilotsim::AckRule::Kind::kOk, "", core::Json{{"valid", true}}});
    const std::string body = R"({"skill_name":"s","skill_version":"1","request_key":")" + request_key + "\"}";
    server::http::ClientResponse started;
    // The request does not return until the pilot has answered the validation, so it runs on a
    // second thread while this one plays the pilot. It uses a client of its own, so http_ is not
    // shared between threads.
    std::thread client([&] { started = server::http::TestClient(app_->HTTPAddr()).Post(StartPath(), body, token_); });
    auto validate = sim_.Next();
    auto start = sim_.Next();
    // started is written by the other thread and may be read only after the join.
    client.join();
    EXPECT_TRUE(validate.command && validate.command->type == "skill.validate_input") << validate.text;
    EXPECT_TRUE(start.command && start.command->type == "execution.start") << start.text;
    EXPECT_EQ(started.status, 202) << started.body;
    // Ensures that the acknowledgement of the start has been handled, so it cannot mix with what
    // the test does next.
    EXPECT_TRUE(AwaitNoPendingCommands());
    auto parsed = core::Parse(started.body);
    return parsed && parsed->is_object() ? (*parsed)["execution"]["id"].get<std::string>() : "";
  }
  // A missing execution is recorded as a failure and an empty one is returned, so the caller's
  // checks fail without a crash.
  store::RobotExecution Stored(const std::string& id) {
    auto exec = store::RobotExecutions(app_->Store()).GetRobotExecution(id);
    EXPECT_TRUE(exec) << id;
    return exec ? *exec : store::RobotExecution{};
  }
  // The project events of the execution stored so far, as (type, payload).
  std::vector<std::pair<std::string, core::Json>> ProjectEvents(const std::string& execution_id) {
    std::vector<std::pair<std::string, core::Json>> out;
    auto conn = app_->Store().db().Acquire();
    EXPECT_TRUE(
        conn.Query("SELECT type, payload, project_id, revision FROM events WHERE resource_type = 'robot_execution' "
                   "AND resource_id = ? ORDER BY sequence",
                   {execution_id}, [&](const store::Row& r) {
                     EXPECT_EQ(r.Text(2), project_id_);
                     auto payload = core::Parse(r.Text(1));
                     out.emplace_back(r.Text(0), payload ? *payload : core::Json());
                     return core::Ok();
                   }));
    return out;
  }
  // Waits (at most 10 s) until the execution's project event of that type
  // is stored, and returns all of them.
  std::vector<std::pair<std::string, core::Json>> AwaitProjectEvent(const std::string& execution_id,
                                                                    const std::string& type, size_t count = 1) {
    // Project events reach the table some time after the change that caused them. When the time
    // runs out, the events found so far are returned, so the caller has to check that its event is
    // among them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto events = ProjectEvents(execution_id);
      size_t seen = 0;
      // Adds 1 for each event of the wanted type.
      for (const auto& e : events) seen += e.first == type;
      if (seen >= count || std::chrono::steady_clock::now() > deadline) return events;
      std::this_thread::yield();
    }
  }
  // The device events since the last call.
  std::vector<robot::DeviceEvent> DeviceEvents() {
    std::vector<robot::DeviceEvent> out;
    while (auto event = devices_.events->TryReceive()) out.push_back(std::move(*event));
    return out;
  }
  static std::vector<std::string> Types(const std::vector<robot::DeviceEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.type);
    return out;
  }
  // Observers and a device subscription on the running server.
  void Watch() {
    // The service is given pointers to members of the fixture. They stay valid because TearDown
    // stops the server before the members are destroyed.
    app_->Robots().SetExecutionObservers({&observer_});
    app_->Robots().SetAvailabilityObserver(&availability_);
    auto devices = app_->Robots().SubscribeDevices(app_->Robots().DeviceSequence());
    ASSERT_TRUE(devices);
    devices_ = *devices;
  }
  void TearDown() override {
    // Tests that do not call Watch have no subscription and an empty cancel, which must not be
    // called.
    if (devices_.cancel) devices_.cancel();
    PilotWiredTest::TearDown();
  }

  pilotsim::PilotSim sim_;
  std::string project_id_;
  robot::RecordingExecutionObserver observer_;
  robot::RecordingAvailabilityObserver availability_;
  robot::DeviceSubscription devices_;
};

// A start asks the pilot to validate the input, stores the execution as queued and then sends the
// start command. The rest checks repeated requests, reading, and what others may see.
TEST_F(ExecutionWiredTest, AStartIsValidatedQueuedAndReadBack) {
  // The pilot returns the input with a field added, to show that its version and not the client's
  // is what gets stored.
  sim_.SetAckRule("skill.validate_input",
                  {pilotsim::AckRule::Kind::kOk, "", core::Json{{"valid", true}, {"input", {{"x", 1}, {"n", true}}}}});
  // The blanks around the skill name are removed before the pilot sees it, as the payload of the
  // validation shows.
  const std::string body = R"({"skill_name":" s ","skill_version":"1","request_key":"k1","input":{"x":1}})";
  server::http::ClientResponse started;
  std::thread client([&] { started = server::http::TestClient(app_->HTTPAddr()).Post(StartPath(), body, token_); });
  auto validate = sim_.Next();
  ASSERT_TRUE(validate.command) << validate.text;
  EXPECT_EQ(validate.command->type, "skill.validate_input");
  EXPECT_EQ(core::Marshal(validate.command->payload), R"({"name":"s","version":"1","input":{"x":1}})");
  auto start = sim_.Next();
  client.join();
  ASSERT_TRUE(start.command) << start.text;
  EXPECT_EQ(start.command->type, "execution.start");
  EXPECT_EQ(start.command->payload["execution"]["status"], "queued");
  EXPECT_EQ(start.command->payload["execution"]["revision"], 1);
  EXPECT_EQ(core::Marshal(start.command->payload["artifact_downloads"]), "[]");
  ASSERT_EQ(started.status, 202) << started.body;
  auto execution = (*core::Parse(started.body))["execution"];
  const std::string id = execution["id"];
  EXPECT_EQ(execution["status"], "queued");
  // The stored input contains the field "n" that the pilot added.
  EXPECT_EQ(core::Marshal(execution["input"]), R"({"x":1,"n":true})");
  ASSERT_TRUE(AwaitNoPendingCommands());

  // The same start again: the same execution and no command; another input:
  // a conflict.
  auto again = Post(StartPath(), body, token_);
  ASSERT_EQ(again.status, 202) << again.body;
  EXPECT_EQ((*core::Parse(again.body))["execution"]["id"], id);
  EXPECT_EQ(app_->Robots().PendingCommands(), 0u);
  // The same key with x = 2 instead of 1 is a different request, so returning the old execution
  // would be wrong.
  auto conflict =
      Post(StartPath(), R"({"skill_name":"s","skill_version":"1","request_key":"k1","input":{"x":2}})", token_);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body,
            "{\"error\":{\"code\":\"ROBOT_REQUEST_CONFLICT\",\"message\":\"request_key 已用于不同的 Robot Skill "
            "请求\"}}\n");

  auto list = GetJson("/api/v1/projects/" + project_id_ + "/robot-executions");
  ASSERT_EQ(list["executions"].size(), 1u);
  EXPECT_EQ(list["executions"][0]["id"], id);
  // A cursor that is not a number is read as 0 instead of being refused.
  for (const std::string query : {"", "?after_sequence=abc"}) {
    auto read = GetJson("/api/v1/robot-executions/" + id + query);
    EXPECT_EQ(read["execution"]["id"], id);
    EXPECT_EQ(core::Marshal(read["events"]), "[]");
    EXPECT_EQ(read["has_more"], false);
    EXPECT_EQ(read["next_sequence"], 0);
  }
  // With no events to return the cursor comes back unchanged, even a negative one.
  EXPECT_EQ(GetJson("/api/v1/robot-executions/" + id + "?after_sequence=-3")["next_sequence"], -3);

  // Another user sees none of it.
  auto foreign = http_->Get("/api/v1/robot-executions/" + id, other_token_);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body,
            "{\"error\":{\"code\":\"ROBOT_EXECUTION_NOT_FOUND\",\"message\":\"Robot Execution 不存在\"}}\n");
  EXPECT_EQ(http_->Get("/api/v1/projects/" + project_id_ + "/robot-executions", other_token_).status, 404);
  auto foreign_start = Post(StartPath(), body, other_token_);
  EXPECT_EQ(foreign_start.status, 404);
  EXPECT_NE(foreign_start.body.find("PROJECT_NOT_FOUND"), std::string::npos);
  // A blank key, a name that is not text, an input that is not an object and a body that is not
  // JSON all share one answer, so a client cannot tell them apart by the message.
  for (const char* bad : {R"({"skill_name":"s","skill_version":"1","request_key":"  "})",
                          R"({"skill_name":1,"skill_version":"1","request_key":"k"})",
                          R"({"skill_name":"s","skill_version":"1","request_key":"k","input":[1]})", "nope"}) {
    auto refused = Post(StartPath(), bad, token_);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body,
              "{\"error\":{\"code\":\"BAD_REQUEST\",\"message\":\"skill_name、skill_version 和 request_key "
              "必填\"}}\n");
  }
}

// The pilot did its work and acknowledged the command; it is the content of its answer that
// rejects the input. So the client gets 400 with the pilot's reason.
TEST_F(ExecutionWiredTest, AnInputThePilotRefusesIsTheClientsError) {
  sim_.SetAckRule("skill.validate_input",
                  {pilotsim::AckRule::Kind::kOk, "", core::Json{{"valid", false}, {"error", "x 必须是数字"}}});
  const std::string body = R"({"skill_name":"s","skill_version":"1","request_key":"k1","input":{"x":"a"}})";
  server::http::ClientResponse refused;
  // On a thread of its own, because the request stays open until this thread has let the pilot
  // answer.
  std::thread client([&] { refused = server::http::TestClient(app_->HTTPAddr()).Post(StartPath(), body, token_); });
  auto validate = sim_.Next();
  client.join();
  ASSERT_TRUE(validate.command) << validate.text;
  EXPECT_EQ(validate.command->type, "skill.validate_input");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "{\"error\":{\"code\":\"BAD_REQUEST\",\"message\":\"Robot Skill 输入不满足声明模型: x 必须是数字\"}}\n");
  ASSERT_TRUE(AwaitNoPendingCommands());
  // A refused validation must come before anything is stored, or the robot would be left with an
  // execution that no pilot knows.
  auto executions = store::RobotExecutions(app_->Store()).ListRobotExecutions(project_id_, "r1", 200);
  ASSERT_TRUE(executions);
  EXPECT_TRUE(executions->empty());
}

// The robot is reserved from the moment the validation is sent, before any execution is stored.
// The reservation has to end when the client that asked for it disconnects.
TEST_F(ExecutionWiredTest, AStartWaitingForItsValidationHoldsTheRobotUntilItsClientLeaves) {
  // The simulator receives the command and sends no answer, so the start stays in its waiting
  // state.
  sim_.SetAckRule("skill.validate_input", {pilotsim::AckRule::Kind::kWithheld, "", nullptr});
  {
    asio::io_context ioc;
    // A plain socket, because leaving this scope closes it in the middle of the request; a client
    // call would block until an answer came.
    tcp::socket first(ioc);
    first.connect(Endpoint(app_->HTTPAddr()));
    const std::string body = R"({"skill_name":"s","skill_version":"1","request_key":"k1"})";
    const std::string request = "POST " + StartPath() + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(first, asio::buffer(request));
    // Reading the validation proves that the first start has reached the pilot before the second
    // one is sent.
    auto validate = sim_.Next();
    ASSERT_TRUE(validate.command) << validate.text;
    EXPECT_EQ(validate.command->type, "skill.validate_input");

    // The second request has another key, so it is not a repetition of the first and meets the
    // reservation.
    auto busy = Post(StartPath(), R"({"skill_name":"s","skill_version":"1","request_key":"k2"})", token_);
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, "{\"error\":{\"code\":\"ROBOT_BUSY\",\"message\":\"Robot 已有活动 Execution\"}}\n");
  }
  // The first client has gone: its wait ends and nothing is stored.
  const bool ended = AwaitNoPendingCommands();
  // A start still waiting would keep the server from stopping: the pilot
  // leaving ends it, so that the failure is reported instead of hanging.
  if (!ended) sim_.Close();
  ASSERT_TRUE(ended);
  // The start that was given up has left no execution in the project.
  EXPECT_EQ(GetJson("/api/v1/projects/" + project_id_ + "/robot-executions")["executions"].size(), 0u);
}

// Follows an execution from its start to its end through the journal, the device stream, the
// observers and the project events, and then sends events after the end and twice.
TEST_F(ExecutionWiredTest, PilotEventsCarryAnExecutionToItsEndOnce) {
  Watch();
  const std::string id = StartExecution("k1");
  ASSERT_FALSE(id.empty());
  (void)DeviceEvents();

  // A sequence of 0 leaves the numbering to the server, which gives this first event the number 1.
  ASSERT_TRUE(sim_.Event("skill.started", 0, core::Json{{"execution_id", id}, {"skill_status", "running"}}));
  Flush();
  auto exec = Stored(id);
  EXPECT_EQ(exec.status, "running");
  // Starting stored revision 1, and each applied event adds one.
  EXPECT_EQ(exec.revision, 2);
  auto journal = store::RobotExecutions(app_->Store()).ListRobotExecutionEvents(id, 0, 10);
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->size(), 1u);
  EXPECT_EQ((*journal)[0].sequence, 1);
  EXPECT_EQ((*journal)[0].type, "skill.started");
  auto devices = DeviceEvents();
  ASSERT_EQ(Types(devices), std::vector<std::string>{"skill.started"});
  EXPECT_EQ(devices[0].resource_type, "robot_execution");
  EXPECT_EQ(devices[0].resource_revision, 2);
  EXPECT_EQ(devices[0].payload["execution"]["status"], "running");
  ASSERT_EQ(observer_.Changes().size(), 1u);
  EXPECT_EQ(observer_.Changes()[0].event_type, "skill.started");
  EXPECT_EQ(observer_.Changes()[0].execution.revision, 2);
  auto events = AwaitProjectEvent(id, "skill.started");
  ASSERT_FALSE(events.empty());
  const auto& [type, payload] = events.back();
  EXPECT_EQ(type, "skill.started");
  EXPECT_EQ(payload["execution"]["status"], "running");
  EXPECT_EQ(payload["execution"]["revision"], 2);
  const core::Json& event = payload["event"];
  EXPECT_EQ(event["type"], "skill.started");
  EXPECT_EQ(event["sequence"], 1);
  // The stored payload is what the pilot sent, with the sequence assigned by the server added at
  // its end.
  EXPECT_EQ(core::Marshal(event["payload"]),
            R"({"execution_id":")" + id + R"(","skill_status":"running","sequence":1})");
  EXPECT_TRUE(core::Time::ParseRFC3339(event["created_at"].get<std::string>()));

  // The end frees the robot and tells the availability observer.
  ASSERT_TRUE(sim_.Event("execution.terminal", 0, core::Json{{"execution_id", id}, {"status", "completed"}}));
  Flush();
  // The availability observer is told by a background task, so its record may be incomplete before
  // this returns.
  app_->Robots().WaitBackgroundTasks();
  exec = Stored(id);
  EXPECT_EQ(exec.status, "completed");
  // The pilot sent no progress with the end; a completed execution is set to the full value.
  EXPECT_EQ(exec.progress, std::optional<double>(1));
  EXPECT_TRUE(exec.error.is_null());
  auto pilot = store::RobotPilots(app_->Store()).GetRobotPilot("p1");
  ASSERT_TRUE(pilot);
  EXPECT_EQ(pilot->robot_status, "idle");
  EXPECT_EQ(pilot->current_execution_id, "");
  // The robot is reported idle before the end of the execution, so a client that reacts to the end
  // already knows that the robot is free.
  EXPECT_EQ(Types(DeviceEvents()), (std::vector<std::string>{"robot.idle", "execution.terminal"}));
  EXPECT_EQ(availability_.Robots(), std::vector<std::string>{"r1"});

  // A later event still journals, saves and publishes, but the end stands.
  ASSERT_TRUE(sim_.Event("agent.requested", 0, core::Json{{"execution_id", id}}));
  Flush();
  exec = Stored(id);
  EXPECT_EQ(exec.status, "completed");
  // Started was 2, the end 3, and this event makes it 4, although the status did not change.
  EXPECT_EQ(exec.revision, 4);
  EXPECT_EQ(Types(DeviceEvents()), std::vector<std::string>{"agent.requested"});
  EXPECT_EQ(AwaitProjectEvent(id, "agent.requested").back().first, "agent.requested");

  // The same event twice is applied once.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sim_.Event("skill.log", 5, core::Json{{"execution_id", id}, {"stage", "wave"}}));
  }
  Flush();
  journal = store::RobotExecutions(app_->Store()).ListRobotExecutionEvents(id, 3, 10);
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->size(), 1u);
  EXPECT_EQ((*journal)[0].sequence, 5);
  // One step from 4 to 5 for the two copies; a second one would mean that the repetition had been
  // applied.
  EXPECT_EQ(Stored(id).revision, 5);
  EXPECT_EQ(Types(DeviceEvents()), std::vector<std::string>{"skill.log"});
  // Started, terminal, agent.requested and one skill.log.
  EXPECT_EQ(observer_.Changes().size(), 4u);
  auto stored = AwaitProjectEvent(id, "skill.log");
  EXPECT_EQ(stored.size(), 5u);  // robot.execution.queued and the four applied events
  // The repeated event is dropped without being logged as a failure.
  EXPECT_EQ(capture_->Records("Pilot 事件处理失败").size(), 0u);
}

// When a pilot returns and does not report the execution it had, nobody knows what the robot did
// in between. The execution is interrupted, and the robot stays blocked instead of becoming free.
TEST_F(ExecutionWiredTest, APilotReconnectingWithoutItsExecutionLeavesTheRobotInterrupted) {
  Watch();
  const std::string id = StartExecution("k1");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(sim_.Event("skill.started", 0, core::Json{{"execution_id", id}, {"skill_status", "running"}}));
  Flush();
  sim_.Close();
  // The old session has to be gone first, so that the new registration is a reconnection and not a
  // second connection of the same pilot.
  ASSERT_TRUE(AwaitOffline("p1"));

  // The pilot comes back knowing nothing of the execution.
  pilotsim::PilotSim again;
  // The credential is valid beyond a single connection; back() is the one that SetUp enrolled.
  Connect(again, credentials_.back());
  ASSERT_TRUE(again.Register(PilotRecord("p1", "r1"), {pilotproto::InstalledSkillReport("s", "1", true)}));
  pilotsim::Downlink result;
  // Next answers the server's commands by itself. Others may come before the result, so the loop
  // reads on until the result is there.
  for (;;) {
    result = again.Next();
    ASSERT_TRUE(result.command) << result.text << result.error;
    if (result.command->type == "reconcile.result") break;
  }
  EXPECT_EQ(core::Marshal(result.command->payload), R"({"executions":[]})");

  auto exec = Stored(id);
  EXPECT_EQ(exec.status, "interrupted");
  EXPECT_EQ(core::Marshal(exec.error),
            R"({"code":"PILOT_EXECUTION_MISSING","message":"Pilot 重连后没有该活动 Execution"})");
  EXPECT_EQ(AwaitProjectEvent(id, "robot.execution.interrupted").back().first, "robot.execution.interrupted");
  ASSERT_FALSE(observer_.Changes().empty());
  // The observer is told as well, so whoever waits for the execution learns that it has ended.
  EXPECT_EQ(observer_.Changes().back().event_type, "robot.execution.interrupted");
  auto pilot = store::RobotPilots(app_->Store()).GetRobotPilot("p1");
  ASSERT_TRUE(pilot);
  EXPECT_EQ(pilot->robot_status, "interrupted");
  // The pilot's record still points to the lost execution. This is what makes the following start
  // fail with ROBOT_BUSY.
  EXPECT_EQ(pilot->current_execution_id, id);
  auto busy = Post(StartPath(), R"({"skill_name":"s","skill_version":"1","request_key":"k2"})", token_);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "{\"error\":{\"code\":\"ROBOT_BUSY\",\"message\":\"Robot 已有活动 Execution\"}}\n");
}

// An error from an execution observer during reconciliation is passed up and ends the connection,
// in contrast to a refused event, which is only logged.
TEST_F(ExecutionWiredTest, AReconciliationRefusedByTheObserverEndsTheConnection) {
  Watch();
  const std::string id = StartExecution("k1");
  ASSERT_FALSE(id.empty());
  // Set after the start, so that the start itself goes through and just the reconciliation meets
  // the error.
  observer_.SetError("observer down");
  // The empty report leaves out the active execution, which makes the server interrupt it and call
  // the observer.
  ASSERT_TRUE(sim_.Reconcile(core::Json::array()));
  auto end = sim_.Next(std::chrono::seconds(10), false);
  ASSERT_TRUE(end.closed) << end.text;
  // A normal close: the pilot did nothing wrong and can connect again.
  EXPECT_EQ(end.close_code, 1000);
  // The change made before the observer's refusal stays.
  EXPECT_EQ(Stored(id).status, "interrupted");
  auto warnings = capture_->Records("Pilot Execution 对账失败");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["pilot_instance_id"], "p1");
  EXPECT_EQ(warnings[0]["error"], "observer down");
}

// Three events that the server refuses for different reasons: no execution named, an execution of
// another pilot, and a skill report without a version.
TEST_F(ExecutionWiredTest, RefusedPilotEventsAreLoggedAndKeepTheConnection) {
  // It belongs to p2 and robot r2 and is written straight into the store, so no second pilot has
  // to be connected.
  store::RobotExecution foreign;
  foreign.id = "rex-foreign";
  foreign.project_id = project_id_;
  foreign.robot_id = "r2";
  foreign.pilot_instance_id = "p2";
  foreign.request_key = "k-foreign";
  foreign.status = "running";
  foreign.revision = 1;
  ASSERT_TRUE(store::RobotExecutions(app_->Store()).SaveRobotExecution(foreign));

  ASSERT_TRUE(sim_.Event("foo", 0, core::Json{{"stage", "x"}}));
  ASSERT_TRUE(sim_.Event("execution.terminal", 0, core::Json{{"execution_id", "rex-foreign"}, {"status", "failed"}}));
  ASSERT_TRUE(sim_.Event("skill.status", 0, core::Json{{"name", "s"}}));
  // Returns once the three events are handled. The report it sends lists the executions of r1, so
  // the foreign one is not part of it.
  Flush();
  EXPECT_TRUE(app_->Robots().IsOnline("p1"));
  auto warnings = capture_->Records("Pilot 事件处理失败");
  // The records follow the order in which the events were sent, because the messages of a pilot
  // are handled one after the other.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0]["error"], "Pilot 事件 foo 缺少 execution_id");
  EXPECT_EQ(warnings[0]["event_type"], "foo");
  EXPECT_EQ(warnings[0]["pilot_instance_id"], "p1");
  EXPECT_EQ(warnings[1]["error"], "Execution 不属于当前 Pilot");
  EXPECT_EQ(warnings[2]["error"], "Pilot 事件 skill.status 缺少 name 或 version");
  EXPECT_EQ(Stored("rex-foreign").status, "running");
  // Neither the status nor the revision moved, so the refusal came before any change.
  EXPECT_EQ(Stored("rex-foreign").revision, 1);
}

// A skill report has no execution. It changes the pilot's list of skills and is announced to the
// devices as a change of the robot.
TEST_F(ExecutionWiredTest, ASkillReportReachesTheStoreAndTheDeviceStream) {
  Watch();
  const auto before = store::RobotPilots(app_->Store()).GetRobotPilot("p1");
  ASSERT_TRUE(before);
  ASSERT_TRUE(sim_.Event("skill.status", 0,
                         core::Json{{"name", "t"}, {"version", "2"}, {"enabled", true}, {"status", "installed"}}));
  Flush();
  auto skill = store::RobotPilots(app_->Store()).GetRobotPilotSkill("p1", "t", "2");
  ASSERT_TRUE(skill);
  EXPECT_TRUE(skill->enabled);
  EXPECT_EQ(skill->status, "installed");
  auto after = store::RobotPilots(app_->Store()).GetRobotPilot("p1");
  ASSERT_TRUE(after);
  // The catalog revision grows by one for the new skill, so a reader can notice the change without
  // comparing lists.
  EXPECT_EQ(after->skill_catalog_revision, before->skill_catalog_revision + 1);
  auto devices = DeviceEvents();
  // The type sent to the devices follows from the report's content: "skill.status" with enabled
  // set becomes "skill.enabled".
  ASSERT_EQ(Types(devices), std::vector<std::string>{"skill.enabled"});
  EXPECT_EQ(devices[0].resource_type, "robot");
  EXPECT_EQ(devices[0].resource_id, "r1");
}

// Reading continues from a cursor: next_sequence of one page is the after_sequence of the next,
// and has_more says whether another page is worth asking for.
TEST_F(ExecutionWiredTest, AnExecutionsEventsAreReadFiveHundredAtATime) {
  store::RobotExecution exec;
  exec.id = "rex-paged";
  exec.project_id = project_id_;
  exec.robot_id = "r1";
  exec.pilot_instance_id = "p1";
  exec.request_key = "k-paged";
  exec.status = "running";
  exec.revision = 1;
  ASSERT_TRUE(store::RobotExecutions(app_->Store()).SaveRobotExecution(exec));
  {
    auto conn = app_->Store().db().Acquire();
    // One transaction around all 610 rows, so SQLite commits once instead of after each insert.
    ASSERT_TRUE(conn.Exec("BEGIN"));
    for (int64_t n = 1; n <= 610; ++n) {
      store::RobotExecutionEvent event{exec.id, n, "skill.log", core::Json{{"n", n}}, core::SystemClock().Now()};
      // Written to the table directly, since sending this many events through the pilot would test
      // something else.
      ASSERT_TRUE(conn.Exec("INSERT INTO robot_execution_events (execution_id, sequence, body) VALUES (?, ?, ?)",
                            {exec.id, n, core::Marshal(store::ToJson(event))}));
    }
    ASSERT_TRUE(conn.Exec("COMMIT"));
  }
  auto page = GetJson("/api/v1/robot-executions/rex-paged?after_sequence=10");
  ASSERT_EQ(page["events"].size(), 500u);
  EXPECT_EQ(page["events"][0]["sequence"], 11);
  // After 10 the first event is 11, and 500 events on, the last is 510. Another 100 remain, so
  // has_more is true.
  EXPECT_EQ(page["events"][499]["sequence"], 510);
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(page["next_sequence"], 510);
  // Events 511 to 610, which is 100 and less than a full page.
  auto rest = GetJson("/api/v1/robot-executions/rex-paged?after_sequence=510");
  EXPECT_EQ(rest["events"].size(), 100u);
  EXPECT_EQ(rest["has_more"], false);
  EXPECT_EQ(rest["next_sequence"], 610);
  // At the end the page is empty and the cursor stays at 610, so a client can go on asking with
  // the same value.
  auto none = GetJson("/api/v1/robot-executions/rex-paged?after_sequence=610");
  EXPECT_EQ(core::Marshal(none["events"]), "[]");
  EXPECT_EQ(none["has_more"], false);
  EXPECT_EQ(none["next_sequence"], 610);
}

// A stop is a request: the server marks the execution as stopping and tells the pilot, and the
// final status comes from the pilot's own report.
TEST_F(ExecutionWiredTest, AStopReachesThePilotAndAnEndedExecutionCannotBeStopped) {
  const std::string id = StartExecution("k1");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(sim_.Event("skill.started", 0, core::Json{{"execution_id", id}, {"skill_status", "running"}}));
  Flush();
  const std::string path = "/api/v1/robot-executions/" + id + "/stop";
  // Another user's stop is answered as if the execution did not exist, and the stop that follows
  // shows that it changed nothing.
  auto foreign = Post(path, "{}", other_token_);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_NE(foreign.body.find("ROBOT_EXECUTION_NOT_FOUND"), std::string::npos);

  auto stopped = Post(path, R"({"reason":"enough"})", token_);
  ASSERT_EQ(stopped.status, 202) << stopped.body;
  auto body = *core::Parse(stopped.body);
  EXPECT_EQ(body["execution"]["id"], id);
  EXPECT_EQ(body["execution"]["status"], "stopping");
  auto command = sim_.Next();
  ASSERT_TRUE(command.command) << command.text;
  EXPECT_EQ(command.command->type, "execution.stop");
  // The reason given by the client is passed on to the pilot together with the execution id.
  EXPECT_EQ(core::Marshal(command.command->payload), R"({"execution_id":")" + id + R"(","reason":"enough"})");
  auto events = AwaitProjectEvent(id, "robot.execution.stopping");
  ASSERT_EQ(events.back().first, "robot.execution.stopping");
  // The payload holds the reason and the status reached, so a reader can tell this case from a
  // stop without a pilot, where the status is "interrupted".
  EXPECT_EQ(core::Marshal(events.back().second["event"]["payload"]), R"({"reason":"enough","status":"stopping"})");
  EXPECT_EQ(events.back().second["execution"]["status"], "stopping");

  // The pilot ends it; a second stop is refused.
  ASSERT_TRUE(sim_.Event("execution.terminal", 0,
                         core::Json{{"execution_id", id}, {"status", "stopped"}, {"result", {{"safe", true}}}}));
  Flush();
  EXPECT_EQ(Stored(id).status, "stopped");
  // The empty body is accepted as a stop without a reason; the refusal is about the status, which
  // is final.
  auto again = Post(path, "", token_);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body,
            "{\"error\":{\"code\":\"ROBOT_EXECUTION_NOT_ACTIVE\",\"message\":\"Robot Execution 当前不可停止\"}}\n");
}

// The stop of a device has to name the execution it means, so a late request cannot stop a
// different one that has started since.
TEST_F(ExecutionWiredTest, ADeviceStopAndAnAgentReplyNameTheRobotsExecution) {
  const std::string id = StartExecution("k1");
  ASSERT_FALSE(id.empty());
  const std::string not_found =
      "{\"error\":{\"code\":\"ROBOT_EXECUTION_NOT_FOUND\",\"message\":\"Robot Execution 不存在\"}}\n";
  const std::string required = "{\"error\":{\"code\":\"BAD_REQUEST\",\"message\":\"execution_id 必填\"}}\n";
  // All cases run against an execution that does exist. A wrong robot, a foreign user and an
  // unknown id share one answer; a missing id, an empty one and an unreadable body share the
  // other.
  struct Case {
    const char* name;
    std::string robot;
    std::string body;
    std::string bearer;
    int status;
    std::string answer;
  } refusals[] = {
      {"another robot", "r2", R"({"execution_id":")" + id + "\"}", token_, 404, not_found},
      {"another user", "r1", R"({"execution_id":")" + id + "\"}", other_token_, 404, not_found},
      {"unknown execution", "r1", R"({"execution_id":"rex-nope"})", token_, 404, not_found},
      {"no execution_id", "r1", R"({"reason":"x"})", token_, 400, required},
      {"empty execution_id", "r1", R"({"execution_id":""})", token_, 400, required},
      {"not JSON", "r1", "nope", token_, 400, required},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto refused = Post("/api/v1/devices/" + c.robot + "/stop", c.body, c.bearer);
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(refused.body, c.answer);
  }
  // The refused stops left the execution as it was.
  EXPECT_EQ(Stored(id).status, "queued");

  // The agent's decision goes to the pilot as it was sent.
  const std::string reply = "/api/v1/robot-executions/" + id + "/agent-reply";
  // Any JSON object is accepted and forwarded without being interpreted, so what it means is
  // settled between the agent and the pilot.
  auto replied = Post(reply, R"({"decision":"go","items":[1,2]})", token_);
  ASSERT_EQ(replied.status, 202) << replied.body;
  EXPECT_EQ(replied.body, "{\"accepted\":true}\n");
  auto forwarded = sim_.Next();
  ASSERT_TRUE(forwarded.command) << forwarded.text;
  EXPECT_EQ(forwarded.command->type, "agent.reply");
  EXPECT_EQ(core::Marshal(forwarded.command->payload), R"({"decision":"go","items":[1,2]})");
  // An array is valid JSON but not an object, and is refused like a text that does not parse.
  for (const char* bad : {"[1]", "nope"}) {
    auto refused = Post(reply, bad, token_);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_NE(refused.body.find("BAD_REQUEST"), std::string::npos) << refused.body;
  }
  // The body is fine here, so the refusal rests on the user alone.
  EXPECT_EQ(Post(reply, "{}", other_token_).status, 404);

  auto stopped = Post("/api/v1/devices/r1/stop", R"({"execution_id":")" + id + R"(","reason":"halt"})", token_);
  ASSERT_EQ(stopped.status, 202) << stopped.body;
  auto body = *core::Parse(stopped.body);
  // This route answers with "accepted" beside the execution, whereas the stop by execution id is
  // checked for the execution alone.
  EXPECT_EQ(body["accepted"], true);
  EXPECT_EQ(body["execution"]["status"], "stopping");
  auto command = sim_.Next();
  ASSERT_TRUE(command.command) << command.text;
  // The pilot gets the same kind of payload as from the other stop route, so it needs no second
  // way to handle it.
  EXPECT_EQ(core::Marshal(command.command->payload), R"({"execution_id":")" + id + R"(","reason":"halt"})");
}

// Without a connected pilot nobody can confirm a stop. The client gets 503, and the execution is
// nevertheless interrupted instead of waiting for an answer.
TEST_F(ExecutionWiredTest, AStopWithThePilotGoneInterruptsTheExecution) {
  Watch();
  const std::string id = StartExecution("k1");
  ASSERT_FALSE(id.empty());
  sim_.Close();
  ASSERT_TRUE(AwaitOffline("p1"));
  const std::string offline = "{\"error\":{\"code\":\"PILOT_OFFLINE\",\"message\":\"Pilot 当前不在线\"}}\n";
  // A reply to an offline pilot is refused; the stop after it still finds an active execution to
  // interrupt.
  auto reply = Post("/api/v1/robot-executions/" + id + "/agent-reply", "{}", token_);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, offline);

  auto stopped = Post("/api/v1/robot-executions/" + id + "/stop", R"({"reason":"enough"})", token_);
  EXPECT_EQ(stopped.status, 503);
  EXPECT_EQ(stopped.body, offline);
  // The error answer does not mean that nothing happened: the status and the error are stored, so
  // the cause can be read later.
  auto exec = Stored(id);
  EXPECT_EQ(exec.status, "interrupted");
  EXPECT_EQ(core::Marshal(exec.error), R"({"code":"PILOT_OFFLINE","message":"Pilot 当前不在线"})");
  auto events = AwaitProjectEvent(id, "robot.execution.stopping");
  ASSERT_EQ(events.back().first, "robot.execution.stopping");
  // The event keeps the type of a stop request, but its status says "interrupted", as the stop
  // never reached a pilot.
  EXPECT_EQ(core::Marshal(events.back().second["event"]["payload"]), R"({"reason":"enough","status":"interrupted"})");
  auto calls = observer_.Calls();
  ASSERT_FALSE(calls.empty());
  // The observer gets a different name for the same change than the project event has:
  // interrupted, not stopping.
  EXPECT_EQ(calls.back(), id + R"( robot.execution.interrupted {"reason":"enough"})");
}

}  // namespace
}  // namespace talveron::bootstrap::robot_wiring_test
