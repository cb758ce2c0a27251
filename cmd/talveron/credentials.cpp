/*
 * Keeps the login record as one JSON file under the user's home and reads it back under checks.
 * Saving and loading both take their path from CredentialsPath, so they meet at the same file. A
 * load passes from raw bytes through JSON parsing to field decoding, and LoadValidCredentials adds
 * the expiry test against the clock it is given. Expiry stays text in the record and is parsed
 * again whenever an instant is needed.
 */
#include "cmd/talveron/credentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "pkg/config/home.h"
#include "pkg/core/files.h"
#include "pkg/core/json.h"
#include "pkg/core/jsondecode.h"
#include "pkg/core/paths.h"

namespace talveron::cli {

const core::Error ErrNoCredentials = core::Error::New("未找到登录凭据，请先执行 talveron login");

core::Time Credentials::Expiry() const {
  auto t = core::Time::ParseRFC3339(expires_at);
  return t ? *t : core::Time();
}

bool Credentials::Expired(const core::Clock& clock) const {
  const core::Time expiry = Expiry();
  // The comparison is strict, so a token is still accepted at the exact instant of its expiry.
  return !expiry.IsZero() && clock.Now().After(expiry);
}

core::Result<std::string> CredentialsPath() {
  auto home = config::HomeDir();
  if (!home) return core::Fail(core::Error::Wrap("定位用户目录失败", home.error()));
  return core::CleanPath(*home + "/.talveron/credentials.json");
}

core::Status SaveCredentials(const Credentials& credentials) {
  auto path = CredentialsPath();
  if (!path) return core::Fail(path.error());
  const std::filesystem::path file(*path);
  if (auto made = core::MkdirAll(file.parent_path(), 0700); !made) {
    return core::Fail(core::Error::Wrap("创建凭据目录失败", made.error()));
  }
  // Keys come out in the order they are assigned here, and the test compares the file byte for
  // byte.
  core::Json doc = core::Json::object();
  doc["server"] = credentials.server;
  doc["token"] = credentials.token;
  doc["expires_at"] = credentials.expires_at;
  if (auto written = core::WriteFileAtomic(file, core::MarshalIndent(doc), 0600); !written) {
    return core::Fail(core::Error::Wrap("写入凭据失败", written.error()));
  }
  return core::Ok();
}

namespace {

// Reads the whole file into out; 0, or the errno of the failure.
int ReadWhole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is kept first.
      int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

}  // namespace

core::Result<Credentials> LoadCredentials() {
  auto path = CredentialsPath();
  if (!path) return core::Fail(path.error());
  std::string text;
  if (int err = ReadWhole(*path, text); err != 0) {
    // Only a missing file counts as not logged in; other failures, such as a denied permission,
    // keep their path and system reason.
    if (err == ENOENT) return core::Fail(ErrNoCredentials);
    return core::Fail(
        core::Error::Wrap("读取凭据失败", core::Error::New(fmt::format("{}: {}", *path, core::ErrnoText(err)))));
  }
  auto broken = [&](const core::Error& cause) {
    return core::Fail(core::Error::Wrap(fmt::format("凭据文件损坏（{}）", *path), cause));
  };
  auto doc = core::Parse(text);
  if (!doc) return broken(doc.error());
  Credentials c;
  // Empty stands for "no value read" during decoding; the zero time is put back once the fields
  // are done.
  c.expires_at.clear();
  core::JsonFields fields(*doc, "credentials");
  fields.Text("server", c.server).Text("token", c.token).Custom("expires_at", [&](const core::Json& v) -> core::Status {
    if (!v.is_string()) return core::Fail("credentials.expires_at: 应为 RFC 3339 时间文本");
    // Parsed only as a check: the text itself is stored, so nothing is lost to reformatting.
    auto t = core::Time::ParseRFC3339(v.get<std::string>());
    if (!t) return core::Fail(core::Error::Wrap("credentials.expires_at", t.error()));
    c.expires_at = v.get<std::string>();
    return core::Ok();
  });
  if (auto done = fields.Done(); !done) return broken(done.error());
  if (c.expires_at.empty()) c.expires_at = Credentials{}.expires_at;
  // Tested after the decoding errors, so a malformed file is reported as broken and not as a
  // missing login.
  if (c.token.empty()) return core::Fail(ErrNoCredentials);
  return c;
}

core::Result<Credentials> LoadValidCredentials(const core::Clock& clock) {
  auto c = LoadCredentials();
  if (!c) return c;
  if (c->Expired(clock)) {
    return core::Fail(fmt::format("token 已过期（{}），请重新 talveron login", LocalDateTime(c->Expiry())));
  }
  return c;
}

std::string LocalDateTime(core::Time t) {
  const std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  // localtime_r fails when the year does not fit its field; the RFC 3339 text is shown then.
  if (::localtime_r(&secs, &tm) == nullptr) return t.FormatRFC3339();
  // tm_year counts from 1900 and tm_mon from 0, so January 2026 is held as 126 and 0.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace talveron::cli
