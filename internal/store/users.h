// Login accounts, bearer tokens, managed keys and the settings audit trail.
//
// None of these records leaves the server as such, so none has a JSON form.
// Secrets: the tokens table holds only the SHA-256 digest of a bearer value;
// managed keys are kept as they are because they must be sent on to model
// providers. No operation puts a password hash, bearer value, digest or key
// value into an error text or log record.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/core/timeutil.h"

namespace talveron::store {

// One login account (row of users).
struct User {
  std::string id;             // chosen by the caller
  std::string username;       // unique, compared case-sensitively
  std::string password_hash;   // bcrypt text made by the caller; never a clear password
  core::Time created_at;
};

// One bearer token (row of tokens). The column holds the digest of Token;
// the record always carries the bearer value the caller knows.
struct Token {
  std::string token;  // the bearer value (the column holds its digest)
  std::string user_id;
  core::Time expires_at;
  core::Time created_at;
};

// One managed key (row of settings_keys): a model provider API key by the
// name of its model service or endpoint.
struct SettingKey {
  std::string name;
  std::string key_value;  // column key_value
  core::Time updated_at;
};

// One entry of the settings audit trail (row of settings_audit).
struct AuditEntry {
  int64_t id = 0;       // given by SQLite; ignored on insert
  std::string user_id;   // acting user, "" when none
  std::string action;   // "settings.key_set", "settings.key_delete"
  std::string detail;   // the key's name
  core::Time created_at;  // ignored on insert: the store stamps the current time
};

}  // namespace talveron::store
