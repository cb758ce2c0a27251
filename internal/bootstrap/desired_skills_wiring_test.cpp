// Desired skills in the wired server: the skill routes over real HTTP, the
// skill commands reaching pilot-sim over /ws/pilot, its acknowledgements
// starting the next pass, and the package download it is given.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/bootstrap/app.h"
#include "internal/bootstrap/app_testing.h"
#include "internal/robot/service.h"
#include "internal/server/http/http_testing.h"
#include "internal/skillarchive/skill_zip_testing.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "pkg/core/json.h"
#include "testing/pilotsim/pilot_sim.h"

namespace talveron::bootstrap::desired_skills_wiring_test {
namespace {

constexpr const char* kPassword = "desired-skills-secret";

// Each test gets a running server, an admin token and a credential for pilot p1. The usual path is
// Publish to store a package, Register to connect p1 as robot r1, a route call or Report to change
// what is wanted or what is there, and then Settle to collect the skill commands that followed.
class DesiredSkillsWiredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunningAppOptions options;
    options.admin_password = kPassword;
    options.logger = logger_;
    auto running = RunningApp::Start(std::move(options));
    ASSERT_TRUE(running) << running.error().Message();
    running_ = std::move(*running);
    app_ = &running_->app();
    auto token = running_->Login();
    ASSERT_TRUE(token) << token.error().Message();
    token_ = *token;
    // Enroll sends its first request through Send without a bearer, which falls back to token_, so
    // this has to stay after the login.
    credential_ = Enroll("p1");
  }
  // Ends the server while logger_ and capture_ are still alive. app_ points into running_ and must
  // not be used after this.
  void TearDown() override { running_.reset(); }

  // One request with the admin's token (or the bearer given) on a
  // connection of its own.
  server::http::ClientResponse Send(const std::string& method, const std::string& target, const std::string& body = "",
                                    std::string bearer = "") {
    server::http::TestClient client(app_->HTTPAddr());
    server::http::ClientResponse r;
    std::string error;
    // A non-fatal check, because gtest's fatal ones cannot be used in a function that returns a
    // value. After a failed exchange the caller still receives r, and its own status check fails
    // as well.
    EXPECT_TRUE(client.Do(method, target, {{"Authorization", "Bearer " + (bearer.empty() ? token_ : bearer)}}, body, &r,
                          &error))
        << method << " " << target << ": " << error;
    return r;
  }
  std::pair<int, core::Json> Call(const std::string& method, const std::string& target) {
    auto r = Send(method, target, method == "POST" ? "{}" : "");
    auto parsed = core::Parse(r.body);
    // A body that is not JSON is kept as a JSON string, so a failing status check can still print
    // it.
    return {r.status, parsed ? *parsed : core::Json(r.body)};
  }
  // A pilot credential through a join code of the admin.
  std::string Enroll(const std::string& pilot_id) {
    // Two steps: the admin's request yields a join code, then a client that is given no bearer
    // claims it for pilot_id. The code alone links the two requests.
    auto created = Send("POST", "/api/v1/pilot-enrollments", "{}");
    EXPECT_EQ(created.status, 201) << created.body;
    const std::string code = (*core::Parse(created.body))["enrollment"]["code"];
    server::http::TestClient client(app_->HTTPAddr());
    auto claimed = client.Post("/api/v1/pilot-enrollments/claim",
                               core::Marshal(core::Json{{"join_code", code}, {"pilot_id", pilot_id}}));
    EXPECT_EQ(claimed.status, 200) << claimed.body;
    return (*core::Parse(claimed.body))["credential"];
  }
  // Publishes version of skill s; the package's bytes.
  std::string Publish(const std::string& version) {
    // The archive holds one file, the manifest of s at this version. Its bytes are returned so
    // that a test can compare them with what the pilot downloads.
    const std::string zip = skillarchive::MakeTestZip(
        {skillarchive::ZipFile("s/SKILL.md", skillarchive::RobotSkillManifest("s", version))});
    auto r = Send("POST", "/api/v1/robot-skills", zip);
    EXPECT_EQ(r.status, 201) << r.body;
    return zip;
  }
  // Connects and registers p1 of robot r1 with its skill report.
  void Register(pilotsim::PilotSim& sim, const std::vector<pilotproto::SkillReport>& skills = {}) {
    // credential_ was issued for p1, so the instance id registered below has to be p1 as well.
    // With the default for skills the pilot reports nothing installed.
    ASSERT_TRUE(sim.Connect(app_->WSAddr(), "Bearer " + credential_));
    ASSERT_TRUE(sim.Register(core::Json{{"pilot_instance_id", "p1"},
                                        {"robot_id", "r1"},
                                        {"robot_model", "arm-7"},
                                        {"robot_status", "idle"},
                                        {"ability_framework_status", "ready"}},
                             skills));
  }
  // The skill commands the server has queued for p1 so far, oldest first.
  // Uplinks are handled in order, so once the answer to a reconciliation
  // report arrives, everything pilot-sim sent before it has been handled;
  // then the passes those messages started are waited for, and everything
  // queued before a marker command is read. Nothing is acknowledged.
  std::vector<pilotproto::PilotCommand> Settle(pilotsim::PilotSim& sim) {
    std::vector<pilotproto::PilotCommand> skill_commands;
    // Drops whatever is not a skill command, so other traffic on the connection does not disturb
    // the counts the tests check.
    auto keep = [&](const pilotsim::Downlink& d) {
      if (d.command && d.command->type.starts_with("skill.")) skill_commands.push_back(*d.command);
    };
    // The empty report serves only as a barrier, and its answer ends the first loop. Skill
    // commands that arrive ahead of the answer are kept.
    EXPECT_TRUE(sim.Reconcile(core::Json::array()));
    for (;;) {
      auto d = sim.Next(std::chrono::seconds(10), /*auto_answer=*/false);
      if (!d.command) {
        // Without a command in hand there is nothing to go on with, so the failure is recorded and
        // the commands gathered so far are returned instead of looping on.
        ADD_FAILURE() << "no reconciliation answer: " << d.text << d.error;
        return skill_commands;
      }
      if (d.command->type == "reconcile.result") break;
      keep(d);
    }
    // Has to come between the two loops. If the marker were sent while a pass was still running,
    // that pass's commands could arrive behind the marker and would turn up only in the next
    // Settle.
    app_->Robots().WaitBackgroundTasks();
    auto marker = app_->Robots().SendCommand("p1", "agent.reply", core::Json{{"marker", true}});
    EXPECT_TRUE(marker);
    for (;;) {
      auto d = sim.Next(std::chrono::seconds(10), false);
      if (!d.command) {
        ADD_FAILURE() << "no marker: " << d.text << d.error;
        return skill_commands;
      }
      // Matched by id and not by type, so another "agent.reply" does not end the loop early. If
      // sending the marker failed, the loop runs until Next brings no command.
      if (marker && d.command->command_id == *marker) break;
      keep(d);
    }
    return skill_commands;
  }
  // Gives one string per command, such as skill.enable {"name":"s","version":"1"}. Comparing the
  // whole list then checks number, order and exact payload at once.
  static std::vector<std::string> Describe(const std::vector<pilotproto::PilotCommand>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.type + " " + core::Marshal(c.payload));
    return out;
  }
  // Stores p1's report of s@version as the pilot's "skill.status" would.
  void Report(const std::string& version, const std::string& status, bool enabled) {
    // Writes the row straight into the store, past the server's message handling. Callers
    // therefore start the pass themselves afterwards, by an acknowledgement or with
    // StartDesiredSkillPass.
    store::RobotPilotSkill skill;
    skill.pilot_instance_id = "p1";
    skill.name = "s";
    skill.version = version;
    skill.status = status;
    skill.enabled = enabled;
    ASSERT_TRUE(store::RobotPilots(app_->Store()).SaveRobotPilotSkill(skill));
  }
  // Waits (at most 10 s) until p1 has no session.
  bool AwaitOffline() {
    // A steady clock, so that a change of the system time neither shortens nor lengthens the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (app_->Robots().IsOnline("p1")) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // The order of these members matters: logger_ is initialised from capture_, and running_,
  // declared after both, is destroyed before them.
  std::shared_ptr<store::CaptureWriter> capture_ = std::make_shared<store::CaptureWriter>();
  log::Logger logger_ = log::Logger::New(log::Level::kInfo, capture_);
  std::unique_ptr<RunningApp> running_;
  App* app_ = nullptr;
  std::string token_;
  std::string credential_;
};

TEST_F(DesiredSkillsWiredTest, AnInstallForAnOfflinePilotArrivesWhenItRegistersWithItsPackage) {
  const std::string package = Publish("1");
  {
    // The first session ties r1 to p1 and shows that registering with no skill desired brings no
    // skill command.
    pilotsim::PilotSim first;
    Register(first);
    EXPECT_TRUE(Settle(first).empty());
    first.Close();
  }
  // Closing the client does not mean the server has already dropped the session. Without this wait
  // the install could still find p1 online, and the "offline" status and the zero transfers below
  // would not be certain.
  ASSERT_TRUE(AwaitOffline());

  auto [status, body] = Call("POST", "/api/v1/devices/r1/skills/s/1/install");
  ASSERT_EQ(status, 202) << body;
  EXPECT_EQ(body["accepted"], true);
  EXPECT_EQ(body["desired_skill"]["robot_id"], "r1");
  EXPECT_EQ(body["desired_skill"]["name"], "s");
  EXPECT_EQ(body["desired_skill"]["version"], "1");
  EXPECT_EQ(body["desired_skill"]["enabled"], true);
  EXPECT_EQ(body["robot"]["robot_id"], "r1");
  EXPECT_EQ(body["robot"]["status"], "offline");
  // The desire is accepted, but no download is opened as long as there is no pilot to send it to.
  // The count becomes 1 only after the second registration.
  EXPECT_EQ(app_->Robots().Transfers(), 0u);

  pilotsim::PilotSim sim;
  Register(sim);
  auto commands = Settle(sim);
  ASSERT_EQ(commands.size(), 1u) << testing::PrintToString(Describe(commands));
  EXPECT_EQ(commands[0].type, "skill.install");
  // Needs a name of its own, because the matches in m point into this string.
  const std::string payload = core::Marshal(commands[0].payload);
  std::smatch m;
  // The download path differs from run to run, so it is matched by shape: 48 lower-case hex
  // digits. The anchored pattern also rules out further payload fields.
  ASSERT_TRUE(std::regex_match(
      payload, m,
      std::regex(R"re(^\{"name":"s","version":"1","package_url":"(/pilot/v1/transfers/[0-9a-f]{48})"\}$)re")))
      << payload;
  const std::string url = m[1];
  EXPECT_EQ(app_->Robots().Transfers(), 1u);

  auto download = Send("GET", url, "", credential_);
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, package);
  // Only with the pilot's own credential.
  EXPECT_EQ(Send("GET", url, "", Enroll("p2")).status, 404);
}

// Follows one skill to its goal: install, a report of installed but not enabled, skill.enable, a
// report of enabled, then silence.
TEST_F(DesiredSkillsWiredTest, AcknowledgementsStartTheNextPassUntilTheSkillIsEnabled) {
  Publish("1");
  pilotsim::PilotSim sim;
  Register(sim);
  ASSERT_TRUE(Settle(sim).empty());
  ASSERT_EQ(Call("POST", "/api/v1/devices/r1/skills/s/1/install").first, 202);
  auto install = Settle(sim);
  ASSERT_EQ(install.size(), 1u) << testing::PrintToString(Describe(install));
  ASSERT_EQ(install[0].type, "skill.install");

  // The pilot has installed it (fresh installations are not enabled) and
  // acknowledges.
  Report("1", "installed", false);
  // Comes after Report because the pass it starts looks at the stored status. The other way round,
  // that pass could run before the installation is recorded.
  ASSERT_TRUE(sim.Ack(install[0].command_id, true, "", nullptr));
  auto enable = Settle(sim);
  ASSERT_EQ(Describe(enable), std::vector<std::string>{R"(skill.enable {"name":"s","version":"1"})"});

  Report("1", "installed", true);
  ASSERT_TRUE(sim.Ack(enable[0].command_id, true, "", nullptr));
  EXPECT_TRUE(Settle(sim).empty());
}

// The pilot's "skill.status" reports each start a pass, as its
// acknowledgements do.
TEST_F(DesiredSkillsWiredTest, SkillStatusReportsStartTheNextPassUntilTheSkillIsEnabled) {
  Publish("1");
  pilotsim::PilotSim sim;
  Register(sim);
  ASSERT_TRUE(Settle(sim).empty());
  ASSERT_EQ(Call("POST", "/api/v1/devices/r1/skills/s/1/install").first, 202);
  auto install = Settle(sim);
  ASSERT_EQ(install.size(), 1u) << testing::PrintToString(Describe(install));

  // Unlike Report, this goes over the pilot's connection, so the server itself has to store the
  // status and start the pass.
  ASSERT_TRUE(sim.Event("skill.status", 0,
                        core::Json{{"name", "s"}, {"version", "1"}, {"enabled", false}, {"status", "installed"}}));
  ASSERT_TRUE(sim.Ack(install[0].command_id, true, "", nullptr));
  // The report and the acknowledgement each start a pass, yet exactly one skill.enable may result
  // from the two.
  auto enable = Settle(sim);
  ASSERT_EQ(Describe(enable), std::vector<std::string>{R"(skill.enable {"name":"s","version":"1"})"});

  ASSERT_TRUE(sim.Event("skill.status", 0,
                        core::Json{{"name", "s"}, {"version", "1"}, {"enabled", true}, {"status", "installed"}}));
  // Settled before the acknowledgement is sent, so the report on its own must already leave
  // nothing more to do.
  EXPECT_TRUE(Settle(sim).empty());
  ASSERT_TRUE(sim.Ack(enable[0].command_id, true, "", nullptr));
  EXPECT_TRUE(Settle(sim).empty());
  // Shows that the event reached the store, under pilot, name and version, since this test never
  // calls Report.
  auto stored = store::RobotPilots(app_->Store()).GetRobotPilotSkill("p1", "s", "1");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->enabled);
}

TEST_F(DesiredSkillsWiredTest, QuickRepeatsAndUnsettledStatusesSendNothingMore) {
  Publish("1");
  pilotsim::PilotSim sim;
  Register(sim);
  ASSERT_TRUE(Settle(sim).empty());
  ASSERT_EQ(Call("POST", "/api/v1/devices/r1/skills/s/1/install").first, 202);
  ASSERT_EQ(Call("POST", "/api/v1/devices/r1/skills/s/1/install").first, 202);
  // Both requests were accepted, but the second finds the install already under way: one command
  // and one transfer, not two.
  auto install = Settle(sim);
  ASSERT_EQ(install.size(), 1u) << testing::PrintToString(Describe(install));
  EXPECT_EQ(app_->Robots().Transfers(), 1u);

  // A status the passes leave alone: "failed" (the acknowledgement's pass
  // finds it), or "installed" spelled with a capital.
  Report("1", "failed", false);
  ASSERT_TRUE(sim.Ack(install[0].command_id, true, "", nullptr));
  EXPECT_TRUE(Settle(sim).empty());
  Report("1", "Installed", false);
  // No command is left to acknowledge at this point, so the pass is started directly. Settle then
  // waits for it to end.
  app_->Robots().StartDesiredSkillPass("r1");
  EXPECT_TRUE(Settle(sim).empty());
  // Still the one transfer of the first install, so neither status caused another package to be
  // offered.
  EXPECT_EQ(app_->Robots().Transfers(), 1u);
}

TEST_F(DesiredSkillsWiredTest, ANewVersionIsInstalledBesideTheOldAndDeletingItsDesireUninstallsIt) {
  Publish("1.0");
  Publish("2.0");
  pilotsim::PilotSim sim;
  Register(sim, {pilotproto::InstalledSkillReport("s", "1.0", true)});
  // Version 1.0 is installed but not desired by anyone, and the server leaves it alone.
  ASSERT_TRUE(Settle(sim).empty());

  ASSERT_EQ(Call("POST", "/api/v1/devices/r1/skills/s/2.0/install").first, 202);
  auto install = Settle(sim);
  ASSERT_EQ(install.size(), 1u) << testing::PrintToString(Describe(install));
  EXPECT_EQ(install[0].type, "skill.install");
  EXPECT_EQ(install[0].payload["version"], "2.0");
  Report("2.0", "installed", true);
  ASSERT_TRUE(sim.Ack(install[0].command_id, true, "", nullptr));
  // Version 2.0 was reported as enabled at once, so no skill.enable follows. The silence also
  // shows that 1.0 is not uninstalled.
  EXPECT_TRUE(Settle(sim).empty());

  auto [status, body] = Call("DELETE", "/api/v1/devices/r1/skills/s/2.0");
  ASSERT_EQ(status, 202) << body;
  EXPECT_EQ(body["accepted"], true);
  EXPECT_EQ(body["removed"], true);
  EXPECT_EQ(body["robot"]["robot_id"], "r1");
  // Only the version whose desire was deleted goes. A command for 1.0 would make the list longer
  // and fail the comparison.
  EXPECT_EQ(Describe(Settle(sim)), std::vector<std::string>{R"(skill.uninstall {"name":"s","version":"2.0"})"});
}

}  // namespace
}  // namespace talveron::bootstrap::desired_skills_wiring_test
