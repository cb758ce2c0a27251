/*
 * Serves login, refresh and logout by translating between HTTP and the authentication service.
 * Login passes the attempt limiter before its body is read, and refusals from the service are
 * counted against the client's address. Login and refresh share WriteToken for success and
 * WriteServiceError for failure, so both answer alike.
 */
#include "internal/server/auth/handlers.h"

#include <cmath>

#include "internal/server/http/body.h"
#include "internal/server/http/write.h"
#include "pkg/core/json.h"

namespace talveron::server::auth {

namespace {

// A text member of the login body: absent and null give "", another type
// fails.
bool TextMember(const core::Json& body, const char* key, std::string* out) {
  // True means the member is acceptable, not that out was written. An absent or null member leaves
  // out untouched, so callers pass in an empty string.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

}  // namespace

// The routes capture this, so the Handlers object must outlive the router and keep its address.
void Handlers::Register(const http::Group& api) {
  api.Post("/auth/login", [this](http::ResponseWriter& w, http::Request& r) { HandleLogin(w, r); });
  api.Post("/auth/refresh", [this](http::ResponseWriter& w, http::Request& r) { HandleRefresh(w, r); });
  api.Post("/auth/logout", [this](http::ResponseWriter& w, http::Request& r) { HandleLogout(w, r); });
}

void Handlers::HandleLogin(http::ResponseWriter& w, http::Request& r) {
  const std::string client = r.RemoteIP();
  if (auto wait = limiter_.Blocked(client)) {
    // Rounds up to whole seconds, so the client is not told to return too early: 49.2 s becomes
    // 50, and exactly 50 s stays 50.
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(*wait + std::chrono::seconds(1) - std::chrono::nanoseconds(1));
    w.Header().Set("Retry-After", std::to_string(std::max<int64_t>(1, seconds.count())));
    service_.logger().Warn("登录尝试过于频繁，已暂时拒绝", {{"remote", client}});
    http::WriteError(w, 429, "TOO_MANY_REQUESTS", "登录失败次数过多，请稍后再试");
    return;
  }
  auto body = http::ReadJSONBody(r);
  std::string username, password;
  // null decodes as an empty request (then both fields are missing).
  if (!body || !(body->is_object() || body->is_null()) ||
      (body->is_object() && (!TextMember(*body, "username", &username) || !TextMember(*body, "password", &password)))) {
    http::WriteError(w, 400, "BAD_REQUEST", "请求体必须为合法 JSON");
    return;
  }
  // Malformed and incomplete requests end before Login and do not count as failed attempts.
  if (username.empty() || password.empty()) {
    http::WriteError(w, 400, "BAD_REQUEST", "username 与 password 不能为空");
    return;
  }
  auto token = service_.Login(username, password);
  if (!token) {
    // An internal failure says nothing about the password, so it must not use up the client's
    // attempts.
    if (AsRefusal(token.error())) limiter_.RecordFailure(client);
    WriteServiceError(w, token.error());
    return;
  }
  WriteToken(w, *token);
}

void Handlers::HandleRefresh(http::ResponseWriter& w, http::Request& r) {
  auto token = service_.Refresh(BearerToken(r.headers.Get("Authorization")));
  if (!token) {
    WriteServiceError(w, token.error());
    return;
  }
  WriteToken(w, *token);
}

void Handlers::HandleLogout(http::ResponseWriter& w, http::Request& r) {
  if (auto out = service_.Logout(BearerToken(r.headers.Get("Authorization"))); !out) {
    service_.logger().Error("登出处理失败", {{"error", out.error()}});
    http::WriteInternalError(w);
    return;
  }
  core::Json body = core::Json::object();
  body["ok"] = true;
  http::WriteJSON(w, 200, body);
}

void Handlers::WriteToken(http::ResponseWriter& w, const std::string& token) {
  // Reads the expiry from the service instead of computing it here, so the answer matches what the
  // service holds.
  auto expiry = service_.TokenExpiry(token);
  if (!expiry) {
    service_.logger().Error("回读 token 失败", {{"error", expiry.error()}});
    http::WriteInternalError(w);
    return;
  }
  core::Json body = core::Json::object();
  body["token"] = token;
  body["expires_at"] = expiry->FormatRFC3339Nano();
  http::WriteJSON(w, 200, body);
}

void Handlers::WriteServiceError(http::ResponseWriter& w, const core::Error& err) {
  // Refusals carry text meant for the client. Other errors go to the log in full, and the client
  // gets a general answer.
  if (const Refusal* refusal = AsRefusal(err)) {
    http::WriteError(w, 401, refusal->code, refusal->message);
    return;
  }
  service_.logger().Error("认证处理内部错误", {{"error", err}});
  http::WriteInternalError(w);
}

}  // namespace talveron::server::auth
