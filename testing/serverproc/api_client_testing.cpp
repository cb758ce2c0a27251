/*
 * Wraps the server's login and pilot enrollment calls for tests, turning each answer into a typed
 * result or an error. Login, CreateEnrollment and ClaimEnrollment share one path: Request sends,
 * the status is compared with the one expected, Body parses the JSON object, and the one member
 * the caller cannot do without is checked last. In a full run the token from Login goes to
 * CreateEnrollment, whose code goes to ClaimEnrollment.
 */
#include "testing/serverproc/api_client_testing.h"

#include <exception>
#include <memory>

#include "pkg/core/json.h"

namespace talveron::serverproc {

namespace {

// The answer as an error: what was asked, the status and the body.
core::Error Unexpected(std::string_view what, const Answer& answer) {
  // For example "login as bob: status 401: " followed by the body, so a failed test shows what the
  // server said.
  return core::Error::New(std::string(what) + ": status " + std::to_string(answer.status) + ": " + answer.body);
}

// A text member of a JSON object; "" when absent or of another type.
std::string Text(const core::Json& object, const char* key) {
  // Needed for nested values: an "enrollment" member that is present but no object arrives here
  // through ToEnrollment and yields empty strings.
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

Enrollment ToEnrollment(const core::Json& e) {
  return Enrollment{.id = Text(e, "id"),
                    .code = Text(e, "code"),
                    .status = Text(e, "status"),
                    .expires_at = Text(e, "expires_at"),
                    .pilot_instance_id = Text(e, "pilot_instance_id")};
}

// The JSON body of an answer that must be an object.
core::Result<core::Json> Body(std::string_view what, const Answer& answer) {
  // The callers look up members without checking the type again, so anything but an object has to
  // stop here.
  auto body = core::Parse(answer.body);
  if (!body || !body->is_object()) return core::Fail(Unexpected(std::string(what) + ": not a JSON object", answer));
  return body;
}

}  // namespace

core::Result<Answer> Request(const std::string& addr, std::string_view method, std::string_view target,
                             std::string_view body, std::string_view token,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  // Declared outside the try so that the client outlives it; only the constructor's exception is
  // turned into an error.
  std::unique_ptr<server::http::TestClient> client;
  try {
    client = std::make_unique<server::http::TestClient>(addr);
  } catch (const std::exception& e) {  // the client reports a failed connect this way
    return core::Fail("connect to " + addr + ": " + e.what());
  }
  auto all = headers;
  // Appended to a copy of the headers. An Authorization entry passed in headers is not replaced
  // but stays beside this one.
  if (!token.empty()) all.emplace_back("Authorization", "Bearer " + std::string(token));
  Answer answer;
  std::string error;
  // False means that no answer was obtained. The HTTP status is not looked at here, so a 404 is
  // returned as an answer and callers must check it.
  if (!client->Do(std::string(method), std::string(target), all, std::string(body), &answer, &error)) {
    return core::Fail(std::string(method) + " " + std::string(target) + " at " + addr + ": " + error);
  }
  return answer;
}

core::Result<std::string> Login(const std::string& addr, std::string_view username, std::string_view password) {
  core::Json request = {{"username", username}, {"password", password}};
  auto answer = Request(addr, "POST", "/api/v1/auth/login", core::Marshal(request));
  if (!answer) return core::Fail(answer.error());
  const std::string what = "login as " + std::string(username);
  if (answer->status != 200) return core::Fail(Unexpected(what, *answer));
  auto body = Body(what, *answer);
  if (!body) return core::Fail(body.error());
  std::string token = Text(*body, "token");
  // Keeps a successful result from ever being empty: Request leaves out the Authorization header
  // for an empty token, and later calls would go out without one.
  if (token.empty()) return core::Fail(Unexpected(what + ": no token", *answer));
  return token;
}

core::Result<Enrollment> CreateEnrollment(const std::string& addr, std::string_view token) {
  auto answer = Request(addr, "POST", "/api/v1/pilot-enrollments", "{}", token);
  if (!answer) return core::Fail(answer.error());
  constexpr std::string_view kWhat = "create a pilot enrollment";
  if (answer->status != 201) return core::Fail(Unexpected(kWhat, *answer));
  auto body = Body(kWhat, *answer);
  if (!body) return core::Fail(body.error());
  // A missing "enrollment" becomes an empty object and so an empty code, which the next check
  // reports.
  Enrollment e = ToEnrollment(body->value("enrollment", core::Json::object()));
  if (e.code.empty()) return core::Fail(Unexpected(std::string(kWhat) + ": no join code", *answer));
  return e;
}

core::Result<PilotClaim> ClaimEnrollment(const std::string& addr, std::string_view join_code,
                                         std::string_view pilot_id) {
  core::Json request = {{"join_code", join_code}, {"pilot_id", pilot_id}};
  auto answer = Request(addr, "POST", "/api/v1/pilot-enrollments/claim", core::Marshal(request));
  if (!answer) return core::Fail(answer.error());
  constexpr std::string_view kWhat = "claim a pilot enrollment";
  if (answer->status != 200) return core::Fail(Unexpected(kWhat, *answer));
  auto body = Body(kWhat, *answer);
  if (!body) return core::Fail(body.error());
  PilotClaim claim{.enrollment = ToEnrollment(body->value("enrollment", core::Json::object())),
                   .pilot_id = Text(*body, "pilot_id"),
                   .credential = Text(*body, "credential"),
                   .websocket_path = Text(*body, "websocket_path")};
  // Only the credential is required; the other members stay empty strings when the answer lacks
  // them.
  if (claim.credential.empty()) return core::Fail(Unexpected(std::string(kWhat) + ": no credential", *answer));
  return claim;
}

}  // namespace talveron::serverproc
