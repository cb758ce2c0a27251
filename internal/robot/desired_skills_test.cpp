// Desired skills: the step table, storing and removing desires, and the
// passes that send skill commands to a pilot's session.
#include "internal/robot/desired_skills.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/robot/errors.h"
#include "internal/robot/robot_testing.h"
#include "internal/robot/service.h"
#include "internal/robot/store_areas_testing.h"
#include "internal/store/enrollments.h"
#include "internal/store/errors.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/robot_skill_packages.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::robot {
namespace {

// Each row gives a desire for "s" version "1" and either no report or a report of that same pair,
// because the caller is expected to match name and version before asking. What is left to decide
// depends on the status text and the two enabled flags.
TEST(NextDesiredSkillStep, FollowsTheReportOfTheSameNameAndVersion) {
  struct Case {
    const char* name;
    bool desired_enabled;
    std::optional<store::RobotPilotSkill> reported;
    DesiredSkillStep want;
  };
  auto reported = [](const char* status, bool enabled) {
    store::RobotPilotSkill s;
    s.name = "s";
    s.version = "1";
    s.status = status;
    s.enabled = enabled;
    return std::optional<store::RobotPilotSkill>(s);
  };
  // The desired flag plays no part until the skill is installed: the "uninstalled" row wants
  // kInstall although the desire is disabled. The rows "failed", "Installed" and "installing"
  // differ from their desire in the enabled flag or the status, yet want kNothing, since a status
  // that matches neither constant exactly is left alone.
  const Case cases[] = {
      {"not reported", true, std::nullopt, DesiredSkillStep::kInstall},
      {"uninstalled", false, reported("uninstalled", false), DesiredSkillStep::kInstall},
      {"installed and enabled as desired", true, reported("installed", true), DesiredSkillStep::kNothing},
      {"installed and disabled as desired", false, reported("installed", false), DesiredSkillStep::kNothing},
      {"installed, to enable", true, reported("installed", false), DesiredSkillStep::kSetEnabled},
      {"installed, to disable", false, reported("installed", true), DesiredSkillStep::kSetEnabled},
      {"failed", true, reported("failed", false), DesiredSkillStep::kNothing},
      {"installed with a capital", true, reported("Installed", false), DesiredSkillStep::kNothing},
      {"installing", true, reported("installing", false), DesiredSkillStep::kNothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::RobotDesiredSkill desired;
    desired.name = "s";
    desired.version = "1";
    desired.enabled = c.desired_enabled;
    // &*c.reported is the address of the report inside the optional. It stays valid for the call
    // because the row outlives it.
    EXPECT_EQ(NextDesiredSkillStep(desired, c.reported ? &*c.reported : nullptr), c.want);
  }
}

// Runs a real Service over a test store and a fake clock, and plays the pilot's side by hand:
// Register opens a session, Drain reads what was queued for it, and Ack answers a command. Passes
// started by a registration or an acknowledgement run in the background, so those helpers wait for
// them; SetDesiredSkill runs its pass before it returns, so a test can drain right after it.
class DesiredSkills : public ::testing::Test {
 protected:
  // A connected pilot reporting skills, once the pass its registration
  // started has finished.
  PilotRegistration Register(const std::string& id, const std::string& robot,
                             std::vector<store::RobotPilotSkill> skills = {}) {
    store::RobotPilot p;
    p.pilot_instance_id = id;
    p.robot_id = robot;
    p.robot_status = "idle";
    auto reg = svc_.ConnectWithSkillSnapshot(std::move(p), std::move(skills));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles
    // only in a function returning void.
    EXPECT_TRUE(reg) << reg.error().Message();
    // Without the wait, a Drain that follows could look at the queue before the registration's
    // pass has put its commands there.
    svc_.WaitBackgroundTasks();
    return reg ? *reg : PilotRegistration{};
  }
  static store::RobotPilotSkill Reported(const std::string& name, const std::string& version, const std::string& status,
                                         bool enabled) {
    // Leaves pilot_instance_id blank. A test that saves the report in the store itself has to fill
    // it in first.
    store::RobotPilotSkill s;
    s.name = name;
    s.version = version;
    s.status = status;
    s.enabled = enabled;
    return s;
  }
  void Publish(const std::string& name, const std::string& version) {
    store::RobotSkillPackage pkg;
    pkg.name = name;
    pkg.version = version;
    pkg.category = "robot_skill";
    pkg.package_path = "/packages/" + name + "/" + version + "/package.zip";
    pkg.published_at = clock_.Now();
    // A pass fails with store::ErrNotFound for a version that has no such record, so tests publish
    // before they expect an install.
    ASSERT_TRUE(store::RobotSkillPackages(*ts_).SaveRobotSkillPackage(pkg));
  }
  // The commands queued for the session, oldest first, as "type name@version".
  static std::vector<std::string> Drain(const PilotRegistration& reg, std::vector<PilotCommand>* commands = nullptr) {
    std::vector<std::string> out;
    // TryReceive does not wait, so the loop ends at the first moment the queue is empty. Whatever
    // fills the queue must have finished before.
    while (auto c = reg.commands->TryReceive()) {
      // A command sent without a payload carries no object to look names up in. An empty object
      // takes its place, so such a command reads as its type followed by " @". The reference keeps
      // the temporary alive until the end of the iteration.
      const core::Json& p = c->payload.is_object() ? c->payload : core::Json::object();
      out.push_back(c->type + " " + p.value("name", "") + "@" + p.value("version", ""));
      // The full command is kept for tests that need its command_id to acknowledge it or its
      // payload to inspect it.
      if (commands != nullptr) commands->push_back(*c);
    }
    return out;
  }
  std::vector<store::RobotDesiredSkill> Desires(const std::string& robot) {
    auto list = store::Enrollments(*ts_).ListRobotDesiredSkills(robot);
    EXPECT_TRUE(list) << list.error().Message();
    return list ? *list : std::vector<store::RobotDesiredSkill>{};
  }
  // Acknowledges the command and waits for the pass it started.
  void Ack(const PilotCommand& command, const std::string& pilot = "p1") {
    // Reports success with no error text and no result. The command_id must come from a drained
    // command of the same pilot.
    ASSERT_TRUE(svc_.HandleCommandAckResult(pilot, command.command_id, true, "", nullptr));
    svc_.WaitBackgroundTasks();
  }

  // The order of these members matters: the service is built from the areas, the sink and the
  // clock, and the areas from the store. Members are destroyed in reverse order, so the service
  // goes first, while what it refers to still exists.
  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  RecordingEventSink sink_;
  TestStoreAreas areas_{*ts_};
  Service svc_{areas_.Areas(), sink_, clock_};
};

// Blank means made up of white space, not just empty: a space, a tab with a newline and the
// ideographic space U+3000 are refused, in whichever of the three fields they stand.
TEST_F(DesiredSkills, BlankFieldsStoreNothing) {
  struct Case {
    const char* robot;
    const char* name;
    const char* version;
  } cases[] = {{"", "s", "1"}, {"r1", " ", "1"}, {"r1", "s", "\t\n"}, {"\u3000", "s", "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.robot) + "|" + c.name + "|" + c.version);
    auto set = svc_.SetDesiredSkill(c.robot, c.name, c.version, true);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Message(), "robot_id、name 和 version 必填");
  }
  EXPECT_TRUE(Desires("r1").empty());
  // Looks under the blank robot id as well, where the first row would have landed had it been
  // stored.
  EXPECT_TRUE(Desires("").empty());
}

// Storing a desire and acting on it are separate: the three parts show a robot without a pilot,
// one whose pilot has left, and one whose pass meets a package that does not exist. In each of
// them SetDesiredSkill succeeds, while an explicit ReconcileDesiredSkills returns the reason why
// nothing was sent.
TEST_F(DesiredSkills, ADesireWithoutAnOnlinePilotOrAPackageIsStoredAndSendsNothing) {
  Publish("s", "1");
  // A robot id that no pilot ever used; the values are stored as given.
  auto stored = svc_.SetDesiredSkill("r9", " s ", "1", true);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->robot_id, "r9");
  EXPECT_EQ(stored->name, " s ");
  EXPECT_TRUE(stored->enabled);
  // Exact equality works because the fake clock stands still between the call and the check.
  EXPECT_EQ(stored->updated_at, clock_.Now());
  ASSERT_EQ(Desires("r9").size(), 1u);
  EXPECT_EQ(Desires("r9")[0].name, " s ");
  EXPECT_TRUE(core::Is(svc_.ReconcileDesiredSkills("r9").error(), store::ErrNotFound));

  // A pilot that went offline.
  auto reg = Register("p1", "r1");
  reg.disconnect();
  // The pilot's record is still in the store after the disconnect, which is why the pass answers
  // ErrPilotOffline here and not ErrNotFound as for "r9".
  ASSERT_TRUE(svc_.SetDesiredSkill("r1", "s", "1", true));
  EXPECT_TRUE(core::Is(svc_.ReconcileDesiredSkills("r1").error(), ErrPilotOffline));

  // An online pilot and a version never published: the pass stops there.
  auto online = Register("p2", "r2");
  ASSERT_TRUE(svc_.SetDesiredSkill("r2", "a", "9", true));
  // "s" is published and could be installed, but "a" is handled before it and has no package, so
  // the pass ends before it reaches "s".
  ASSERT_TRUE(svc_.SetDesiredSkill("r2", "s", "1", true));
  EXPECT_TRUE(core::Is(svc_.ReconcileDesiredSkills("r2").error(), store::ErrNotFound));
  EXPECT_TRUE(Drain(online).empty());
  // The failed pass must leave nothing behind: neither a download that no command refers to nor a
  // command waiting for an answer.
  EXPECT_EQ(svc_.Transfers(), 0u);
  EXPECT_EQ(svc_.PendingCommands(), 0u);

  // Published later, the next pass gets past it.
  Publish("a", "9");
  ASSERT_TRUE(svc_.ReconcileDesiredSkills("r2"));
  EXPECT_EQ(Drain(online), (std::vector<std::string>{"skill.install a@9", "skill.install s@1"}));
}

// The desire is stored before the robot has a pilot, so the install can come only from the pass
// that the registration starts. The transfer is created in that pass as well, which is why the
// count is still 0 before it.
TEST_F(DesiredSkills, ARegisteringPilotGetsOneInstallWithItsOwnDownload) {
  Publish("s", "1");
  ASSERT_TRUE(svc_.SetDesiredSkill("r1", "s", "1", true));
  EXPECT_EQ(svc_.Transfers(), 0u);

  auto reg = Register("p1", "r1");
  std::vector<PilotCommand> sent;
  // ASSERT, because the lines below index sent[0].
  ASSERT_EQ(Drain(reg, &sent), std::vector<std::string>{"skill.install s@1"});
  EXPECT_TRUE(sent[0].command_id.starts_with("cmd-"));
  const std::string url = sent[0].payload["package_url"];
  ASSERT_TRUE(url.starts_with("/pilot/v1/transfers/")) << url;
  // The URL is the fixed prefix followed by the token, so cutting off the prefix leaves the key
  // that FindTransfer expects.
  const std::string token = url.substr(std::string("/pilot/v1/transfers/").size());
  EXPECT_TRUE(ValidTransferToken(token)) << token;
  auto grant = svc_.FindTransfer(token, "p1");
  ASSERT_TRUE(grant) << grant.error().Message();
  EXPECT_EQ(grant->mode, kTransferPackageDownload);
  EXPECT_EQ(grant->package_path, "/packages/s/1/package.zip");
  // The grant runs for 30 minutes from its creation. The fake clock has not moved since, so the
  // end can be compared exactly.
  EXPECT_EQ(grant->expires_at, clock_.Now().Add(std::chrono::minutes(30)));
  // The token is tied to the pilot it was made for: another pilot id gets an error with the same
  // token. Neither lookup uses the grant up, as the count of 1 below shows.
  EXPECT_FALSE(svc_.FindTransfer(token, "p2"));
  EXPECT_EQ(svc_.Transfers(), 1u);
}

// The pilot has not answered the first install when the second desire runs its pass, and its
// report still lacks the skill, so the step is kInstall again. The command still waiting for an
// answer must hold back a second one, along with its transfer.
TEST_F(DesiredSkills, DesiresInQuickSuccessionSendOneInstallAndKeepOneTransfer) {
  Publish("s", "1");
  auto reg = Register("p1", "r1");
  ASSERT_TRUE(svc_.SetDesiredSkill("r1", "s", "1", true));
  ASSERT_TRUE(svc_.SetDesiredSkill("r1", "s", "1", true));
  EXPECT_EQ(Drain(reg), std::vector<std::string>{"skill.install s@1"});
  EXPECT_EQ(svc_.Transfers(), 1u);
  EXPECT_EQ(svc_.PendingCommands(), 1u);
}

// Walks one skill to its goal: install, acknowledgement, enable, acknowledgement, silence. Each
// acknowledgement starts the next pass, which reads the stored report anew.
TEST_F(DesiredSkills, AnInstalledSkillIsEnabledInTheNextPassAndThenLeftAlone) {
  Publish("s", "1");
  auto reg = Register("p1", "r1");
  ASSERT_TRUE(svc_.SetDesiredSkill("r1", "s", "1", true));
  std::vector<PilotCommand> sent;
  ASSERT_EQ(Drain(reg, &sent), std::vector<std::string>{"skill.install s@1"});

  // The pilot reports the fresh installation not enabled, then
  // acknowledges: the pass that follows enables it.
  store::RobotPilots pilots(*ts_);
  auto installed = Reported("s", "1", "installed", false);
  installed.pilot_instance_id = "p1";
  // Saving the report directly stands for the pilot's own message. It has to be in the store
  // before Ack, since the pass that Ack starts compares the desire with it.
  ASSERT_TRUE(pilots.SaveRobotPilotSkill(installed));
  Ack(sent[0]);
  std::vector<PilotCommand> enable;
  ASSERT_EQ(Drain(reg, &enable), std::vector<std::string>{"skill.enable s@1"});
  // Enabling needs no package, so the payload holds the name and version without a package_url.
  EXPECT_EQ(core::Marshal(enable[0].payload), R"({"name":"s","version":"1"})");

  // Now report and desire agree, so neither the pass after the acknowledgement nor the one started
  // by hand finds a step to take.
  installed.enabled = true;
  ASSERT_TRUE(pilots.SaveRobotPilotSkill(installed));
  Ack(enable[0]);
  EXPECT_TRUE(Drain(reg).empty());
  svc_.StartDesiredSkillPass("r1");
  svc_.WaitBackgroundTasks();
  EXPECT_TRUE(Drain(reg).empty());

  // Desired disabled: one "skill.disable", sent once however often asked.
  ASSERT_TRUE(svc_.SetDesiredSkill("r1", "s", "1", false));
  // The first "skill.disable" is unanswered and the report still says enabled, so this pass would
  // arrive at the same command. It is not queued twice.
  ASSERT_TRUE(svc_.SetDesiredSkill("r1", "s", "1", false));
  EXPECT_EQ(Drain(reg), std::vector<std::string>{"skill.disable s@1"});
}

// The packages of "f" and "c" are published, so their silence comes from the reported statuses and
// not from a missing download.
TEST_F(DesiredSkills, PassesLeaveOtherVersionsAndUnsettledStatusesAlone) {
  Publish("s", "2.0");
  Publish("f", "1");
  Publish("c", "1");
  auto reg = Register("p1", "r1",
                      {Reported("s", "1.0", "installed", true), Reported("f", "1", "failed", false),
                       Reported("c", "1", "Installed", false), Reported("x", "1", "installed", true)});
  ASSERT_TRUE(svc_.SetDesiredSkill("r1", "f", "1", true));
  ASSERT_TRUE(svc_.SetDesiredSkill("r1", "c", "1", true));
  EXPECT_TRUE(Drain(reg).empty());
  ASSERT_TRUE(svc_.SetDesiredSkill("r1", "s", "2.0", true));
  // Version 1.0 of "s" is reported but is not the version desired, so 2.0 counts as not reported.
  // 1.0 stays as it is, neither disabled nor uninstalled, and so does "x", for which there is no
  // desire.
  EXPECT_EQ(Drain(reg), std::vector<std::string>{"skill.install s@2.0"});
  EXPECT_EQ(Desires("r1").size(), 3u);
  EXPECT_EQ(Desires("r1")[2].version, "2.0");
}

// "s" and "t" are each reported in two versions, so the tests can tell whether the version came
// from the desire or from the order of the report.
TEST_F(DesiredSkills, RemovingADesireUninstallsTheVersionItNamed) {
  auto reg = Register("p1", "r1",
                      {Reported("s", "1.0", "installed", true), Reported("s", "2.0", "installed", false),
                       Reported("t", "1.0", "failed", false), Reported("t", "2.0", "installed", true)});
  Publish("s", "2.0");
  ASSERT_TRUE(svc_.SetDesiredSkill("r1", "s", "2.0", false));
  // 2.0 is reported installed and disabled, just as desired, so storing the desire sends nothing
  // that could mix with the uninstall below.
  ASSERT_TRUE(Drain(reg).empty());

  ASSERT_TRUE(svc_.RemoveDesiredSkill("r1", "s"));
  // 1.0 is reported first, but the desire named 2.0, and the desire decides.
  EXPECT_EQ(Drain(reg), std::vector<std::string>{"skill.uninstall s@2.0"});
  EXPECT_TRUE(Desires("r1").empty());

  // Without a stored desire: the first version reported, whatever its
  // status.
  ASSERT_TRUE(svc_.RemoveDesiredSkill("r1", "t"));
  EXPECT_EQ(Drain(reg), std::vector<std::string>{"skill.uninstall t@1.0"});

  // A desired version the pilot does not report: nothing to uninstall.
  Publish("t", "3.0");
  ASSERT_TRUE(svc_.SetDesiredSkill("r1", "t", "3.0", true));
  // Draining the install here empties the queue, so the check after the removal sees just what the
  // removal sent.
  ASSERT_EQ(Drain(reg), std::vector<std::string>{"skill.install t@3.0"});
  ASSERT_TRUE(svc_.RemoveDesiredSkill("r1", "t"));
  // 1.0 and 2.0 of "t" are still in the report. The fallback to the first reported version applies
  // without a stored desire, not when the desired version is missing from the report.
  EXPECT_TRUE(Drain(reg).empty());
  // Nor a name it does not report.
  ASSERT_TRUE(svc_.RemoveDesiredSkill("r1", "none"));
  EXPECT_TRUE(Drain(reg).empty());
}

// The desire is deleted in both cases, but the results differ: a robot whose pilot is offline
// yields success, while one that no pilot ever used yields ErrNotFound after the deletion.
TEST_F(DesiredSkills, RemovingADesireOfAnOfflineOrUnknownRobotDeletesIt) {
  auto reg = Register("p1", "r1", {Reported("s", "1", "installed", true)});
  reg.disconnect();
  ASSERT_TRUE(svc_.SetDesiredSkill("r1", "s", "1", true));
  ASSERT_TRUE(svc_.RemoveDesiredSkill("r1", "s"));
  EXPECT_TRUE(Desires("r1").empty());
  EXPECT_TRUE(Drain(reg).empty());

  ASSERT_TRUE(svc_.SetDesiredSkill("r9", "s", "1", true));
  auto removed = svc_.RemoveDesiredSkill("r9", "s");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(core::Is(removed.error(), store::ErrNotFound));
  EXPECT_TRUE(Desires("r9").empty());
}

// The store changes first and the command is queued second, so an error from either call does not
// mean that nothing happened. "u" is reported without a desire, so its removal goes straight to
// the uninstall command.
TEST_F(DesiredSkills, AFullQueueFailsAfterTheStoreChangeAndLeavesNoTransfer) {
  Publish("s", "1");
  auto reg = Register("p1", "r1", {Reported("u", "1", "installed", true)});
  // Fills the queue to its limit with commands unrelated to skills, so the next command of
  // whatever kind is refused.
  for (size_t i = 0; i < kPilotCommandQueueSize; ++i) ASSERT_TRUE(svc_.SendCommand("p1", "agent.reply", nullptr));

  auto set = svc_.SetDesiredSkill("r1", "s", "1", true);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), "Pilot 命令队列已满");
  EXPECT_EQ(Desires("r1").size(), 1u);
  // The install needs a transfer for its package_url, so the refused command must take its
  // transfer with it.
  EXPECT_EQ(svc_.Transfers(), 0u);

  auto removed = svc_.RemoveDesiredSkill("r1", "u");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), "Pilot 命令队列已满");

  // Once the pilot has read its queue, the next pass installs.
  Drain(reg);
  ASSERT_TRUE(svc_.ReconcileDesiredSkills("r1"));
  // The stored desire is enough for the retry. The refused uninstall of "u" does not come back,
  // since a pass does not uninstall.
  EXPECT_EQ(Drain(reg), std::vector<std::string>{"skill.install s@1"});
  EXPECT_EQ(svc_.Transfers(), 1u);
}

// Calls Connect directly because Register leaves desired_skills empty. The pilot's list is taken
// over while the store holds no desires for "r1", and the same registration's pass then installs
// from it.
TEST_F(DesiredSkills, ThePilotsOwnDesiresSeedAnEmptyRobotAndAreInstalled) {
  Publish("s", "1");
  store::RobotPilot p;
  p.pilot_instance_id = "p1";
  p.robot_id = "r1";
  store::RobotDesiredSkill own;
  own.name = "s";
  own.version = "1";
  own.enabled = true;
  p.desired_skills = {own};
  auto reg = svc_.Connect(p);
  ASSERT_TRUE(reg);
  svc_.WaitBackgroundTasks();
  EXPECT_EQ(Drain(*reg), std::vector<std::string>{"skill.install s@1"});
  ASSERT_EQ(Desires("r1").size(), 1u);
  // The pilot's entry left robot_id blank; the stored desire carries the id of the robot that the
  // pilot registered for.
  EXPECT_EQ(Desires("r1")[0].robot_id, "r1");
}

}  // namespace
}  // namespace talveron::robot
