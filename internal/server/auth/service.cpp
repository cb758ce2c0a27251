/*
 * Issues, checks, renews and revokes access tokens, seeds the administrator and gates HTTP
 * requests. The Middleware closure takes the bearer value from a request, lets public routes pass
 * and otherwise asks ValidateToken, which tries the cache before the store. Login and Refresh both
 * end in IssueToken, which writes only the store; a new token enters the cache when it is first
 * validated. Where a token is deleted, its cache entry is dropped after the store call; in the
 * other order a concurrent check could cache the token again.
 */
#include "internal/server/auth/service.h"

#include <array>
#include <filesystem>

#include "internal/app/errors.h"
#include "internal/server/auth/context.h"
#include "internal/server/auth/password.h"
#include "internal/server/http/write.h"
#include "pkg/core/env.h"
#include "pkg/core/files.h"
#include "pkg/core/ids.h"
#include "pkg/core/text.h"

namespace talveron::server::auth {

namespace {

constexpr std::string_view kAdmin = "admin";

std::string RandomHex(size_t n) { return core::HexEncode(core::RandomBytes(n)); }

struct PublicRoute {
  std::string_view method;
  std::string_view path;
};
// Requests to these routes skip the token check, so the gate puts no user id in their context.
constexpr std::array<PublicRoute, 4> kPublicRoutes = {{
    {"POST", "/api/v1/auth/login"},
    {"POST", "/api/v1/pilot-enrollments/claim"},
    {"GET", "/api/v1/system/healthz"},
    {"GET", "/api/v1/system/version"},
}};

}  // namespace

std::string BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  // "Bearer  abc " gives "abc"; "bearer abc" and a bare "Bearer " give "", which ValidateToken
  // refuses as a missing token.
  if (authorization.size() <= kScheme.size() || !authorization.starts_with(kScheme)) return "";
  return std::string(core::TrimSpace(authorization.substr(kScheme.size())));
}

bool IsPublicRoute(std::string_view method, std::string_view path) {
  for (const auto& route : kPublicRoutes) {
    // Both parts must match exactly: "/api/v1/auth/login/" or a GET of the login path is not
    // public.
    if (route.method == method && route.path == path) return true;
  }
  return false;
}

Service::Service(app::Accounts accounts, log::Logger logger, const core::Clock& clock)
    : accounts_(accounts), logger_(std::move(logger)), clock_(clock) {}

// A password from the environment that is longer than 72 bytes makes HashPassword fail, and the
// seeding with it; the generated one has 8 characters and fits.
core::Result<SeedPassword> PrepareSeedPassword() {
  SeedPassword seed;
  seed.password = core::env::Get("TALVERON_ADMIN_PASSWORD");
  seed.generated = seed.password.empty();
  if (seed.generated) seed.password = RandomPassword(8);
  auto hash = HashPassword(seed.password);
  if (!hash) return core::Fail(core::Error::Wrap("生成密码哈希失败", hash.error()));
  seed.hash = std::move(*hash);
  return seed;
}

core::Status Service::SeedAdmin(const SeedOptions& options) {
  auto existing = accounts_.UserByName(std::string(kAdmin));
  if (existing) {
    logger_.Debug("种子用户已存在，跳过创建", {{"username", kAdmin}});
    return core::Ok();
  }
  // Only a definite "not found" leads on to creation. Any other store error stops here, since it
  // does not show whether the administrator exists.
  if (!core::Is(existing.error(), app::ErrNotFound)) {
    return core::Fail(core::Error::Wrap("查询种子用户失败", existing.error()));
  }

  auto prepared = options.prepared ? options.prepared() : PrepareSeedPassword();
  if (!prepared) return core::Fail(prepared.error());
  const bool generated = prepared->generated;
  if (generated) {
    // No built-in password: a random one, readable only by the owner, in a
    // file beside the database. The log names the file, never the password.
    if (options.password_file.empty()) {
      return core::Fail("未设置 TALVERON_ADMIN_PASSWORD，且没有可写入初始密码的文件位置");
    }
    // Written before the user is created: if the write fails, no account is left behind with a
    // password nobody knows.
    if (auto written = core::WriteFileAtomic(options.password_file, prepared->password + "\n", 0600); !written) {
      return core::Fail(core::Error::Wrap("写入初始密码文件 " + options.password_file + " 失败", written.error()));
    }
    logger_.Warn("未设置 TALVERON_ADMIN_PASSWORD，种子用户使用默认初始密码，请尽快修改",
                 {{"username", kAdmin}, {"password_file", options.password_file}});
  }

  app::User user;
  user.id = "usr_" + RandomHex(8);
  user.username = std::string(kAdmin);
  user.password_hash = prepared->hash;
  user.created_at = clock_.Now();
  if (auto created = accounts_.CreateUser(user); !created) {
    if (generated) {
      // The password in the file was made for an account that was not created. A failed removal is
      // ignored, so the caller gets the creation error.
      std::error_code ignored;
      std::filesystem::remove(options.password_file, ignored);
    }
    return core::Fail(created.error());
  }
  logger_.Info("种子用户已创建", {{"username", user.username}, {"user_id", user.id}});
  return core::Ok();
}

core::Result<std::string> Service::Login(const std::string& username, const std::string& password) {
  auto user = accounts_.UserByName(username);
  if (!user) {
    if (!core::Is(user.error(), app::ErrNotFound)) {
      return core::Fail(core::Error::Wrap("登录查询用户失败", user.error()));
    }
    logger_.Warn("登录失败：用户不存在", {{"username", username}});
    return core::Fail(Refuse(kInvalidCredentials, "用户名或密码错误"));
  }
  // A stored hash that is not bcrypt also fails here and is answered as a wrong password.
  if (!CheckPassword(password, user->password_hash)) {
    logger_.Warn("登录失败：密码错误", {{"username", username}});
    return core::Fail(Refuse(kInvalidCredentials, "用户名或密码错误"));
  }
  auto token = IssueToken(user->id);
  if (!token) return token;
  logger_.Info("用户登录成功", {{"username", username}, {"user_id", user->id}});
  return token;
}

core::Result<std::string> Service::IssueToken(const std::string& user_id) {
  app::Token token;
  // 32 random bytes become 64 hex characters.
  token.token = RandomHex(32);
  token.user_id = user_id;
  token.created_at = clock_.Now();
  token.expires_at = token.created_at.Add(kTokenTTL);
  if (auto created = accounts_.CreateToken(token); !created) return core::Fail(created.error());
  logger_.Info("token 已签发", {{"user_id", user_id}, {"expires_at", token.expires_at.FormatRFC3339()}});
  return token.token;
}

core::Result<std::string> Service::ValidateToken(const std::string& token) {
  if (token.empty()) return core::Fail(Refuse(kTokenRequired, "缺少访问令牌"));
  if (auto known = cache_.Find(token)) {
    // After is strict, so a token is still accepted at the exact instant of expires_at. The store
    // path below uses the same comparison.
    if (!clock_.Now().After(known->expires_at)) return std::move(known->user_id);
    // Expired: the store's record is removed and refused below, as for a
    // token seen for the first time.
    cache_.Drop(token);
  }
  // Must be read before FindToken. If a logout drops the token between the store's answer and Put,
  // the generation has moved on and Put discards the entry; read later, it would match and the
  // deleted token could stay cached until its expiry.
  const uint64_t generation = cache_.Generation();
  auto record = accounts_.FindToken(token);
  if (!record) {
    if (core::Is(record.error(), app::ErrNotFound)) return core::Fail(Refuse(kTokenInvalid, "访问令牌无效"));
    return core::Fail(core::Error::Wrap("校验 token 失败", record.error()));
  }
  if (clock_.Now().After(record->expires_at)) {
    // A failed deletion is only logged: the token is refused as expired all the same, and the next
    // check that finds the record tries again.
    if (auto deleted = accounts_.DeleteToken(token); !deleted) {
      logger_.Error("剔除过期 token 失败", {{"user_id", record->user_id}, {"error", deleted.error()}});
    }
    cache_.Drop(token);
    logger_.Info("token 已过期并剔除", {{"user_id", record->user_id}});
    return core::Fail(Refuse(kTokenExpired, "访问令牌已过期"));
  }
  cache_.Put(token, {record->user_id, record->expires_at}, generation, clock_.Now());
  return record->user_id;
}

bool Service::KnownValid(const std::string& token, core::Duration margin) const {
  return KnownUser(token, margin).has_value();
}

std::optional<std::string> Service::KnownUser(const std::string& token, core::Duration margin) const {
  if (token.empty()) return std::nullopt;
  auto known = cache_.Find(token);
  // With a margin of 60 s, a token expiring in 30 s gives nothing here although ValidateToken
  // still accepts it. An expired entry stays in the cache, as this const method only reads.
  if (!known || clock_.Now().Add(margin).After(known->expires_at)) return std::nullopt;
  return std::move(known->user_id);
}

core::Result<std::string> Service::Refresh(const std::string& token) {
  auto user_id = ValidateToken(token);
  if (!user_id) return user_id;
  // The old token goes before its successor exists. If IssueToken then fails, the client has no
  // valid token left and must log in again.
  auto deleted = accounts_.DeleteToken(token);
  cache_.Drop(token);  // after the store's deletion, whatever it answered
  if (!deleted) return core::Fail(deleted.error());
  auto fresh = IssueToken(*user_id);
  if (!fresh) return fresh;
  logger_.Info("token 已换发", {{"user_id", *user_id}});
  return fresh;
}

core::Status Service::Logout(const std::string& token) {
  // Read first because the user id for the log line is gone once the token is deleted. A token the
  // store does not know still goes through the deletion and the drop.
  auto record = accounts_.FindToken(token);
  if (!record && !core::Is(record.error(), app::ErrNotFound)) {
    return core::Fail(core::Error::Wrap("登出查询 token 失败", record.error()));
  }
  auto deleted = accounts_.DeleteToken(token);
  cache_.Drop(token);  // after the store's deletion, whatever it answered
  if (!deleted) return deleted;
  if (record) logger_.Info("用户已登出", {{"user_id", record->user_id}});
  return core::Ok();
}

core::Result<core::Time> Service::TokenExpiry(const std::string& token) {
  auto record = accounts_.FindToken(token);
  if (!record) return core::Fail(record.error());
  return record->expires_at;
}

http::Middleware Service::Middleware() {
  // Both closures keep this, so the service must outlive every handler wrapped by the gate.
  return [this](http::Handler next) -> http::Handler {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      std::string bearer = BearerToken(r.headers.Get("Authorization"));
      // On these paths the bearer value is looked up as a pilot credential, not as a user token,
      // and the context receives a pilot id instead of a user id.
      if (r.path.starts_with(kPilotTransferPrefix)) {
        // Starts as a failure, so an empty bearer is refused without a store lookup. A revoked
        // credential gets the same 401 as an unknown one.
        core::Result<app::PilotCredential> credential = core::Fail("Pilot credential 为空");
        if (!bearer.empty()) credential = accounts_.FindPilotCredential(bearer);
        if (!credential || credential->revoked_at.has_value()) {
          http::WriteError(w, 401, "PILOT_CREDENTIAL_INVALID", "Pilot credential 无效");
          return;
        }
        r.ctx = ContextWithPilotID(r.ctx, credential->pilot_instance_id);
        next(w, r);
        return;
      }
      if (IsPublicRoute(r.method, r.path)) {
        next(w, r);
        return;
      }
      auto user_id = ValidateToken(bearer);
      if (!user_id) {
        // A Refusal carries the code and message for the client. Any other error is a store
        // failure, which is logged and answered as an internal error, so the client is not told
        // that its token is bad.
        if (const Refusal* refusal = AsRefusal(user_id.error())) {
          http::WriteError(w, 401, refusal->code, refusal->message);
          return;
        }
        logger_.Error("token 校验内部错误", {{"error", user_id.error()}});
        http::WriteInternalError(w);
        return;
      }
      r.ctx = ContextWithUserID(r.ctx, *user_id);
      next(w, r);
    };
  };
}

}  // namespace talveron::server::auth
