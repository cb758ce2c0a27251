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
  std::string ID;             // chosen by the caller
  std::string Username;       // unique, compared case-sensitively
  std::string PasswordHash;   // bcrypt text made by the caller; never a clear password
  core::Time CreatedAt;
};

// One bearer token (row of tokens). The column holds the digest of Token;
// the record always carries the bearer value the caller knows.
struct Token {
  std::string Token;  // the bearer value (the column holds its digest)
  std::string UserID;
  core::Time ExpiresAt;
  core::Time CreatedAt;
};

// One managed key (row of settings_keys): a model provider API key by the
// name of its model service or endpoint.
struct SettingKey {
  std::string Name;
  std::string Value;  // column key_value
  core::Time UpdatedAt;
};

// One entry of the settings audit trail (row of settings_audit).
struct AuditEntry {
  int64_t ID = 0;       // given by SQLite; ignored on insert
  std::string UserID;   // acting user, "" when none
  std::string Action;   // "settings.key_set", "settings.key_delete"
  std::string Detail;   // the key's name
  core::Time CreatedAt;  // ignored on insert: the store stamps the current time
};

}  // namespace talveron::store
