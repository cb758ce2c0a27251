/*
 * Builds the API's request pipeline from the services and modules in RouterDeps. NewRouter adds
 * the middleware, registers the authentication and system routes, then runs the modules in their
 * given order. The route check comes last, so a finished router is returned only when all
 * registrations passed it.
 */
#include "internal/server/api/router.h"

#include "internal/server/auth/context.h"
#include "internal/server/http/middleware.h"
#include "internal/server/http/write.h"
#include "pkg/core/json.h"
#include "pkg/version/version.h"

namespace talveron::server::api {

namespace {

// The healthz and version bodies are serialized once here and captured by their handlers, so a
// request writes a ready string. Ping builds its body per request, since it depends on the caller.
void RegisterSystemRoutes(const http::Group& api, const log::Logger& logger) {
  http::Group system = api.Sub("/system");
  // Both public and trivial: they answer on the I/O thread.
  system.Get("/healthz",
             [logger, body = core::Marshal(core::Json::object({{"status", "ok"}})) + "\n"](http::ResponseWriter& w,
                                                                                           http::Request& r) {
               if (logger.Enabled(log::Level::kDebug)) logger.Debug("健康检查请求", {{"remote", r.remote_addr}});
               http::WriteJSONText(w, 200, body);
             },
             {.inline_handler = true});
  system.Get("/version",
             [body = core::Marshal(core::Json::object({{"version", version::String()}})) + "\n"](
                 http::ResponseWriter& w, http::Request&) { http::WriteJSONText(w, 200, body); },
             {.inline_handler = true});
  // Answered from the request alone: on the I/O thread once the caller's
  // token is known.
  system.Get("/ping",
             [](http::ResponseWriter& w, http::Request& r) {
               core::Json body = core::Json::object();
               body["pong"] = true;
               body["user_id"] = auth::UserIDFromContext(r.ctx);
               http::WriteJSON(w, 200, body);
             },
             {.inline_when_authenticated = true});
}

}  // namespace

core::Result<std::unique_ptr<APIRouter>> NewRouter(RouterDeps deps) {
  if (deps.auth == nullptr || deps.login_limiter == nullptr) return core::Fail("NewRouter 缺少认证服务");
  // The constructor is private, so make_unique cannot call it, while this friend can. The heap
  // object also keeps its address when out is moved, which the authentication routes need: they
  // capture a pointer to auth_handlers_.
  std::unique_ptr<APIRouter> out(new APIRouter(*deps.auth, *deps.login_limiter));
  http::Router& router = out->router_;
  router.Use(http::RequestID());
  router.Use(http::Recovery(deps.logger));
  router.Use(http::Logging(deps.logger));
  router.Use(deps.auth->Middleware());

  http::Group root = router.Root();
  http::Group api = root.Sub(std::string(kAPIPrefix));
  out->auth_handlers_.Register(api);
  RegisterSystemRoutes(api, deps.logger);
  for (const RouteModule& module : deps.modules) module(root, api);
  // Modules return nothing, so a bad or duplicate route shows up here, after all of them have run.
  if (auto ok = router.Check(); !ok) return core::Fail(core::Error::Wrap("HTTP 路由注册失败", ok.error()));
  deps.logger.Debug("HTTP 路由注册完成", {{"prefix", kAPIPrefix}});
  return out;
}

}  // namespace talveron::server::api
