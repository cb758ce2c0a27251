// Desired skills: storing them, the passes that bring a robot's pilot in
// line with them and the skill commands those passes send.
#include "internal/robot/desired_skills.h"

#include <map>
#include <optional>
#include <utility>

#include "internal/robot/errors.h"
#include "internal/robot/service.h"
#include "internal/store/enrollments.h"
#include "internal/store/errors.h"
#include "internal/store/robot_pilots.h"
#include "internal/store/robot_skill_packages.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"
#include "pkg/pilotproto/pilotproto.h"

namespace talveron::robot {

namespace {

bool BlankDesireField(const std::string& s) { return core::TrimUnicodeSpace(s).empty(); }

// The package URL is filled in for installs alone; the other skill commands leave it empty.
core::Json SkillCommandPayload(const std::string& name, const std::string& version, std::string package_url = "") {
  return pilotproto::ToJson(pilotproto::SkillCommand{name, version, std::move(package_url)});
}

}  // namespace

// Chooses one step at a time. For a desire of "a" version "1" disabled, no report gives kInstall;
// once it is reported installed and enabled the step is kSetEnabled; once reported disabled it is
// kNothing. A version reported as uninstalled is treated like one never reported. Any other status
// gets no command until a new report changes it.
DesiredSkillStep NextDesiredSkillStep(const store::RobotDesiredSkill& desired, const store::RobotPilotSkill* reported) {
  if (reported == nullptr || reported->status == kPilotSkillUninstalled) return DesiredSkillStep::kInstall;
  if (reported->status != kPilotSkillInstalled) return DesiredSkillStep::kNothing;
  return reported->enabled == desired.enabled ? DesiredSkillStep::kNothing : DesiredSkillStep::kSetEnabled;
}

core::Result<store::RobotDesiredSkill> Service::SetDesiredSkill(const std::string& robot_id, const std::string& name,
                                                                const std::string& version, bool enabled) {
  // Rejected before anything is stored. A field of nothing but whitespace counts as missing, but
  // accepted values are stored untrimmed.
  if (BlankDesireField(robot_id) || BlankDesireField(name) || BlankDesireField(version)) {
    return core::Fail(core::Error::WrapText(std::string(kDesiredSkillFieldsRequired), ErrInvalidRequest));
  }
  store::RobotDesiredSkill desired;
  desired.robot_id = robot_id;
  desired.name = name;
  desired.version = version;
  desired.enabled = enabled;
  desired.updated_at = Now();
  // Saved before the pass, which reads the desires back from the store. If the pass then fails,
  // the desire stays stored.
  if (auto saved = enrollments_.SaveRobotDesiredSkill(desired); !saved) return core::Fail(saved.error());
  // An offline pilot, a robot without a pilot and an unpublished version
  // leave the desire for a later pass.
  if (auto pass = ReconcileDesiredSkills(robot_id);
      !pass && !core::Is(pass.error(), ErrPilotOffline) && !core::Is(pass.error(), store::ErrNotFound)) {
    return core::Fail(pass.error());
  }
  return desired;
}

core::Status Service::RemoveDesiredSkill(const std::string& robot_id, const std::string& name) {
  // The desire is read first: its version is the one to uninstall.
  auto desires = enrollments_.ListRobotDesiredSkills(robot_id);
  if (!desires) return core::Fail(desires.error());
  // Stays unset if no desire was stored under this name; then the first reported version of the
  // skill is the one uninstalled.
  std::optional<std::string> desired_version;
  for (const auto& d : *desires) {
    if (d.name == name) desired_version = d.version;
  }
  // Deleted before the uninstall is sent. The acknowledgement of that command starts a new pass,
  // which would install the skill again if it still found the desire.
  if (auto deleted = enrollments_.DeleteRobotDesiredSkill(robot_id, name); !deleted) return deleted;

  auto pilot = pilots_.GetActiveRobotPilot(robot_id);
  if (!pilot) return core::Fail(pilot.error());
  // Offline, the skill stays on the robot.
  if (!IsOnline(pilot->pilot_instance_id)) return core::Ok();
  // A report that cannot be read counts as empty.
  auto reported = pilots_.ListRobotPilotSkills(pilot->pilot_instance_id);
  if (!reported) return core::Ok();
  for (const auto& skill : *reported) {  // by name, then version
    if (skill.name != name) continue;
    if (desired_version && skill.version != *desired_version) continue;
    return UninstallSkill(pilot->pilot_instance_id, skill.name, skill.version);
  }
  return core::Ok();
}

// Compares each desire with the pilot's report for the same name and version and sends at most one
// command for it. Repeating a pass is harmless while a command is unanswered, because
// SendSkillCommandOnce does not queue a second one for the same pair.
core::Status Service::ReconcileDesiredSkills(const std::string& robot_id) {
  auto pilot = pilots_.GetActiveRobotPilot(robot_id);
  if (!pilot) return core::Fail(pilot.error());
  const std::string& pilot_id = pilot->pilot_instance_id;
  if (!IsOnline(pilot_id)) return core::Fail(ErrPilotOffline);
  auto desires = enrollments_.ListRobotDesiredSkills(robot_id);
  if (!desires) return core::Fail(desires.error());
  auto reported = pilots_.ListRobotPilotSkills(pilot_id);
  if (!reported) return core::Fail(reported.error());

  // Holds pointers into reported, which must therefore stay unchanged until the loop is done.
  std::map<std::pair<std::string, std::string>, const store::RobotPilotSkill*> by_version;
  for (const auto& skill : *reported) by_version[{skill.name, skill.version}] = &skill;
  for (const auto& desired : *desires) {  // by name
    auto found = by_version.find({desired.name, desired.version});
    const store::RobotPilotSkill* report = found == by_version.end() ? nullptr : found->second;
    core::Status step = core::Ok();
    switch (NextDesiredSkillStep(desired, report)) {
      case DesiredSkillStep::kNothing:
        break;
      case DesiredSkillStep::kInstall:
        // The desired enabled state is not sent with the install. A later pass compares it once
        // the skill is reported installed.
        step = InstallSkill(pilot_id, desired.name, desired.version);
        break;
      case DesiredSkillStep::kSetEnabled:
        step = SetSkillEnabled(pilot_id, desired.name, desired.version, desired.enabled);
        break;
    }
    // The desires after a failing one wait for the next pass.
    if (!step) return step;
  }
  return core::Ok();
}

void Service::StartDesiredSkillPass(const std::string& robot_id) {
  // robot_id is copied because the task can outlive the call. The task also uses the service
  // itself, which must exist until its background tasks are done.
  background_.Spawn([this, robot_id] {
    // Nothing waits for the outcome: the next report or acknowledgement
    // starts another pass.
    (void)ReconcileDesiredSkills(robot_id);
  });
}

core::Status Service::InstallSkill(const std::string& pilot_instance_id, const std::string& name,
                                   const std::string& version) {
  // Looked up first, so a version without a package gets neither a transfer nor a command.
  // SetDesiredSkill tolerates the not-found error and keeps the desire.
  auto package = skill_packages_.GetRobotSkillPackage(name, version);
  if (!package) return core::Fail(package.error());
  Transfer grant;
  grant.mode = kTransferPackageDownload;
  grant.pilot_instance_id = pilot_instance_id;
  grant.package_path = package->package_path;
  grant.expires_at = Now().Add(kTransferLifetime);
  // Registered before the command is queued, since the pilot may ask for the package as soon as it
  // receives the command.
  const std::string token = AddTransfer(std::move(grant));
  auto sent = SendSkillCommandOnce(pilot_instance_id, std::string(pilotproto::kCmdSkillInstall),
                                   SkillCommandPayload(name, version, std::string(kTransferPathPrefix) + token));
  // This covers a failed send and also a skill command already pending for the same name and
  // version. In the second case the call still succeeds, and a pending install keeps the token it
  // was sent with.
  if (!sent || !sent->queued) {
    // No command names the token: withdraw it.
    core::MutexLock lock(mu_);
    transfers_.erase(token);
  }
  if (!sent) return core::Fail(sent.error());
  return core::Ok();
}

core::Status Service::SetSkillEnabled(const std::string& pilot_instance_id, const std::string& name,
                                      const std::string& version, bool enabled) {
  const std::string_view type = enabled ? pilotproto::kCmdSkillEnable : pilotproto::kCmdSkillDisable;
  // Success means that this command was queued or that another skill command for the pair is still
  // pending. In the latter case the change is left to a later pass.
  auto sent = SendSkillCommandOnce(pilot_instance_id, std::string(type), SkillCommandPayload(name, version));
  if (!sent) return core::Fail(sent.error());
  return core::Ok();
}

core::Status Service::UninstallSkill(const std::string& pilot_instance_id, const std::string& name,
                                     const std::string& version) {
  // No package is needed to uninstall, so no transfer is created. As with the other skill
  // commands, the outcome arrives later as an acknowledgement.
  auto sent = SendSkillCommandOnce(pilot_instance_id, std::string(pilotproto::kCmdSkillUninstall),
                                   SkillCommandPayload(name, version));
  if (!sent) return core::Fail(sent.error());
  return core::Ok();
}

}  // namespace talveron::robot
