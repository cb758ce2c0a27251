// The login credentials kept between runs: ~/.talveron/credentials.json,
// written by login, read by chat and sessions.
#pragma once

#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/core/timeutil.h"

namespace talveron::cli {

// The content of the credentials file, a JSON object with these keys in
// this order:
//   server      the HTTP base address given to login, exactly as typed
//   token       the bearer token the server returned
//   expires_at  the end of the token's validity: RFC 3339 text as the
//               server sent it; the zero time "0001-01-01T00:00:00Z"
//               means no expiry
struct Credentials {
  std::string server;
  std::string token;
  std::string expires_at = "0001-01-01T00:00:00Z";

  // expires_at as an instant (the zero time when it does not read as one;
  // LoadCredentials refuses such a file).
  core::Time Expiry() const;
  // True when the token's time has passed; never for the zero time.
  bool Expired(const core::Clock& clock) const;
};

// "未找到登录凭据，请先执行 talveron login": no file, or an empty token.
extern const core::Error ErrNoCredentials;

// <home>/.talveron/credentials.json, or "定位用户目录失败: …".
core::Result<std::string> CredentialsPath();

// Writes the file whole through a temporary file of mode 0600 and a rename
// (so an older file with wider permissions ends 0600 too), in a folder made
// with mode 0700 when missing.
core::Status SaveCredentials(const Credentials& credentials);

// ErrNoCredentials, "读取凭据失败: …" or "凭据文件损坏（<path>）: …".
core::Result<Credentials> LoadCredentials();

// LoadCredentials, then "token 已过期（<local time>），请重新 talveron login"
// for an expired token.
core::Result<Credentials> LoadValidCredentials(const core::Clock& clock);

// The local date and time shown to users: "2026-01-02 15:04:05".
std::string LocalDateTime(core::Time t);

}  // namespace talveron::cli
