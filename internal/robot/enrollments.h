// Pilot enrollment: a logged-in user (or the server for a managed robot
// instance) creates a short-lived six-digit join code; the robot claims it
// with its pilot instance id and receives its credential once; the pilot
// then presents the credential to /ws/pilot and the transfer routes.
//
// The credential is a secret of the pilot: the store keeps only its
// digest, and nothing here logs it. Operations take no lock: the store's
// transaction makes a claim atomic.
#pragma once

#include <cstddef>
#include <string>

#include "internal/store/enrollments.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"

namespace talveron::robot {

// "Pilot credential 无效或已撤销"
extern const core::Error ErrPilotCredentialInvalid;

// How long a join code can be claimed.
inline constexpr core::Duration kEnrollmentLifetime = std::chrono::minutes(5);
// Fresh codes tried after a code that is already stored.
inline constexpr int kJoinCodeRetries = 5;

// Cryptographic random bytes.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual core::Result<std::string> Bytes(size_t n) = 0;
};
// The system's source (OpenSSL).
RandomSource& SystemRandom();

class PilotEnrollments {
 public:
  // All three must outlive the object.
  PilotEnrollments(store::Enrollments& enrollments, const core::Clock& clock, RandomSource& random = SystemRandom())
      : enrollments_(enrollments), clock_(clock), random_(random) {}

  // A pending enrollment of created_by (not blank: "created_by 必填") with
  // a fresh six-digit join code, claimable for 5 minutes. A code that is
  // already stored is replaced by a fresh one, at most 5 times.
  core::Result<store::PilotEnrollment> Create(const std::string& created_by);

  struct Claimed {
    store::PilotEnrollment enrollment;
    std::string credential;  // "pilot_" + 64 lower-case hexadecimal digits
  };
  // Claims the code for the pilot (both trimmed, neither blank: "join_code
  // 和 pilot_id 必填"). The store's ErrNotFound for an unknown code,
  // ErrRevisionConflict for one used, revoked, expired, or of another
  // creator than the pilot's valid credential came from.
  core::Result<Claimed> Claim(const std::string& join_code, const std::string& pilot_id);

  // Pending to revoked; the store's ErrNotFound when no pending enrollment
  // has the id.
  core::Status Revoke(const std::string& id);

  // The pilot instance id of a valid credential (trimmed before the
  // lookup); ErrPilotCredentialInvalid in every other case.
  core::Result<std::string> ValidateCredential(const std::string& presented);

  // The six-digit code of a uniform number below 1,000,000 drawn from the
  // source (leading zeros kept).
  static core::Result<std::string> DrawJoinCode(RandomSource& random);

 private:
  store::Enrollments& enrollments_;
  const core::Clock& clock_;
  RandomSource& random_;
};

}  // namespace talveron::robot
