// Blocking calls to a running server's HTTP API for tests: one request per
// connection, through the test client of internal/server/http.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/server/http/http_testing.h"
#include "pkg/core/error.h"

namespace talveron::serverproc {

using Answer = server::http::ClientResponse;

// One request to addr ("127.0.0.1:<port>"), with "Authorization: Bearer
// <token>" when token is not empty. Any answer is a success; failing to
// connect, send or read (10 s each) is an error.
core::Result<Answer> Request(const std::string& addr, std::string_view method, std::string_view target,
                             std::string_view body = "", std::string_view token = "",
                             const std::vector<std::pair<std::string, std::string>>& headers = {});

// POST /api/v1/auth/login: the token of a user. Another status than 200 is
// an error with the status and body.
core::Result<std::string> Login(const std::string& addr, std::string_view username, std::string_view password);

// A pilot enrollment: the "enrollment" object of the answers.
struct Enrollment {
  std::string id;
  std::string code;  // the six-digit join code
  std::string status;
  std::string expires_at;
  std::string pilot_instance_id;
};

// POST /api/v1/pilot-enrollments as the token's user (201 expected).
core::Result<Enrollment> CreateEnrollment(const std::string& addr, std::string_view token);

// The answer of a successful claim.
struct PilotClaim {
  Enrollment enrollment;
  std::string pilot_id;
  std::string credential;  // "pilot_" and 64 hex digits
  std::string websocket_path;
};

// POST /api/v1/pilot-enrollments/claim (public; 200 expected).
core::Result<PilotClaim> ClaimEnrollment(const std::string& addr, std::string_view join_code,
                                         std::string_view pilot_id);

}  // namespace talveron::serverproc
