// The process environment behind one lock.
//
// Configuration hot reload sets and unsets variables while other threads read
// them; every read and write of the environment in this system goes through
// these functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::core::env {

std::optional<std::string> Lookup(std::string_view name);
// The value, or "" when unset.
std::string Get(std::string_view name);
Status Set(std::string_view name, std::string_view value);
Status Unset(std::string_view name);
// A snapshot of the whole environment.
std::map<std::string, std::string> Snapshot();

}  // namespace talveron::core::env
