// The HTTP routes of authentication: POST /auth/login (public),
// /auth/refresh and /auth/logout under the API prefix.
#pragma once

#include "internal/server/auth/limiter.h"
#include "internal/server/auth/service.h"
#include "internal/server/http/router.h"

namespace talveron::server::auth {

class Handlers {
 public:
  // login_limiter counts failed logins per client address; it and the
  // service must outlive the handlers.
  Handlers(Service& service, AttemptLimiter& login_limiter) : service_(service), limiter_(login_limiter) {}

  // Adds the three routes to the API group ("/api/v1").
  void Register(const http::Group& api);

  void HandleLogin(http::ResponseWriter& w, http::Request& r);
  void HandleRefresh(http::ResponseWriter& w, http::Request& r);
  void HandleLogout(http::ResponseWriter& w, http::Request& r);

 private:
  void WriteToken(http::ResponseWriter& w, const std::string& token);
  void WriteServiceError(http::ResponseWriter& w, const core::Error& err);

  Service& service_;
  AttemptLimiter& limiter_;
};

}  // namespace talveron::server::auth
