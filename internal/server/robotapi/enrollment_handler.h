// The pilot enrollment routes of the API: a logged-in user creates a join
// code, the robot claims it without a token (public route) and receives
// its pilot credential once, the creator may revoke a pending code.
//
// Failed claims count per client address in a limiter (5 per 60 s, then
// 429). Neither the handler nor the routes log anything, so the credential
// appears only in the claim's answer.
#pragma once

#include <chrono>

#include "internal/server/api/router.h"
#include "internal/server/auth/limiter.h"
#include "internal/server/http/request.h"
#include "internal/server/http/response.h"

namespace talveron::app {
class Robots;
}
namespace talveron::robot {
class PilotEnrollments;
}

namespace talveron::server::robotapi {

// The claim limiter's rule.
inline constexpr int kClaimFailureLimit = 5;
inline constexpr core::Duration kClaimFailureWindow = std::chrono::seconds(60);

class EnrollmentHandler {
 public:
  // All three must outlive the handler.
  EnrollmentHandler(robot::PilotEnrollments& enrollments, app::Robots& robots, auth::AttemptLimiter& claims)
      : enrollments_(enrollments), robots_(robots), claims_(claims) {}

  // POST /pilot-enrollments: 201 {"enrollment"} created by the caller.
  void HandleCreate(http::ResponseWriter& w, http::Request& r);
  // POST /pilot-enrollments/claim (public): 200 {"enrollment", "pilot_id",
  // "credential", "websocket_path"}; 400 for a blank join_code or pilot_id,
  // 409 PILOT_ENROLLMENT_INVALID for a code that cannot be claimed, 429
  // once the address has failed 5 times within 60 s.
  void HandleClaim(http::ResponseWriter& w, http::Request& r);
  // DELETE /pilot-enrollments/{id}: 204; 404 PILOT_ENROLLMENT_NOT_FOUND for
  // another user's or an unknown enrollment, 404 ROBOT_NOT_FOUND for one no
  // longer pending.
  void HandleRevoke(http::ResponseWriter& w, http::Request& r);

 private:
  robot::PilotEnrollments& enrollments_;
  app::Robots& robots_;
  auth::AttemptLimiter& claims_;
};

// The three routes under "/api/v1/pilot-enrollments".
api::RouteModule EnrollmentRoutes(EnrollmentHandler& handler);

}  // namespace talveron::server::robotapi
