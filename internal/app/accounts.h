// The accounts behind the login and the token checks of the HTTP listener:
// users, their tokens and the credentials of enrolled pilots.
#pragma once

#include <string>

#include "internal/store/enrollments.h"
#include "internal/store/users.h"
#include "pkg/core/error.h"

namespace talveron::app {

using User = store::User;
using Token = store::Token;
using PilotCredential = store::PilotCredential;

class Accounts {
 public:
  // The store areas must outlive the service.
  Accounts(store::Users& users, store::Enrollments& enrollments) : users_(users), enrollments_(enrollments) {}

  // ErrNotFound for an unknown user name.
  core::Result<User> UserByName(const std::string& username) { return users_.GetByUsername(username); }
  core::Status CreateUser(const User& user) { return users_.CreateUser(user); }
  core::Status CreateToken(const Token& token) { return users_.CreateToken(token); }
  // ErrNotFound for an unknown token.
  core::Result<Token> FindToken(const std::string& bearer) { return users_.GetToken(bearer); }
  core::Status DeleteToken(const std::string& bearer) { return users_.DeleteToken(bearer); }
  // The credential of an enrolled pilot that presents the bearer value.
  core::Result<PilotCredential> FindPilotCredential(const std::string& presented) {
    return enrollments_.GetPilotCredential(presented);
  }

 private:
  store::Users& users_;
  store::Enrollments& enrollments_;
};

}  // namespace talveron::app
