// Lenient readers of the params a skill worker sends: a missing or
// mistyped text is empty, object absent (null), number 0, boolean false.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/json_fwd.h"

namespace talveron::pilot::runtime {

std::string TextParam(const core::Json& params, std::string_view name);
// The object, or null.
core::Json ObjectParam(const core::Json& params, std::string_view name);
double NumberParam(const core::Json& params, std::string_view name);
bool BoolParam(const core::Json& params, std::string_view name);

// {"code": code, "message": message}.
core::Json ErrorObject(std::string_view code, std::string_view message);
// The value when it is an object, else null (a copy).
core::Json ObjectOrNull(const core::Json& value);

}  // namespace talveron::pilot::runtime
