// The JSON answers of the API.
#pragma once

#include <string_view>

#include "internal/server/http/response.h"
#include "pkg/core/json_fwd.h"

namespace talveron::server::http {

// Sets "Content-Type: application/json", writes status, then the value as
// JSON (with <, >, & escaped as \u003c, \u003e, \u0026) and a newline. A
// value that cannot be written (NaN) gives an empty body after the status.
void WriteJSON(ResponseWriter& w, int status, const core::Json& value);

// WriteJSON of a value already written as JSON text (with its newline):
// for answers that never change.
void WriteJSONText(ResponseWriter& w, int status, std::string_view json_with_newline);

// WriteJSON of {"error": {"code": code, "message": message}}.
void WriteError(ResponseWriter& w, int status, std::string_view code, std::string_view message);

// The answer of an unexpected failure: 500 INTERNAL_ERROR "服务内部错误".
void WriteInternalError(ResponseWriter& w);

}  // namespace talveron::server::http
