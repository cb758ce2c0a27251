// How the built-in tools read their argument text.
#pragma once

#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/jsondecode.h"

namespace talveron::agent::builtin {

// The record name in the decoder's messages ("arguments.text: expected a
// string, got the number 7").
inline constexpr std::string_view kArgumentsRecord = "arguments";

// The argument text as JSON; empty text counts as "{}". Fails with
// BadArguments when the text is not JSON.
core::Result<core::Json> ParseArguments(std::string_view args_json);

// The tool error BAD_ARGUMENTS "参数不是合法 JSON: <cause>".
core::Error BadArguments(const core::Error& cause);

// Done() of the decoder as BadArguments.
core::Status DecodeDone(const core::JsonFields& fields);

}  // namespace talveron::agent::builtin
