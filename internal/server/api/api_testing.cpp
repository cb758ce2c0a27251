#include "internal/server/api/api_testing.h"

#include <utility>

#include "internal/server/auth/limiter.h"
#include "internal/server/auth/service.h"
#include "internal/server/http/io_runtime.h"
#include "internal/server/http/server.h"
#include "internal/store/projects.h"
#include "internal/store/store_testing.h"
#include "internal/store/users.h"
#include "pkg/core/clock.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"

namespace talveron::server::api {

// Member order matters twice: auth is built from users and enrollments, and destruction runs
// backwards, so the server goes before the runtime, the router and the service it calls.
struct TestAPIServer::Impl {
  Impl(store::TestStore& ts, const core::Clock& clock, int worker_threads)
      : users(*ts),
        enrollments(*ts),
        auth(app::Accounts(users, enrollments), ts.logger, clock),
        limiter(clock, auth::AttemptLimiter::kLoginLimit, auth::AttemptLimiter::kLoginWindow),
        rt({.io_threads = 1, .worker_threads = worker_threads}) {}
  ~Impl() {
    // The connection is closed first, so Shutdown needn't wait for it; the runtime stops once the
    // server no longer uses its threads. server is null if Start failed before making it.
    client.reset();
    if (server) (void)server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    rt.Stop();
  }

  store::Users users;
  store::Enrollments enrollments;
  auth::Service auth;
  auth::AttemptLimiter limiter;
  std::unique_ptr<APIRouter> router;
  http::IoRuntime rt;
  std::unique_ptr<http::HttpServer> server;
  std::unique_ptr<http::TestClient> client;
  // Set as the last step of Start, so a finished TestAPIServer has one.
  std::string token;
};

TestAPIServer::TestAPIServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr must see the whole type to delete it.
TestAPIServer::~TestAPIServer() = default;

core::Result<std::unique_ptr<TestAPIServer>> TestAPIServer::Start(store::TestStore& ts, const core::Clock& clock,
                                                                  std::vector<RouteModule> modules) {
  return Start(ts, clock, std::move(modules), Options{});
}

core::Result<std::unique_ptr<TestAPIServer>> TestAPIServer::Start(store::TestStore& ts, const core::Clock& clock,
                                                                  std::vector<RouteModule> modules, Options options) {
  // From here on an early return destroys impl, which shuts down whatever has been started so far.
  auto impl = std::make_unique<Impl>(ts, clock, options.worker_threads);
  if (auto set = core::env::Set("TALVERON_ADMIN_PASSWORD", kAdminPassword); !set) return core::Fail(set.error());
  auto seeded = impl->auth.SeedAdmin({(ts.dir.path() / "pw").string()});
  (void)core::env::Unset("TALVERON_ADMIN_PASSWORD");
  // Checked after the variable is removed, so a failed seeding doesn't leave the password in the
  // environment.
  if (!seeded) return core::Fail(seeded.error());

  RouterDeps deps;
  deps.logger = ts.logger;
  // The router gets bare pointers to service and limiter; both live in the same Impl and are
  // declared before it.
  deps.auth = &impl->auth;
  deps.login_limiter = &impl->limiter;
  deps.modules = std::move(modules);
  auto router = NewRouter(std::move(deps));
  if (!router) return core::Fail(router.error());
  impl->router = std::move(*router);

  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.read_timeout = options.io_timeout;
  o.write_timeout = options.io_timeout;
  APIRouter* api = impl->router.get();
  impl->server = std::make_unique<http::HttpServer>(
      impl->rt, o, [api](http::ResponseWriter& w, http::Request& r) { api->ServeHTTP(w, r); },
      [api](const http::Request& r) { return api->Inline(r); }, ts.logger);
  // Streaming routes are served as the program serves them.
  impl->server->SetStreamLookup(
      [api](std::string_view method, std::string_view path) { return api->FindStream(method, path); });
  // The runtime runs before the server starts on it, and the port is known only after Start, so
  // the client comes last.
  impl->rt.Start();
  if (auto started = impl->server->Start(nullptr); !started) return core::Fail(started.error());
  impl->client = std::make_unique<http::TestClient>(impl->server->LocalAddr());

  // Logs in through the real route, so the token is one the gate itself has issued.
  auto login = impl->client->Post("/api/v1/auth/login",
                                  R"({"username":"admin","password":")" + std::string(kAdminPassword) + "\"}");
  auto body = core::Parse(login.body);
  if (login.status != 200 || !body || !body->contains("token")) {
    // Status and body go into the error, since the test sees nothing else of this request.
    return core::Fail("admin login failed with " + std::to_string(login.status) + ": " + login.body);
  }
  impl->token = (*body)["token"].get<std::string>();
  return std::unique_ptr<TestAPIServer>(new TestAPIServer(std::move(impl)));
}

http::TestClient& TestAPIServer::client() { return *impl_->client; }
std::string TestAPIServer::Addr() const { return impl_->server->LocalAddr(); }
const std::string& TestAPIServer::token() const { return impl_->token; }

http::ClientResponse TestAPIServer::Do(const std::string& method, const std::string& target, const std::string& body) {
  http::ClientResponse r;
  std::string error;
  // A transport error becomes status 0 with the error text as body. A test that prints the body
  // next to its status check then shows the cause.
  if (!impl_->client->Do(method, target, {{"Authorization", "Bearer " + impl_->token}}, body, &r, &error)) {
    r.status = 0;
    r.body = error;
  }
  return r;
}

core::Result<CallerProjects> SeedCallerProjects(store::TestStore& ts) {
  // Needs the admin account, so a server must have been started on the same store beforehand.
  auto admin = store::Users(*ts).GetByUsername("admin");
  if (!admin) return core::Fail(admin.error());
  store::Projects projects(*ts);
  auto own = projects.CreateProject(admin->id, "Own");
  if (!own) return core::Fail(own.error());
  auto old = projects.CreateProject(admin->id, "Old");
  if (!old) return core::Fail(old.error());
  // Belongs to another owner id, so a test can check what the logged-in admin gets for a project
  // that isn't the admin's.
  auto foreign = projects.CreateProject("user-b", "Foreign");
  if (!foreign) return core::Fail(foreign.error());
  // Filled by position, so the order must match the fields of CallerProjects: caller, own, old,
  // foreign.
  return CallerProjects{admin->id, own->id, old->id, foreign->id};
}

}  // namespace talveron::server::api
