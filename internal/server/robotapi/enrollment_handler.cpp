/*
 * Issues join codes to users, lets a pilot trade one for a credential, and lets the creator revoke
 * one. Create and revoke work on the user id from the request context; a claim is judged by its
 * join code, with failures counted in claims_ by remote IP. The handler asks claims_ before it
 * reads the body, and records a failure after an incomplete body or a refused code. Changes go
 * through enrollments_, while robots_ is read to find an enrollment's creator.
 */
#include "internal/server/robotapi/enrollment_handler.h"

#include <algorithm>
#include <string>

#include "internal/app/errors.h"
#include "internal/app/robots.h"
#include "internal/robot/enrollments.h"
#include "internal/server/auth/context.h"
#include "internal/server/http/body.h"
#include "internal/server/http/write.h"
#include "internal/server/robotapi/robots_handler.h"
#include "pkg/core/json.h"
#include "pkg/core/text.h"
#include "pkg/pilotproto/pilotproto.h"

namespace talveron::server::robotapi {

namespace {

// A text member of the claim body; another type or a body that is not an
// object reads as "" (the claim then answers that both are required).
std::string TextMember(const core::Result<core::Json>& body, const char* key) {
  if (!body || !body->is_object()) return "";
  auto it = body->find(key);
  if (it == body->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

void EnrollmentHandler::HandleCreate(http::ResponseWriter& w, http::Request& r) {
  auto created = enrollments_.Create(auth::UserIDFromContext(r.ctx));
  if (!created) return WriteRobotError(w, created.error());
  core::Json body = core::Json::object();
  body["enrollment"] = ToJson(*created);
  http::WriteJSON(w, 201, body);
}

void EnrollmentHandler::HandleClaim(http::ResponseWriter& w, http::Request& r) {
  const std::string client = r.RemoteIP();
  if (auto wait = claims_.Blocked(client)) {
    // Rounds the wait up to whole seconds by adding one second less a nanosecond before the cut:
    // 1.2 s gives 2, exactly 3 s gives 3. A wait of 0 would give 0, so max lifts it to 1.
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(*wait + std::chrono::seconds(1) - std::chrono::nanoseconds(1));
    w.Header().Set("Retry-After", std::to_string(std::max<int64_t>(1, seconds.count())));
    return http::WriteError(w, 429, "TOO_MANY_REQUESTS", "加入码认领失败次数过多，请稍后再试");
  }
  auto request = http::ReadJSONBody(r);
  const std::string join_code = TextMember(request, "join_code");
  const std::string pilot_id = TextMember(request, "pilot_id");
  // Trimming is for this check only; Claim gets both texts as sent. An incomplete body counts as a
  // failure too.
  if (core::TrimUnicodeSpace(join_code).empty() || core::TrimUnicodeSpace(pilot_id).empty()) {
    claims_.RecordFailure(client);
    return http::WriteError(w, 400, "BAD_REQUEST", "join_code 和 pilot_id 必填");
  }
  auto claimed = enrollments_.Claim(join_code, pilot_id);
  if (!claimed) {
    // Only these two errors count against the client, and they share one 409. Other errors go to
    // WriteRobotError uncounted.
    if (core::Is(claimed.error(), app::ErrNotFound) || core::Is(claimed.error(), app::ErrRevisionConflict)) {
      claims_.RecordFailure(client);
      return http::WriteError(w, 409, "PILOT_ENROLLMENT_INVALID", "加入码不存在、已使用或已过期");
    }
    return WriteRobotError(w, claimed.error());
  }
  core::Json body = core::Json::object();
  body["enrollment"] = ToJson(claimed->enrollment);
  body["pilot_id"] = pilot_id;
  body["credential"] = claimed->credential;
  body["websocket_path"] = pilotproto::kWebSocketPath;
  // The credential is shown once: no cache keeps the answer.
  w.Header().Set("Cache-Control", "no-store");
  http::WriteJSON(w, 200, body);
}

void EnrollmentHandler::HandleRevoke(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.Param("id");
  auto enrollment = robots_.Enrollment(id);
  // Another user's enrollment gets the same 404 as an unknown id. The check must stay ahead of
  // Revoke, which is given only the id and not who asks.
  if (!enrollment || enrollment->created_by != auth::UserIDFromContext(r.ctx)) {
    return http::WriteError(w, 404, "PILOT_ENROLLMENT_NOT_FOUND", "Pilot 加入码不存在");
  }
  if (auto revoked = enrollments_.Revoke(id); !revoked) return WriteRobotError(w, revoked.error());
  w.WriteHeader(204);
}

// The routes keep a reference to the handler, so it must outlive them.
api::RouteModule EnrollmentRoutes(EnrollmentHandler& h) {
  return [&h](const http::Group&, const http::Group& api) {
    http::Group enrollments = api.Sub("/pilot-enrollments");
    enrollments.Post("/", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleCreate(w, r); });
    enrollments.Post("/claim", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleClaim(w, r); });
    enrollments.Delete("/{id}", [&h](http::ResponseWriter& w, http::Request& r) { h.HandleRevoke(w, r); });
  };
}

}  // namespace talveron::server::robotapi
