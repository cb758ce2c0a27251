// The API listener end to end: the router with its middlewares, the system
// and authentication routes, spoken to over HTTP on 127.0.0.1.
#include "internal/server/api/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "internal/server/http/http_testing.h"
#include "internal/server/http/io_runtime.h"
#include "internal/server/http/server.h"
#include "internal/store/store_testing.h"
#include "internal/store/users.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"
#include "pkg/version/version.h"

namespace talveron::server::api {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Some request bodies below spell this password out, so change them along with it.
constexpr const char* kPassword = "right-pass-42";

// Puts the listener together by hand on a fake clock, so that tests can step past token expiry and
// the login hold without waiting. Requests still pass through a real socket, and the captured log
// can be checked against the answers.
class API : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable must be set before SeedAdmin, which creates the admin account with it, and is
    // removed right after so that it doesn't linger for later tests in the process.
    ASSERT_TRUE(core::env::Set("TALVERON_ADMIN_PASSWORD", kPassword));
    ASSERT_TRUE(auth_.SeedAdmin({(ts_.dir.path() / "pw").string()}));
    ASSERT_TRUE(core::env::Unset("TALVERON_ADMIN_PASSWORD"));
    RouterDeps deps;
    deps.logger = ts_.logger;
    deps.auth = &auth_;
    deps.login_limiter = &limiter_;
    deps.modules.push_back([](const http::Group&, const http::Group& api) {
      // Registered in the second group, which lies under /api/v1 and behind the token check. It
      // lets a test see what becomes of an exception that leaves a handler.
      api.Get("/test/boom", [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("kaputt"); });
    });
    auto router = NewRouter(std::move(deps));
    ASSERT_TRUE(router) << router.error().Message();
    router_ = std::move(*router);
    http::ServerOptions o;
    // Port 0 lets the system pick a free port, so the client can be made only after Start, when
    // LocalAddr is known.
    o.addr = "127.0.0.1:0";
    o.read_timeout = std::chrono::seconds(10);
    o.write_timeout = std::chrono::seconds(10);
    // The server's callbacks hold this bare pointer, so router_ must outlive server_; the member
    // order sees to that.
    APIRouter* api = router_.get();
    server_ = std::make_unique<http::HttpServer>(
        rt_, o, [api](http::ResponseWriter& w, http::Request& r) { api->ServeHTTP(w, r); },
        [api](const http::Request& r) { return api->Inline(r); }, ts_.logger);
    rt_.Start();
    ASSERT_TRUE(server_->Start(nullptr));
    client_ = std::make_unique<http::TestClient>(server_->LocalAddr());
  }
  void TearDown() override {
    // The client goes first so that its open connection doesn't hold up the shutdown. The runtime
    // stops last, as the server works on its threads until it is down.
    client_.reset();
    // server_ is still null if SetUp gave up early.
    if (server_) (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    rt_.Stop();
  }

  std::string Login(const std::string& password = kPassword) {
    auto r = client_->Post("/api/v1/auth/login", R"({"username":"admin","password":")" + password + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    auto body = core::Parse(r.body);
    // Returns an empty string when there is no token; a status other than 200 has been recorded as
    // a failure by then.
    return body && body->contains("token") ? (*body)["token"].get<std::string>() : "";
  }
  http::ClientResponse Do(const std::string& method, const std::string& target,
                          std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& body = "") {
    http::ClientResponse r;
    std::string error;
    // A transport error fails the test with its text, and the caller gets a default response
    // instead of a crash.
    EXPECT_TRUE(client_->Do(method, target, headers, body, &r, &error)) << error;
    return r;
  }
  static std::string ErrorCode(const http::ClientResponse& r) {
    auto body = core::Parse(r.body);
    // An answer that isn't an error body comes back whole in angle brackets, so a failed
    // comparison shows what was received.
    if (!body || !body->contains("error")) return "<" + r.body + ">";
    return (*body)["error"]["code"].get<std::string>();
  }
  // The "HTTP 请求完成" record whose trace_id is id.
  core::Json DoneRecord(const std::string& id) {
    // Looks the request up by its id, which ties a log record to one answer. The null at the end
    // becomes a JSON null, so callers ask is_null() first.
    for (const auto& rec : ts_.log->Records("HTTP 请求完成")) {
      if (rec["trace_id"] == id) return rec;
    }
    return nullptr;
  }

  // Members are built in this order: the clock precedes the store, the service and the limiter,
  // which share it, so one Advance moves time for tokens and login holds alike.
  core::FakeClock clock_;
  store::TestStore ts_ = store::OpenTestStore(clock_);
  store::Users users_{*ts_};
  store::Enrollments enrollments_{*ts_};
  auth::Service auth_{app::Accounts(users_, enrollments_), ts_.logger, clock_};
  auth::AttemptLimiter limiter_{clock_, auth::AttemptLimiter::kLoginLimit, auth::AttemptLimiter::kLoginWindow};
  std::unique_ptr<APIRouter> router_;
  // Declared before server_, so it is destroyed after it.
  http::IoRuntime rt_{{.io_threads = 2, .worker_threads = 4}};
  std::unique_ptr<http::HttpServer> server_;
  std::unique_ptr<http::TestClient> client_;
};

TEST_F(API, HealthNeedsNoTokenAndCarriesTheRequestId) {
  auto r = client_->Get("/api/v1/system/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  std::string id = r.headers.Get("X-Request-Id");
  // 32 hex digits, 16 bytes, made by the server as the request brought no id.
  EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
  core::Json done = DoneRecord(id);
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["status"], 200);
  EXPECT_EQ(done["path"], "/api/v1/system/healthz");

  // An id sent by the client is taken over unchanged, in the answer and in the log.
  auto given = Do("GET", "/api/v1/system/healthz", {{"X-Request-Id", "abc"}});
  EXPECT_EQ(given.headers.Get("X-Request-Id"), "abc");
  EXPECT_FALSE(DoneRecord("abc").is_null());

  // The open route is matched exactly: with a trailing slash the path needs a token and gets 401.
  // Even this refusal carries a request id.
  auto slash = client_->Get("/api/v1/system/healthz/");
  EXPECT_EQ(slash.status, 401);
  EXPECT_EQ(ErrorCode(slash), "AUTH_TOKEN_REQUIRED");
  EXPECT_THAT(slash.headers.Get("X-Request-Id"), MatchesRegex("[0-9a-f]{32}"));

  auto version = client_->Get("/api/v1/system/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "{\"version\":\"" + version::String() + "\"}\n");
}

TEST_F(API, LoginAnswersAndRefusals) {
  // Unknown fields and text behind the object are tolerated; just the first JSON value counts.
  auto ok =
      client_->Post("/api/v1/auth/login", R"({"username":"admin","password":"right-pass-42","extra":1} trailing)");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto body = core::Parse(ok.body);
  ASSERT_TRUE(body);
  // 64 hex digits, which is 32 bytes.
  EXPECT_THAT((*body)["token"].get<std::string>(), MatchesRegex("[0-9a-f]{64}"));
  // The fake clock stands still between login and this line, so the expiry can be compared
  // exactly.
  EXPECT_EQ((*body)["expires_at"], clock_.Now().Add(auth::kTokenTTL).FormatRFC3339Nano());
  // Takes the first two keys in the order of the body: token, then expires_at.
  EXPECT_EQ(std::vector<std::string>({"token", "expires_at"}),
            (std::vector<std::string>{body->begin().key(), std::next(body->begin()).key()}));

  // A wrong password and an unknown user get the same answer, so it doesn't tell which names
  // exist. "null" is read as an object without fields and so complains about empty values, while a
  // list or a number as password is reported as bad JSON. The nine rows stay below the ten
  // failures that would hold off further logins.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"wrong password", R"({"username":"admin","password":"nope"})", 401,
       R"({"error":{"code":"AUTH_INVALID_CREDENTIALS","message":"用户名或密码错误"}})"},
      {"unknown user", R"({"username":"eve","password":"right-pass-42"})", 401,
       R"({"error":{"code":"AUTH_INVALID_CREDENTIALS","message":"用户名或密码错误"}})"},
      {"empty password", R"({"username":"admin","password":""})", 400,
       R"({"error":{"code":"BAD_REQUEST","message":"username 与 password 不能为空"}})"},
      {"no user name", R"({"password":"x"})", 400,
       R"({"error":{"code":"BAD_REQUEST","message":"username 与 password 不能为空"}})"},
      {"null", "null", 400, R"({"error":{"code":"BAD_REQUEST","message":"username 与 password 不能为空"}})"},
      {"a list", "[]", 400, R"({"error":{"code":"BAD_REQUEST","message":"请求体必须为合法 JSON"}})"},
      {"not JSON", "username=admin", 400, R"({"error":{"code":"BAD_REQUEST","message":"请求体必须为合法 JSON"}})"},
      {"empty body", "", 400, R"({"error":{"code":"BAD_REQUEST","message":"请求体必须为合法 JSON"}})"},
      {"wrong type", R"({"username":"admin","password":7})", 400,
       R"({"error":{"code":"BAD_REQUEST","message":"请求体必须为合法 JSON"}})"},
  };
  for (const auto& c : cases) {
    // Names the row in the failure message of both checks.
    SCOPED_TRACE(c.name);
    auto r = client_->Post("/api/v1/auth/login", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text + "\n");
  }
}

TEST_F(API, TokensOpenPingUntilRefreshLogoutOrExpiry) {
  std::string token = Login();
  auto ping = client_->Get("/api/v1/system/ping", token);
  EXPECT_EQ(ping.status, 200);
  auto user = store::Users(*ts_).GetByUsername("admin");
  ASSERT_TRUE(user);
  EXPECT_EQ(ping.body, R"({"pong":true,"user_id":")" + user->id + "\"}\n");
  // The scheme is compared with its case: "bearer" counts as no token at all, hence REQUIRED and
  // not INVALID.
  EXPECT_EQ(ErrorCode(Do("GET", "/api/v1/system/ping", {{"Authorization", "bearer " + token}})), "AUTH_TOKEN_REQUIRED");

  // A refresh swaps the token: the old one is refused from then on, and the new one works at once.
  auto refreshed = client_->Post("/api/v1/auth/refresh", "", token);
  ASSERT_EQ(refreshed.status, 200);
  std::string fresh = (*core::Parse(refreshed.body))["token"];
  EXPECT_NE(fresh, token);
  EXPECT_EQ(ErrorCode(client_->Get("/api/v1/system/ping", token)), "AUTH_TOKEN_INVALID");
  EXPECT_EQ(client_->Get("/api/v1/system/ping", fresh).status, 200);

  // Logout ends the token it was sent with.
  auto out = client_->Post("/api/v1/auth/logout", "", fresh);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  EXPECT_EQ(ErrorCode(client_->Get("/api/v1/system/ping", fresh)), "AUTH_TOKEN_INVALID");

  std::string later = Login();
  // One second past the lifetime, so the result doesn't hang on how the exact moment of expiry is
  // treated.
  clock_.Advance(auth::kTokenTTL + std::chrono::seconds(1));
  auto expired = client_->Get("/api/v1/system/ping", later);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body, R"({"error":{"code":"AUTH_TOKEN_EXPIRED","message":"访问令牌已过期"}})"
                          "\n");
  // The first use after expiry is told that the token expired; the second finds it unknown.
  // Clients therefore see AUTH_TOKEN_EXPIRED just once per token.
  EXPECT_EQ(ErrorCode(client_->Get("/api/v1/system/ping", later)), "AUTH_TOKEN_INVALID");
}

TEST_F(API, RouterAnswersBehindTheGate) {
  std::string token = Login();
  // The token check comes before routing: without a token an unknown path gives 401, and with one
  // the router's plain text 404.
  auto unknown = client_->Get("/api/v1/no/such/route");
  EXPECT_EQ(unknown.status, 401);
  auto known = client_->Get("/api/v1/no/such/route", token);
  EXPECT_EQ(known.status, 404);
  EXPECT_THAT(known.headers.Get("Content-Type"), HasSubstr("text/plain"));
  EXPECT_EQ(client_->Get("/api/v1/simulation/runtime-installations", token).status, 404);

  // A known path with another method gives 405 and names the permitted method in Allow, with no
  // body.
  auto wrong_method = Do("POST", "/api/v1/system/healthz", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.headers.Values("Allow"), std::vector<std::string>{"GET"});
  EXPECT_EQ(wrong_method.body, "");

  // Transfer paths have a credential of their own: a valid user token doesn't open them, and the
  // error code differs from that of the user routes.
  auto transfer = client_->Get("/pilot/v1/transfers/x", token);
  EXPECT_EQ(transfer.status, 401);
  EXPECT_EQ(transfer.body, R"({"error":{"code":"PILOT_CREDENTIAL_INVALID","message":"Pilot credential 无效"}})"
                           "\n");
}

TEST_F(API, AThrowingHandlerIsContained) {
  std::string token = Login();
  // Drops what SetUp and Login have logged, so the count of panic records below concerns this
  // request.
  ts_.log->Clear();
  auto r = client_->Get("/api/v1/test/boom", token);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":{"code":"INTERNAL_ERROR","message":"服务内部错误"}})"
                    "\n");
  auto panics = ts_.log->Records("HTTP 处理发生 panic");
  // One record with the exception's text, the path and the id that the client also received. The
  // answer itself holds a general message and not "kaputt".
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["panic"], "kaputt");
  EXPECT_EQ(panics[0]["path"], "/api/v1/test/boom");
  EXPECT_EQ(panics[0]["trace_id"], r.headers.Get("X-Request-Id"));
  // A request that threw leaves the panic record in place of the usual completion record.
  EXPECT_TRUE(DoneRecord(r.headers.Get("X-Request-Id")).is_null());
  // Serving goes on, on the same connection.
  EXPECT_EQ(client_->Get("/api/v1/system/healthz").status, 200);
}

TEST_F(API, TenFailedLoginsFromOneAddressHoldTheNextOneOffForAMinute) {
  // Ten wrong passwords are still answered as such; the hold begins with the eleventh attempt.
  for (int i = 0; i < 10; ++i) {
    auto r =
        client_->Post("/api/v1/auth/login", R"({"username":"admin","password":"guess)" + std::to_string(i) + "\"}");
    ASSERT_EQ(r.status, 401) << i;
  }
  // The password is right this time, so the 429 shows that the limit is checked before the
  // password.
  auto held = client_->Post("/api/v1/auth/login", R"({"username":"admin","password":"right-pass-42"})");
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(ErrorCode(held), "TOO_MANY_REQUESTS");
  // The clock hasn't moved since the failures, so the full 60 seconds remain.
  EXPECT_EQ(held.headers.Get("Retry-After"), "60");
  // At 59 seconds the login is still held, at 60 it goes through. The attempt made at 59 therefore
  // doesn't start the wait anew.
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_EQ(client_->Post("/api/v1/auth/login", R"({"username":"admin","password":"right-pass-42"})").status, 429);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(Login().empty());
}

// Sends secrets by the ways they could reach a log: in a login body, in a query string, in a path,
// in a header and in answers. Then it searches every captured line for the five of them.
TEST_F(API, NoLogLineHoldsAPasswordOrToken) {
  std::string token = Login();
  client_->Post("/api/v1/auth/login", R"({"username":"admin","password":"typo-secret"})");
  client_->Get("/api/v1/system/ping?token=" + token, token);
  // The secret part sits in the path, which the completion record normally repeats; here it must
  // not appear.
  client_->Get("/pilot/v1/transfers/transfer-secret/part", token);
  auto refreshed = client_->Post("/api/v1/auth/refresh", "", token);
  std::string fresh = (*core::Parse(refreshed.body))["token"];
  client_->Post("/api/v1/auth/logout", "", fresh);
  for (const auto& line : ts_.log->Lines()) {
    for (const std::string& secret :
         {std::string(kPassword), std::string("typo-secret"), token, fresh, std::string("transfer-secret")}) {
      EXPECT_THAT(line, Not(HasSubstr(secret)));
    }
  }
  // Guards against a hollow pass: if nothing had been logged, the loop above would have found
  // nothing either.
  EXPECT_FALSE(DoneRecord(refreshed.headers.Get("X-Request-Id")).is_null());
}

}  // namespace
}  // namespace talveron::server::api
