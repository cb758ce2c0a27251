// The strict JSON reading of the task-side machine contracts: exactly one
// value, nothing but white space around it, and no member the contract
// does not declare.
#pragma once

#include <initializer_list>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"

namespace talveron::agent::tasks {

// One JSON value from text; white space around it is accepted, a second
// value is refused with "JSON 后存在额外内容".
core::Result<core::Json> DecodeStrictJSON(std::string_view text);

// Refuses a value that is not an object: "需要 JSON 对象，实际是<type>".
core::Status RequireJSONObject(const core::Json& value);

// Refuses an object member whose key is not among keys (and a value that
// is not an object).
core::Status RefuseUnknownKeys(const core::Json& value, std::initializer_list<std::string_view> keys);

}  // namespace talveron::agent::tasks
