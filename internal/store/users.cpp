// Users, bearer tokens, managed keys and the settings audit trail.
#include "internal/store/users.h"

#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"
#include "pkg/core/ids.h"
#include "pkg/core/text.h"

namespace talveron::store {
namespace {

}  // namespace

// ---- users ----

core::Status Users::CreateUser(const User& user) {
  auto s = store_.db().Acquire();
  auto r = s.Exec("INSERT INTO users (id, username, password_hash, created_at) VALUES (?, ?, ?, ?)",
                  {user.id, user.username, user.password_hash, user.created_at});
  if (!r) return core::Fail(core::Error::Wrap("创建用户 " + core::Quote(user.username) + " 失败", r.error()));
  return core::Ok();
}

core::Result<User> Users::GetByUsername(const std::string& username) {
  auto s = store_.db().Acquire();
  User u;
  auto found = s.QueryRow("SELECT id, username, password_hash, created_at FROM users WHERE username = ?",
                          {username}, [&](const Row& r) {
                            u.id = r.Text(0);
                            u.username = r.Text(1);
                            u.password_hash = r.Text(2);
                            u.created_at = r.Time(3);
                            return core::Ok();
                          });
  if (!found) return core::Fail(core::Error::Wrap("查询用户 " + core::Quote(username) + " 失败", found.error()));
  if (!*found) return core::Fail(ErrNotFound);
  return u;
}

// ---- tokens (stored and found by the digest of the bearer value) ----

core::Status Users::CreateToken(const Token& token) {
  auto s = store_.db().Acquire();
  auto r = s.Exec("INSERT INTO tokens (token, user_id, expires_at, created_at) VALUES (?, ?, ?, ?)",
                  {core::Sha256Hex(token.token), token.user_id, token.expires_at, token.created_at});
  if (!r) return core::Fail(core::Error::Wrap("写入 token 失败", r.error()));
  return core::Ok();
}

core::Result<Token> Users::GetToken(const std::string& bearer) {
  auto s = store_.db().Acquire();
  Token t;
  auto found = s.QueryRow("SELECT user_id, expires_at, created_at FROM tokens WHERE token = ?",
                          {core::Sha256Hex(bearer)}, [&](const Row& r) {
                            t.user_id = r.Text(0);
                            t.expires_at = r.Time(1);
                            t.created_at = r.Time(2);
                            return core::Ok();
                          });
  if (!found) return core::Fail(core::Error::Wrap("查询 token 失败", found.error()));
  if (!*found) return core::Fail(ErrNotFound);
  t.token = bearer;
  return t;
}

core::Status Users::DeleteToken(const std::string& bearer) {
  auto s = store_.db().Acquire();
  auto r = s.Exec("DELETE FROM tokens WHERE token = ?", {core::Sha256Hex(bearer)});
  if (!r) return core::Fail(core::Error::Wrap("删除 token 失败", r.error()));
  return core::Ok();
}

core::Result<int64_t> Users::DeleteExpired(core::Time now) {
  auto s = store_.db().Acquire();
  // Stored times share one UTC text form, so text order is time order.
  auto r = s.Exec("DELETE FROM tokens WHERE expires_at < ?", {now});
  if (!r) return core::Fail(core::Error::Wrap("清理过期 token 失败", r.error()));
  return *r;
}

// ---- managed keys ----

core::Status Users::SetKey(const std::string& name, const std::string& value) {
  auto s = store_.db().Acquire();
  auto r = s.Exec(
      "INSERT INTO settings_keys (name, key_value, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(name) DO UPDATE SET key_value = excluded.key_value, updated_at = excluded.updated_at",
      {name, value, store_.clock().Now()});
  if (!r) return core::Fail(core::Error::Wrap("写入托管密钥 " + core::Quote(name) + " 失败", r.error()));
  return core::Ok();
}

core::Result<std::string> Users::GetKey(const std::string& name) {
  auto s = store_.db().Acquire();
  std::string value;
  auto found = s.QueryRow("SELECT key_value FROM settings_keys WHERE name = ?", {name}, [&](const Row& r) {
    value = r.Text(0);
    return core::Ok();
  });
  if (!found) return core::Fail(core::Error::Wrap("读取托管密钥 " + core::Quote(name) + " 失败", found.error()));
  if (!*found) return core::Fail(ErrNotFound);
  return value;
}

core::Status Users::DeleteKey(const std::string& name) {
  auto s = store_.db().Acquire();
  auto r = s.Exec("DELETE FROM settings_keys WHERE name = ?", {name});
  if (!r) return core::Fail(core::Error::Wrap("删除托管密钥 " + core::Quote(name) + " 失败", r.error()));
  if (*r == 0) return core::Fail(ErrNotFound);
  return core::Ok();
}

core::Result<std::vector<SettingKey>> Users::ListKeys() {
  auto s = store_.db().Acquire();
  std::vector<SettingKey> keys;
  auto st = QueryRows(
      s, "SELECT name, key_value, updated_at FROM settings_keys ORDER BY name ASC", {},
      [&](const Row& r) {
        keys.push_back(SettingKey{r.Text(0), r.Text(1), r.Time(2)});
        return core::Ok();
      },
      "查询托管密钥清单失败", "扫描托管密钥记录失败", "遍历托管密钥记录失败");
  if (!st) return core::Fail(st.error());
  return keys;
}

// ---- settings audit ----

core::Status Users::InsertAudit(const AuditEntry& entry) {
  auto s = store_.db().Acquire();
  auto r = s.Exec("INSERT INTO settings_audit (user_id, action, detail, created_at) VALUES (?, ?, ?, ?)",
                  {entry.user_id, entry.action, entry.detail, store_.clock().Now()});
  if (!r) return core::Fail(core::Error::Wrap("写入设置审计失败", r.error()));
  return core::Ok();
}

core::Result<std::vector<AuditEntry>> Users::ListAudit(int64_t limit) {
  auto s = store_.db().Acquire();
  std::vector<AuditEntry> entries;
  // SQLite's LIMIT: 0 gives no rows, a negative limit gives all of them.
  auto st = QueryRows(
      s, "SELECT id, user_id, action, detail, created_at FROM settings_audit ORDER BY id DESC LIMIT ?", {limit},
      [&](const Row& r) {
        entries.push_back(AuditEntry{r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Time(4)});
        return core::Ok();
      },
      "查询设置审计失败", "扫描设置审计记录失败", "遍历设置审计记录失败");
  if (!st) return core::Fail(st.error());
  return entries;
}

}  // namespace talveron::store
