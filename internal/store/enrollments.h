// Pilot enrollments (one-time join codes), pilot credentials and the skills
// each robot is meant to have.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"
#include "pkg/pilotproto/records.h"

namespace talveron::store {

class Store;

inline constexpr std::string_view kEnrollmentPending = "pending";
inline constexpr std::string_view kEnrollmentClaimed = "claimed";
inline constexpr std::string_view kEnrollmentRevoked = "revoked";

// One row of pilot_enrollments.
struct PilotEnrollment {
  std::string id;    // "pen-" + UUID
  std::string code;  // six decimal digits; omitted when empty
  std::string status;
  core::Time expires_at;
  std::string created_by;
  std::string pilot_instance_id;  // omitted when empty; set by the claim
  core::Time created_at;
  std::optional<core::Time> claimed_at;  // omitted when absent
};

// The row's columns and the "enrollment" object of the enrollment answers.
inline constexpr auto kPilotEnrollmentFields = core::Fields<PilotEnrollment>(
    "PilotEnrollment", core::Field("id", &PilotEnrollment::id), core::Field("code", &PilotEnrollment::code).OmitEmpty(),
    core::Field("status", &PilotEnrollment::status), core::Field("expires_at", &PilotEnrollment::expires_at),
    core::Field("created_by", &PilotEnrollment::created_by),
    core::Field("pilot_instance_id", &PilotEnrollment::pilot_instance_id).OmitEmpty(),
    core::Field("created_at", &PilotEnrollment::created_at), core::Field("claimed_at", &PilotEnrollment::claimed_at));

core::Json ToJson(const PilotEnrollment& e);

// A pilot's credential. The database keeps only the SHA-256 digest of
// credential; records handed out carry the text their caller presented.
struct PilotCredential {
  std::string pilot_instance_id;
  std::string credential;
  core::Time created_at;
  std::optional<core::Time> revoked_at;  // absent while valid
};

// A skill a robot is meant to have: the pilot protocol's record, whose
// field names are the columns of robot_desired_skills.
using pilotproto::FromJson;
using pilotproto::kRobotDesiredSkillFields;
using pilotproto::RobotDesiredSkill;
using pilotproto::ToJson;

// Whether two enrollment creators count as the same: equal, or both
// "system:" (managed robot instances).
bool SameEnrollmentCreator(const std::string& a, const std::string& b);

// Whether an error of SavePilotEnrollment says that the join code is
// already stored.
bool JoinCodeTaken(const core::Error& err);

// Pilot enrollments, pilot credentials and robots' desired skills.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class Enrollments {
 public:
  explicit Enrollments(Store& store) : store_(store) {}

  // Inserts all columns; a stored id or code fails with the unique-constraint error.
  core::Status SavePilotEnrollment(const PilotEnrollment& enrollment);
  core::Result<PilotEnrollment> GetPilotEnrollment(const std::string& id);
  // Claims the pending, unexpired enrollment with this code for the pilot
  // and stores the credential's digest as the pilot's only credential.
  // ErrNotFound for an unknown code; ErrRevisionConflict when it was used,
  // revoked or has expired (expires_at <= now), and when the pilot has a
  // valid credential that came from an enrollment of another creator
  // (SameEnrollmentCreator). Nothing is written on failure.
  core::Result<PilotEnrollment> ClaimPilotEnrollment(const std::string& code, const std::string& pilot_instance_id,
                                                     const std::string& credential, core::Time now);
  // Pending -> revoked; ErrNotFound when no pending enrollment has the id.
  core::Status RevokePilotEnrollment(const std::string& id);
  // The credential whose digest matches the presented text, revoked or
  // not, carrying the presented text; ErrNotFound when none.
  core::Result<PilotCredential> GetPilotCredential(const std::string& presented);
  // Inserts, or replaces version, enabled and updated_at of the same (robot, name).
  core::Status SaveRobotDesiredSkill(const RobotDesiredSkill& skill);
  // Deleting a missing row is no error.
  core::Status DeleteRobotDesiredSkill(const std::string& robot_id, const std::string& name);
  // Ordered by name.
  core::Result<std::vector<RobotDesiredSkill>> ListRobotDesiredSkills(const std::string& robot_id);

 private:
  Store& store_;
};

}  // namespace talveron::store
