// Authentication: the administrator seed, logins and the opaque access
// tokens kept in the store, and the HTTP gate in front of every API route.
//
// Tokens live in the store; the service keeps the ones it has seen valid
// in a TokenCache, so that checking a known token costs no store call. It
// is called from many request threads at once. Its calls may read and
// write the store, so they block: WebSocket gateways call ValidateToken on
// a worker (RunBlocking of ws_endpoint.h), never on an I/O thread; only
// KnownValid never waits.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/app/accounts.h"
#include "internal/server/auth/errors.h"
#include "internal/server/auth/token_cache.h"
#include "internal/server/http/handler.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"
#include "pkg/log/log.h"

namespace talveron::server::auth {

// A token lives 24 hours from issue and is never extended.
inline constexpr core::Duration kTokenTTL = std::chrono::hours(24);

// The administrator's initial password and its bcrypt hash: the one of
// TALVERON_ADMIN_PASSWORD, or a generated one when that is unset or empty.
struct SeedPassword {
  std::string password;
  bool generated = false;
  std::string hash;
};

// Makes the seed password and its hash (the slow part of seeding). Start-up
// calls it on a thread of its own beside the migrations of a new database,
// where the administrator is certainly missing. Fails "生成密码哈希失败: ..."
// for a password bcrypt cannot take.
core::Result<SeedPassword> PrepareSeedPassword();

struct SeedOptions {
  // Where a generated initial password is written (mode 0600) when
  // TALVERON_ADMIN_PASSWORD is unset or empty: a file beside the database.
  std::string password_file;
  // The result of PrepareSeedPassword made ahead, asked only when the
  // administrator is missing; empty: SeedAdmin calls PrepareSeedPassword.
  std::function<core::Result<SeedPassword>()> prepared{};
};

class Service {
 public:
  // clock must outlive the service.
  Service(app::Accounts accounts, log::Logger logger, const core::Clock& clock);

  // Creates the user "admin" when it is absent, with the password from
  // TALVERON_ADMIN_PASSWORD, or else a generated one written to
  // options.password_file (both through options.prepared when given). An
  // existing administrator is left alone.
  core::Status SeedAdmin(const SeedOptions& options);

  // A new token for the user; AUTH_INVALID_CREDENTIALS for an unknown user
  // or a wrong password (the two cannot be told apart).
  core::Result<std::string> Login(const std::string& username, const std::string& password);
  core::Result<std::string> IssueToken(const std::string& user_id);
  // The token's user id. Refusals: AUTH_TOKEN_REQUIRED (empty token),
  // AUTH_TOKEN_INVALID (unknown), AUTH_TOKEN_EXPIRED (past its expiry; the
  // token is deleted, so it is unknown afterwards). Other errors are
  // internal store failures.
  core::Result<std::string> ValidateToken(const std::string& token);
  // Validates, deletes the old token and issues a new one.
  core::Result<std::string> Refresh(const std::string& token);
  // Deletes the token; an unknown token is no error.
  core::Status Logout(const std::string& token);
  // The stored expiry of a token (for the answers of login and refresh).
  core::Result<core::Time> TokenExpiry(const std::string& token);

  // Whether the token is in the cache and stays valid for at least margin
  // from now: then ValidateToken answers it without the store. Never
  // blocks on the store.
  bool KnownValid(const std::string& token, core::Duration margin) const;
  // The same, with the token's user when it is known valid.
  std::optional<std::string> KnownUser(const std::string& token, core::Duration margin) const;

  // The gate of the HTTP listener: pilot credentials on the transfer
  // routes, nothing on the public routes, a user token everywhere else.
  http::Middleware Middleware();

  const log::Logger& logger() const { return logger_; }

 private:
  app::Accounts accounts_;
  log::Logger logger_;
  const core::Clock& clock_;
  TokenCache cache_;
};

// The value of "Authorization" after "Bearer " (exactly this case), trimmed
// of white space; "" for any other header.
std::string BearerToken(std::string_view authorization);

// Whether method and path are one of the routes that need no token.
bool IsPublicRoute(std::string_view method, std::string_view path);

// The path prefix of the pilot transfer routes.
inline constexpr std::string_view kPilotTransferPrefix = "/pilot/v1/transfers/";

}  // namespace talveron::server::auth
