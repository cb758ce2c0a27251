// Pilot enrollments (one-time join codes), pilot credentials and the skills
// each robot is meant to have.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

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

// The "enrollment" object of the enrollment answers.
core::Json ToJson(const PilotEnrollment& e);

// A pilot's credential. The database keeps only the SHA-256 digest of
// credential; records handed out carry the text their caller presented.
struct PilotCredential {
  std::string pilot_instance_id;
  std::string credential;
  core::Time created_at;
  std::optional<core::Time> revoked_at;  // absent while valid
};

// A skill a robot is meant to have.
struct RobotDesiredSkill {
  std::string robot_id;
  std::string name;
  std::string version;
  bool enabled = false;
  core::Time updated_at;
};

core::Json ToJson(const RobotDesiredSkill& s);
core::Status FromJson(const core::Json& value, RobotDesiredSkill& out);

}  // namespace talveron::store
