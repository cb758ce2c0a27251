#include "internal/store/enrollments.h"

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"
#include "pkg/core/ids.h"
#include "pkg/core/jsondecode.h"

namespace talveron::store {
namespace {

constexpr std::string_view kEnrollmentColumns =
    "id, code, status, expires_at, created_by, pilot_instance_id, created_at, claimed_at";

PilotEnrollment ScanEnrollment(const Row& r) {
  PilotEnrollment e;
  e.id = r.Text(0);
  e.code = r.Text(1);
  e.status = r.Text(2);
  e.expires_at = r.Time(3);
  e.created_by = r.Text(4);
  e.pilot_instance_id = r.Text(5);
  e.created_at = r.Time(6);
  e.claimed_at = r.OptTime(7);
  return e;
}

std::string EnrollmentQuery(std::string_view where) {
  return "SELECT " + std::string(kEnrollmentColumns) + " FROM pilot_enrollments WHERE " + std::string(where);
}

}  // namespace

core::Json ToJson(const PilotEnrollment& e) {
  core::Json j = core::Json::object();
  j["id"] = e.id;
  core::SetOmitEmpty(j, "code", e.code);
  j["status"] = e.status;
  j["expires_at"] = e.expires_at.FormatRFC3339Nano();
  j["created_by"] = e.created_by;
  core::SetOmitEmpty(j, "pilot_instance_id", e.pilot_instance_id);
  j["created_at"] = e.created_at.FormatRFC3339Nano();
  if (e.claimed_at) j["claimed_at"] = e.claimed_at->FormatRFC3339Nano();
  return j;
}

core::Json ToJson(const RobotDesiredSkill& s) {
  core::Json j = core::Json::object();
  j["robot_id"] = s.robot_id;
  j["name"] = s.name;
  j["version"] = s.version;
  j["enabled"] = s.enabled;
  j["updated_at"] = s.updated_at.FormatRFC3339Nano();
  return j;
}

core::Status FromJson(const core::Json& value, RobotDesiredSkill& out) {
  return core::JsonFields(value, "RobotDesiredSkill")
      .Text("robot_id", out.robot_id)
      .Text("name", out.name)
      .Text("version", out.version)
      .Bool("enabled", out.enabled)
      .Time("updated_at", out.updated_at)
      .Done();
}

// ---- enrollments ----

core::Status Enrollments::SavePilotEnrollment(const PilotEnrollment& e) {
  auto s = store_.db().Acquire();
  auto r = s.Exec("INSERT INTO pilot_enrollments (" + std::string(kEnrollmentColumns) +
                      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  {e.id, e.code, e.status, e.expires_at, e.created_by, e.pilot_instance_id, e.created_at,
                   e.claimed_at});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<PilotEnrollment> Enrollments::GetPilotEnrollment(const std::string& id) {
  auto s = store_.db().Acquire();
  PilotEnrollment e;
  auto found = s.QueryRow(EnrollmentQuery("id = ?"), {id}, [&](const Row& r) {
    e = ScanEnrollment(r);
    return core::Ok();
  });
  if (!found) return core::Fail(found.error());
  if (!*found) return core::Fail(ErrNotFound);
  return e;
}

core::Result<PilotEnrollment> Enrollments::ClaimPilotEnrollment(const std::string& code,
                                                          const std::string& pilot_instance_id,
                                                          const std::string& credential, core::Time now) {
  // Only the digest of the credential reaches the database.
  const std::string digest = core::Sha256Hex(credential);
  auto tx = store_.db().Begin();
  if (!tx) return core::Fail(tx.error());

  PilotEnrollment e;
  auto found = tx->QueryRow(EnrollmentQuery("code = ?"), {code}, [&](const Row& r) {
    e = ScanEnrollment(r);
    return core::Ok();
  });
  if (!found) return core::Fail(found.error());
  if (!*found) return core::Fail(ErrNotFound);
  // Used, revoked or expired (valid only strictly before expires_at).
  if (e.status != kEnrollmentPending || !e.expires_at.After(now)) return core::Fail(ErrRevisionConflict);

  auto changed = tx->Exec(
      "UPDATE pilot_enrollments SET status = ?, pilot_instance_id = ?, claimed_at = ? WHERE id = ? AND status = ?",
      {kEnrollmentClaimed, pilot_instance_id, now, e.id, kEnrollmentPending});
  if (!changed) return core::Fail(changed.error());
  if (*changed == 0) return core::Fail(ErrRevisionConflict);

  auto cred = tx->Exec(
      "INSERT INTO pilot_credentials (pilot_instance_id, credential, created_at, revoked_at) VALUES (?, ?, ?, NULL) "
      "ON CONFLICT (pilot_instance_id) DO UPDATE SET credential = excluded.credential, "
      "created_at = excluded.created_at, revoked_at = NULL",
      {pilot_instance_id, digest, now});
  if (!cred) return core::Fail(cred.error());
  if (auto c = tx->Commit(); !c) return core::Fail(c.error());

  e.status = kEnrollmentClaimed;
  e.pilot_instance_id = pilot_instance_id;
  e.claimed_at = now;
  return e;
}

core::Status Enrollments::RevokePilotEnrollment(const std::string& id) {
  auto s = store_.db().Acquire();
  auto r = s.Exec("UPDATE pilot_enrollments SET status = ? WHERE id = ? AND status = ?",
                  {kEnrollmentRevoked, id, kEnrollmentPending});
  if (!r) return core::Fail(r.error());
  if (*r == 0) return core::Fail(ErrNotFound);
  return core::Ok();
}

// ---- credentials ----

core::Result<PilotCredential> Enrollments::GetPilotCredential(const std::string& presented) {
  const std::string digest = core::Sha256Hex(presented);
  auto s = store_.db().Acquire();
  PilotCredential c;
  auto found = s.QueryRow("SELECT pilot_instance_id, created_at, revoked_at FROM pilot_credentials WHERE credential = ?",
                          {digest}, [&](const Row& r) {
                            c.pilot_instance_id = r.Text(0);
                            c.created_at = r.Time(1);
                            c.revoked_at = r.OptTime(2);
                            return core::Ok();
                          });
  if (!found) return core::Fail(found.error());
  if (!*found) return core::Fail(ErrNotFound);
  c.credential = presented;
  return c;
}

// ---- desired skills ----

core::Status Enrollments::SaveRobotDesiredSkill(const RobotDesiredSkill& skill) {
  auto s = store_.db().Acquire();
  auto r = s.Exec(
      "INSERT INTO robot_desired_skills (robot_id, name, version, enabled, updated_at) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (robot_id, name) DO UPDATE SET version = excluded.version, enabled = excluded.enabled, "
      "updated_at = excluded.updated_at",
      {skill.robot_id, skill.name, skill.version, skill.enabled, skill.updated_at});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Status Enrollments::DeleteRobotDesiredSkill(const std::string& robot_id, const std::string& name) {
  auto s = store_.db().Acquire();
  auto r = s.Exec("DELETE FROM robot_desired_skills WHERE robot_id = ? AND name = ?", {robot_id, name});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<std::vector<RobotDesiredSkill>> Enrollments::ListRobotDesiredSkills(const std::string& robot_id) {
  auto s = store_.db().Acquire();
  std::vector<RobotDesiredSkill> out;
  auto st = s.Query("SELECT robot_id, name, version, enabled, updated_at FROM robot_desired_skills "
                    "WHERE robot_id = ? ORDER BY name",
                    {robot_id}, [&](const Row& r) {
                      RobotDesiredSkill d;
                      d.robot_id = r.Text(0);
                      d.name = r.Text(1);
                      d.version = r.Text(2);
                      d.enabled = r.Bool(3);
                      d.updated_at = r.Time(4);
                      out.push_back(std::move(d));
                      return core::Ok();
                    });
  if (!st) return core::Fail(st.error());
  return out;
}

}  // namespace talveron::store
