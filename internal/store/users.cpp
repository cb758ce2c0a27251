// Users, bearer tokens, managed keys and the settings audit trail.
#include "internal/store/users.h"

#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/record_rows.h"
#include "internal/store/store.h"
#include "pkg/core/ids.h"
#include "pkg/core/text.h"

namespace talveron::store {
// ---- users ----

core::Status Users::CreateUser(const User& user) {
  auto s = store_.db().Acquire();
  // Built once, on the first call, and then shared. The SQL and the arguments both come from
  // kUserFields, which keeps columns and values in the same order.
  static const auto insert = Insert(kUserFields, "users");
  auto r = s.Exec(insert.Sql(), insert.Args(user));
  if (!r) return core::Fail(core::Error::Wrap("创建用户 " + core::Quote(user.username) + " 失败", r.error()));
  return core::Ok();
}

core::Result<User> Users::GetByUsername(const std::string& username) {
  auto s = store_.db().Acquire();
  static const std::string sql = "SELECT " + ColumnList(kUserFields) + " FROM users WHERE username = ?";
  User u;
  // The result has two layers: an error if the query failed, otherwise a flag telling whether a
  // row was found. The callback fills u only when there is a row.
  auto found = s.QueryRow(sql, {username}, [&](const Row& r) {
    u = Scan(kUserFields, r);
    return core::Ok();
  });
  if (!found) return core::Fail(core::Error::Wrap("查询用户 " + core::Quote(username) + " 失败", found.error()));
  // Returned without wrapping, unlike a query failure, so callers can tell an absent user from a
  // failed lookup.
  if (!*found) return core::Fail(ErrNotFound);
  return u;
}

// ---- tokens (stored and found by the digest of the bearer value) ----

core::Status Users::CreateToken(const Token& token) {
  auto s = store_.db().Acquire();
  static const auto insert = Insert(kTokenFields, "tokens");
  // Works on a copy, so the caller's token keeps the bearer value while the row gets its digest.
  Token stored = token;
  stored.token = core::Sha256Hex(token.token);
  auto r = s.Exec(insert.Sql(), insert.Args(stored));
  if (!r) return core::Fail(core::Error::Wrap("写入 token 失败", r.error()));
  return core::Ok();
}

core::Result<Token> Users::GetToken(const std::string& bearer) {
  auto s = store_.db().Acquire();
  static const std::string sql = "SELECT " + ColumnList(kTokenFields) + " FROM tokens WHERE token = ?";
  Token t;
  // The bearer value is hashed the same way as in CreateToken. A change to the digest in one place
  // must be made in all three token methods, or stored tokens are no longer found or deleted.
  auto found = s.QueryRow(sql, {core::Sha256Hex(bearer)}, [&](const Row& r) {
    t = Scan(kTokenFields, r);
    return core::Ok();
  });
  if (!found) return core::Fail(core::Error::Wrap("查询 token 失败", found.error()));
  if (!*found) return core::Fail(ErrNotFound);
  t.token = bearer;  // the column holds the digest
  return t;
}

core::Status Users::DeleteToken(const std::string& bearer) {
  auto s = store_.db().Acquire();
  // The number of deleted rows is not looked at, so deleting an unknown token succeeds. DeleteKey
  // differs and reports ErrNotFound.
  auto r = s.Exec("DELETE FROM tokens WHERE token = ?", {core::Sha256Hex(bearer)});
  if (!r) return core::Fail(core::Error::Wrap("删除 token 失败", r.error()));
  return core::Ok();
}

// Returns how many tokens were removed. The comparison is strict: a token that expires exactly at
// now stays until a later call.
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
  static const auto insert = Insert(kSettingKeyFields, "settings_keys");
  // Setting an existing name replaces its value and time in the same row. SQLite accepts this
  // clause only if name has a unique constraint or is the primary key.
  static const std::string sql =
      insert.Sql() +
      " ON CONFLICT(name) DO UPDATE SET key_value = excluded.key_value, updated_at = excluded.updated_at";
  auto r = s.Exec(sql, insert.Args(SettingKey{name, value, store_.clock().Now()}));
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
  // Only a missing row leads here. A key stored with an empty value is returned as an empty string
  // with success.
  if (!*found) return core::Fail(ErrNotFound);
  return value;
}

core::Status Users::DeleteKey(const std::string& name) {
  auto s = store_.db().Acquire();
  auto r = s.Exec("DELETE FROM settings_keys WHERE name = ?", {name});
  if (!r) return core::Fail(core::Error::Wrap("删除托管密钥 " + core::Quote(name) + " 失败", r.error()));
  // No row deleted means that the name did not exist.
  if (*r == 0) return core::Fail(ErrNotFound);
  return core::Ok();
}

core::Result<std::vector<SettingKey>> Users::ListKeys() {
  auto s = store_.db().Acquire();
  std::vector<SettingKey> keys;
  static const std::string sql = "SELECT " + ColumnList(kSettingKeyFields) + " FROM settings_keys ORDER BY name ASC";
  // The three messages belong to the three stages that can fail: running the query, reading a row
  // and stepping through the rows.
  auto st = QueryRows(
      s, sql, {},
      [&](const Row& r) {
        keys.push_back(Scan(kSettingKeyFields, r));
        return core::Ok();
      },
      "查询托管密钥清单失败", "扫描托管密钥记录失败", "遍历托管密钥记录失败");
  if (!st) return core::Fail(st.error());
  return keys;
}

// ---- settings audit ----

core::Status Users::InsertAudit(const AuditEntry& entry) {
  auto s = store_.db().Acquire();
  // Not static like the other inserts, because Set fixes the time inside the object: a shared one
  // would give every entry the time of the first call. The id and created_at of the passed entry
  // are not used; the database assigns the id.
  const auto insert = Insert(kAuditEntryFields, "settings_audit").Skip("id").Set("created_at", store_.clock().Now());
  auto r = s.Exec(insert.Sql(), insert.Args(entry));
  if (!r) return core::Fail(core::Error::Wrap("写入设置审计失败", r.error()));
  return core::Ok();
}

core::Result<std::vector<AuditEntry>> Users::ListAudit(int64_t limit) {
  auto s = store_.db().Acquire();
  std::vector<AuditEntry> entries;
  // SQLite's LIMIT: 0 gives no rows, a negative limit gives all of them.
  static const std::string sql =
      "SELECT " + ColumnList(kAuditEntryFields) + " FROM settings_audit ORDER BY id DESC LIMIT ?";
  // Newest entries come first, ordered by id and not by created_at, so entries written at the same
  // instant still have a fixed order.
  auto st = QueryRows(
      s, sql, {limit},
      [&](const Row& r) {
        entries.push_back(Scan(kAuditEntryFields, r));
        return core::Ok();
      },
      "查询设置审计失败", "扫描设置审计记录失败", "遍历设置审计记录失败");
  if (!st) return core::Fail(st.error());
  return entries;
}

}  // namespace talveron::store
