// The one HTTP handler of the API listener: the middleware chain (request
// id, recovery, request log, authentication, in this order), the system
// endpoints, the authentication routes and every route family the wiring
// adds as a RouteModule.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/server/auth/handlers.h"
#include "internal/server/auth/service.h"
#include "internal/server/http/router.h"
#include "pkg/core/error.h"
#include "pkg/log/log.h"

namespace talveron::server::api {

inline constexpr std::string_view kAPIPrefix = "/api/v1";

// Adds one family of routes: root is the whole path space (for the pilot
// transfer routes), api the group "/api/v1".
using RouteModule = std::function<void(const http::Group& root, const http::Group& api)>;

struct RouterDeps {
  log::Logger logger;
  auth::Service* auth = nullptr;                  // required
  auth::AttemptLimiter* login_limiter = nullptr;  // required
  std::vector<RouteModule> modules;               // in registration order
};

// The router with its handlers. The router is read-only once returned.
class APIRouter {
 public:
  http::Router& router() { return router_; }
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const { router_.ServeHTTP(w, r); }
  // Whether the request may run on the I/O thread: its route answers from
  // memory, and needs no token or carries one the authentication service
  // knows valid without the store (for a second at least, so that it
  // cannot expire on the way), and the route's ready check, if any, says
  // it answers this caller from memory.
  bool Inline(const http::Request& r) const {
    const http::InlineRule rule = router_.InlineRuleOf(r.method, r.raw_path.empty() ? r.path : r.raw_path);
    switch (rule.inlining) {
      case http::Inlining::kInline:
        return true;
      case http::Inlining::kInlineWhenAuthenticated: {
        std::optional<std::string> user_id =
            auth_.KnownUser(auth::BearerToken(r.headers.Get("Authorization")), std::chrono::seconds(1));
        if (!user_id) return false;
        return rule.ready == nullptr || (*rule.ready)(r, *user_id);
      }
      case http::Inlining::kWorker:
        return false;
    }
    return false;
  }
  http::StreamHandler* FindStream(std::string_view method, std::string_view path) const {
    return router_.FindStream(method, path);
  }

 private:
  friend core::Result<std::unique_ptr<APIRouter>> NewRouter(RouterDeps deps);
  APIRouter(auth::Service& auth, auth::AttemptLimiter& limiter) : auth_(auth), auth_handlers_(auth, limiter) {}
  auth::Service& auth_;
  http::Router router_;
  auth::Handlers auth_handlers_;
};

// Fails when a module registered a bad or duplicate route.
core::Result<std::unique_ptr<APIRouter>> NewRouter(RouterDeps deps);

}  // namespace talveron::server::api
