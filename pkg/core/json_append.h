// Marshal's text appended to a string already being built, without a
// string of its own per value (log records, answers built piece by piece).
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/json_fwd.h"

namespace talveron::core {

// Marshal(value) appended to out.
void MarshalTo(std::string& out, const Json& value);
// Marshal of the JSON string text appended to out.
void MarshalStringTo(std::string& out, std::string_view text);

}  // namespace talveron::core
