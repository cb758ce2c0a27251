// Login accounts, bearer tokens, managed keys and the settings audit trail.
//
// None of these records leaves the server as such, so none has a JSON form;
// their field tables describe the columns only.
// Secrets: the tokens table holds only the SHA-256 digest of a bearer value;
// managed keys are kept as they are because they must be sent on to model
// providers. No operation puts a password hash, bearer value, digest or key
// value into an error text or log record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;

// One login account (row of users).
struct User {
  std::string id;             // chosen by the caller
  std::string username;       // unique, compared case-sensitively
  std::string password_hash;  // bcrypt text made by the caller; never a clear password
  core::Time created_at;
};
inline constexpr auto kUserFields = core::Fields<User>(
    "User", core::Field("id", &User::id), core::Field("username", &User::username),
    core::Field("password_hash", &User::password_hash), core::Field("created_at", &User::created_at));

// One bearer token (row of tokens). The column holds the digest of Token;
// the record always carries the bearer value the caller knows.
struct Token {
  std::string token;  // the bearer value (the column holds its digest)
  std::string user_id;
  core::Time expires_at;
  core::Time created_at;
};
inline constexpr auto kTokenFields =
    core::Fields<Token>("Token", core::Field("token", &Token::token), core::Field("user_id", &Token::user_id),
                        core::Field("expires_at", &Token::expires_at), core::Field("created_at", &Token::created_at));

// One managed key (row of settings_keys): a model provider API key by the
// name of its model service or endpoint.
struct SettingKey {
  std::string name;
  std::string key_value;
  core::Time updated_at;
};
inline constexpr auto kSettingKeyFields = core::Fields<SettingKey>("SettingKey", core::Field("name", &SettingKey::name),
                                                                   core::Field("key_value", &SettingKey::key_value),
                                                                   core::Field("updated_at", &SettingKey::updated_at));

// One entry of the settings audit trail (row of settings_audit).
struct AuditEntry {
  int64_t id = 0;         // given by SQLite; ignored on insert
  std::string user_id;    // acting user, "" when none
  std::string action;     // "settings.key_set", "settings.key_delete"
  std::string detail;     // the key's name
  core::Time created_at;  // ignored on insert: the store stamps the current time
};
inline constexpr auto kAuditEntryFields = core::Fields<AuditEntry>(
    "AuditEntry", core::Field("id", &AuditEntry::id), core::Field("user_id", &AuditEntry::user_id),
    core::Field("action", &AuditEntry::action), core::Field("detail", &AuditEntry::detail),
    core::Field("created_at", &AuditEntry::created_at));

// Login accounts, bearer tokens, managed keys and the settings audit trail.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class Users {
 public:
  explicit Users(Store& store) : store_(store) {}

  // Login accounts. A duplicate user name fails with the unique constraint.
  core::Status CreateUser(const User& user);
  // The user of that exact (case-sensitive) name, or ErrNotFound.
  core::Result<User> GetByUsername(const std::string& username);
  // Bearer tokens: stored and found by the SHA-256 digest of the bearer
  // value; the records returned carry the value the caller presented.
  core::Status CreateToken(const Token& token);
  // The token, expired or not, or ErrNotFound.
  core::Result<Token> GetToken(const std::string& bearer);
  // Deleting a token that does not exist is no error.
  core::Status DeleteToken(const std::string& bearer);
  // Deletes the tokens that expired strictly before now; returns the count.
  core::Result<int64_t> DeleteExpired(core::Time now);
  // Managed keys (model provider API keys), kept unchanged.
  core::Status SetKey(const std::string& name, const std::string& value);
  core::Result<std::string> GetKey(const std::string& name);
  // ErrNotFound when no key of that name existed.
  core::Status DeleteKey(const std::string& name);
  // All keys ordered by name.
  core::Result<std::vector<SettingKey>> ListKeys();
  // Appends an audit entry stamped with the current time (id and created_at
  // of entry are ignored).
  core::Status InsertAudit(const AuditEntry& entry);
  // Newest first, at most limit entries (0: none, negative: all).
  core::Result<std::vector<AuditEntry>> ListAudit(int64_t limit);

 private:
  Store& store_;
};

}  // namespace talveron::store
