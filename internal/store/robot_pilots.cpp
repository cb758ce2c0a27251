// Robot pilots and the skills they report.
#include "internal/store/robot_pilots.h"

#include "internal/store/db.h"
#include "internal/store/robot_bodies.h"
#include "internal/store/robots.h"
#include "internal/store/store.h"

namespace talveron::store {

// ---- pilots ----

core::Status RobotPilots::SaveRobotPilot(const RobotPilot& pilot) {
  auto body = bodies::Encode(pilot);
  if (!body) return core::Fail(body.error());
  auto s = store_.db().Acquire();
  // The robot id is updated too, so a pilot instance that reports another robot moves to it, and
  // ReadActiveRobotPilot then finds it there.
  auto r = s.Exec(
      "INSERT INTO robot_pilots (pilot_instance_id, robot_id, status, last_seen_at, body) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (pilot_instance_id) DO UPDATE SET robot_id = excluded.robot_id, status = excluded.status, "
      "last_seen_at = excluded.last_seen_at, body = excluded.body",
      {pilot.pilot_instance_id, pilot.robot_id, pilot.status, pilot.last_seen_at, *body});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<RobotPilot> ReadRobotPilot(Conn& s, const std::string& pilot_instance_id) {
  return bodies::ReadOne<RobotPilot>(s, "SELECT body FROM robot_pilots WHERE pilot_instance_id = ?",
                                     {pilot_instance_id});
}

// The choice goes by last_seen_at alone and status is not consulted, so the pilot returned is the
// one seen last, whatever its status. A robot without pilots gives ErrNotFound.
core::Result<RobotPilot> ReadActiveRobotPilot(Conn& s, const std::string& robot_id) {
  return bodies::ReadOne<RobotPilot>(
      s, "SELECT body FROM robot_pilots WHERE robot_id = ? ORDER BY last_seen_at DESC LIMIT 1", {robot_id});
}

core::Result<RobotPilot> RobotPilots::GetRobotPilot(const std::string& pilot_instance_id) {
  auto s = store_.db().Acquire();
  return ReadRobotPilot(s, pilot_instance_id);
}

core::Result<RobotPilot> RobotPilots::GetActiveRobotPilot(const std::string& robot_id) {
  auto s = store_.db().Acquire();
  return ReadActiveRobotPilot(s, robot_id);
}

core::Result<std::vector<RobotPilot>> RobotPilots::ListRobotPilots() {
  auto s = store_.db().Acquire();
  return bodies::ReadAll<RobotPilot>(s, "SELECT body FROM robot_pilots ORDER BY robot_id, pilot_instance_id", {});
}

// ---- pilot skills ----

core::Status RobotPilots::SaveRobotPilotSkill(const RobotPilotSkill& skill) {
  auto body = bodies::Encode(skill);
  if (!body) return core::Fail(body.error());
  auto s = store_.db().Acquire();
  // The version is part of the key, so several versions of one skill can be stored side by side
  // for a pilot. Saving the same version again replaces only enabled and the body.
  auto r = s.Exec(
      "INSERT INTO robot_pilot_skills (pilot_instance_id, name, version, enabled, body) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (pilot_instance_id, name, version) DO UPDATE SET enabled = excluded.enabled, body = excluded.body",
      {skill.pilot_instance_id, skill.name, skill.version, skill.enabled, *body});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Status RobotPilots::ReplaceRobotPilotSkills(const std::string& pilot_instance_id,
                                                  std::vector<RobotPilotSkill> skills) {
  // Encode everything first: a record JSON cannot hold fails before any write.
  std::vector<std::string> encoded;
  encoded.reserve(skills.size());
  for (auto& skill : skills) {
    // The id is set before encoding so that the body names the same pilot as the column, whatever
    // id the skill came with. The vector is taken by value, so the caller's copy is not changed.
    skill.pilot_instance_id = pilot_instance_id;
    auto body = bodies::Encode(skill);
    if (!body) return core::Fail(body.error());
    encoded.push_back(std::move(*body));
  }
  // The delete and the inserts take effect together at the commit, so a failed insert does not
  // leave the pilot with half a list.
  auto tx = store_.db().Begin();
  if (!tx) return core::Fail(tx.error());
  // Deleting first removes skills that are no longer reported and frees the keys for the inserts.
  // An empty list therefore just clears the pilot's skills.
  if (auto r = tx->Exec("DELETE FROM robot_pilot_skills WHERE pilot_instance_id = ?", {pilot_instance_id}); !r) {
    return core::Fail(r.error());
  }
  for (size_t i = 0; i < skills.size(); ++i) {
    const auto& skill = skills[i];
    // The index pairs each skill with its text in encoded. There is no ON CONFLICT clause, so two
    // entries with the same name and version make the whole replacement fail.
    auto r = tx->Exec(
        "INSERT INTO robot_pilot_skills (pilot_instance_id, name, version, enabled, body) VALUES (?, ?, ?, ?, ?)",
        {pilot_instance_id, skill.name, skill.version, skill.enabled, encoded[i]});
    if (!r) return core::Fail(r.error());
  }
  return tx->Commit();
}

// The version has to match exactly; there is no fallback to another version of the skill.
core::Result<RobotPilotSkill> RobotPilots::GetRobotPilotSkill(const std::string& pilot_instance_id,
                                                              const std::string& name, const std::string& version) {
  auto s = store_.db().Acquire();
  return bodies::ReadOne<RobotPilotSkill>(
      s, "SELECT body FROM robot_pilot_skills WHERE pilot_instance_id = ? AND name = ? AND version = ?",
      {pilot_instance_id, name, version});
}

// A pilot without skills and an unknown pilot both give an empty list, not an error.
core::Result<std::vector<RobotPilotSkill>> RobotPilots::ListRobotPilotSkills(const std::string& pilot_instance_id) {
  auto s = store_.db().Acquire();
  return bodies::ReadAll<RobotPilotSkill>(
      s, "SELECT body FROM robot_pilot_skills WHERE pilot_instance_id = ? ORDER BY name, version", {pilot_instance_id});
}

}  // namespace talveron::store
