// Pieces shared by the request builders of the provider clients.
#pragma once

#include <string>
#include <string_view>

#include "internal/agent/kernel/tool_info.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"

namespace talveron::agent::model {

// The JSON Schema of a tool's arguments as an object; an empty schema is an
// object without properties.
core::Result<core::Json> ToolParameters(const kernel::ToolInfo& tool);

// The tool-call arguments as a JSON object for providers that take them
// parsed: empty text is {}, text that is not a JSON object is kept under
// "arguments" so that no call is lost from the history.
core::Json ToolArgumentsObject(std::string_view arguments);

// base without trailing "/" followed by path.
std::string JoinURL(std::string_view base, std::string_view path);

// Fails unless url starts with "http://" or "https://" (any case).
core::Status CheckHttpURL(std::string_view url);

// Text from a JSON object's key when it holds text; empty otherwise.
std::string TextAt(const core::Json& object, const char* key);
// An integer from a JSON object's key when it holds a number; 0 otherwise.
int64_t IntAt(const core::Json& object, const char* key);

}  // namespace talveron::agent::model
