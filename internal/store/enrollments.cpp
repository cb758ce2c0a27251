/*
 * Keeps one-time join codes, the pilot credentials they are exchanged for, and robots' desired
 * skills in the database. An enrollment is saved as pending and then leaves that state once, by a
 * claim or by a revocation. The claim runs in one transaction that marks the enrollment and writes
 * the credential's digest with the same timestamp, and later claims for that pilot use the
 * matching times to find whose enrollment the credential came from. Credential lookups hash the
 * presented text again and match on the digest.
 */
#include "internal/store/enrollments.h"

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/record_rows.h"
#include "internal/store/store.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"

namespace talveron::store {
namespace {

// The column list comes from the same field table that Scan reads rows with, so the two stay in
// step. The condition is pasted into the SQL text, so callers pass fixed text with ? placeholders
// and bind the values separately.
std::string EnrollmentQuery(std::string_view where) {
  static const std::string select = "SELECT " + ColumnList(kPilotEnrollmentFields) + " FROM pilot_enrollments WHERE ";
  return select + std::string(where);
}

// Creators of managed robot instances ("system:<instance>") count as one.
bool SameCreator(const std::string& a, const std::string& b) {
  constexpr std::string_view kSystem = "system:";
  // "system:inst-1" and "system:inst-2" match here, while "system:a" and "user-a" fall through to
  // the plain comparison and differ.
  if (a.starts_with(kSystem) && b.starts_with(kSystem)) return true;
  return a == b;
}

}  // namespace

bool SameEnrollmentCreator(const std::string& a, const std::string& b) { return SameCreator(a, b); }

bool JoinCodeTaken(const core::Error& err) {
  // Relies on SQLite's wording, which names the table and column. A duplicate id names another
  // column and gives false, and renaming the table or column means changing this text too.
  return err.Message().find("UNIQUE constraint failed: pilot_enrollments.code") != std::string::npos;
}

core::Json ToJson(const PilotEnrollment& e) { return kPilotEnrollmentFields.ToJson(e); }

// ---- enrollments ----

core::Status Enrollments::SavePilotEnrollment(const PilotEnrollment& e) {
  static const auto insert = Insert(kPilotEnrollmentFields, "pilot_enrollments");
  auto s = store_.db().Acquire();
  auto r = s.Exec(insert.Sql(), insert.Args(e));
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<PilotEnrollment> Enrollments::GetPilotEnrollment(const std::string& id) {
  auto s = store_.db().Acquire();
  PilotEnrollment e;
  auto found = s.QueryRow(EnrollmentQuery("id = ?"), {id}, [&](const Row& r) {
    e = Scan(kPilotEnrollmentFields, r);
    return core::Ok();
  });
  if (!found) return core::Fail(found.error());
  // The result has two levels: an error means the query failed, while a false value means it ran
  // and matched no row.
  if (!*found) return core::Fail(ErrNotFound);
  return e;
}

core::Result<PilotEnrollment> Enrollments::ClaimPilotEnrollment(const std::string& code,
                                                                const std::string& pilot_instance_id,
                                                                const std::string& credential, core::Time now) {
  // Only the digest of the credential reaches the database.
  const std::string digest = core::Sha256Hex(credential);
  // The checks and both writes share this transaction. Each early return below leaves it
  // uncommitted, so an enrollment marked as claimed does not survive a failed credential write.
  auto tx = store_.db().Begin();
  if (!tx) return core::Fail(tx.error());

  PilotEnrollment e;
  auto found = tx->QueryRow(EnrollmentQuery("code = ?"), {code}, [&](const Row& r) {
    e = Scan(kPilotEnrollmentFields, r);
    return core::Ok();
  });
  if (!found) return core::Fail(found.error());
  if (!*found) return core::Fail(ErrNotFound);
  // Used, revoked or expired (valid only strictly before expires_at).
  if (e.status != kEnrollmentPending || !e.expires_at.After(now)) return core::Fail(ErrRevisionConflict);

  // A still-valid credential of the pilot is replaced only through an
  // enrollment of the creator it came from: another user's join code
  // cannot take over a pilot.
  bool has_valid = false;
  // No row, as on a pilot's first claim, leaves has_valid false, and so does a revoked credential.
  // Either way the creator check is skipped.
  auto current = tx->QueryRow("SELECT revoked_at IS NULL FROM pilot_credentials WHERE pilot_instance_id = ?",
                              {pilot_instance_id}, [&](const Row& r) {
                                has_valid = r.Int(0) != 0;
                                return core::Ok();
                              });
  if (!current) return core::Fail(current.error());
  if (has_valid) {
    bool same = false;
    // A claim writes the same time to claimed_at and created_at, so the join picks the enrollment
    // behind the current credential. After claims at 10 and 30, the credential carries 30 and the
    // enrollment claimed at 10 no longer matches.
    auto sources = tx->Query(
        "SELECT e.created_by FROM pilot_enrollments e JOIN pilot_credentials c "
        "ON c.pilot_instance_id = e.pilot_instance_id AND e.claimed_at = c.created_at "
        "WHERE c.pilot_instance_id = ? AND e.status = ?",
        {pilot_instance_id, kEnrollmentClaimed}, [&](const Row& r) {
          if (SameCreator(r.Text(0), e.created_by)) same = true;
          return core::Ok();
        });
    if (!sources) return core::Fail(sources.error());
    // Also reached when no claimed enrollment matches the credential, so a valid credential of
    // unknown origin is not replaced.
    if (!same) return core::Fail(ErrRevisionConflict);
  }

  auto changed = tx->Exec(
      "UPDATE pilot_enrollments SET status = ?, pilot_instance_id = ?, claimed_at = ? WHERE id = ? AND status = ?",
      {kEnrollmentClaimed, pilot_instance_id, now, e.id, kEnrollmentPending});
  if (!changed) return core::Fail(changed.error());
  // The UPDATE tests for pending again, so zero changed rows means the enrollment left that state
  // and the claim must not go on.
  if (*changed == 0) return core::Fail(ErrRevisionConflict);

  // One row per pilot: a new claim overwrites the digest, which ends lookups by the former
  // credential, and clears any revocation. created_at must be the same now as claimed_at above, or
  // the join on those times finds nothing.
  auto cred = tx->Exec(
      "INSERT INTO pilot_credentials (pilot_instance_id, credential, created_at, revoked_at) VALUES (?, ?, ?, NULL) "
      "ON CONFLICT (pilot_instance_id) DO UPDATE SET credential = excluded.credential, "
      "created_at = excluded.created_at, revoked_at = NULL",
      {pilot_instance_id, digest, now});
  if (!cred) return core::Fail(cred.error());
  if (auto c = tx->Commit(); !c) return core::Fail(c.error());

  // The record was read before the UPDATE, so the three changed fields are set by hand to match
  // the committed row.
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
  // An unknown id and an enrollment already claimed or revoked all change zero rows and cannot be
  // told apart here.
  if (*r == 0) return core::Fail(ErrNotFound);
  return core::Ok();
}

// ---- credentials ----

core::Result<PilotCredential> Enrollments::GetPilotCredential(const std::string& presented) {
  const std::string digest = core::Sha256Hex(presented);
  auto s = store_.db().Acquire();
  PilotCredential c;
  auto found =
      s.QueryRow("SELECT pilot_instance_id, created_at, revoked_at FROM pilot_credentials WHERE credential = ?",
                 {digest}, [&](const Row& r) {
                   c.pilot_instance_id = r.Text(0);
                   c.created_at = r.Time(1);
                   c.revoked_at = r.OptTime(2);
                   return core::Ok();
                 });
  if (!found) return core::Fail(found.error());
  if (!*found) return core::Fail(ErrNotFound);
  // The table holds only the digest, so the text comes from the caller's argument.
  c.credential = presented;
  return c;
}

// ---- desired skills ----

core::Status Enrollments::SaveRobotDesiredSkill(const RobotDesiredSkill& skill) {
  static const auto insert = Insert(kRobotDesiredSkillFields, "robot_desired_skills");
  // Built from insert, so it must be declared after it. The conflict target needs a unique key on
  // (robot_id, name).
  static const std::string sql =
      insert.Sql() +
      " ON CONFLICT (robot_id, name) DO UPDATE SET version = excluded.version, enabled = excluded.enabled, "
      "updated_at = excluded.updated_at";
  auto s = store_.db().Acquire();
  auto r = s.Exec(sql, insert.Args(skill));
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
  static const std::string sql =
      "SELECT " + ColumnList(kRobotDesiredSkillFields) + " FROM robot_desired_skills WHERE robot_id = ? ORDER BY name";
  auto st = s.Query(sql, {robot_id}, [&](const Row& r) {
    out.push_back(Scan(kRobotDesiredSkillFields, r));
    return core::Ok();
  });
  // A robot without skills yields an empty list, not ErrNotFound.
  if (!st) return core::Fail(st.error());
  return out;
}

}  // namespace talveron::store
