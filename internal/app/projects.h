// The project use cases the HTTP routes and the gateways share: which
// project a user works in.
#pragma once

#include <string>

#include "internal/store/projects.h"
#include "pkg/core/error.h"

namespace talveron::app {

class Projects {
 public:
  explicit Projects(store::Projects rows) : rows_(rows) {}

  // The user's active project; without one the user's default project,
  // made when missing and activated.
  core::Result<store::Project> ActiveOrDefault(const std::string& user_id);

 private:
  store::Projects rows_;
};

}  // namespace talveron::app
