// The JSON result envelope every tool call returns to the model:
//   {"ok":true,"data":...}            ("data" left out when there is none)
//   {"ok":false,"error":{"code":...,"message":...,"retryable":...}}
// Keys in this order; <, > and & inside strings written as \u003c, \u003e
// and \u0026.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::tool {

// {"ok":true}.
std::string OKResult();
// {"ok":true,"data":<data>}; a null data value counts as no data. Fails
// with "序列化工具结果失败: <cause>" when data holds a value JSON cannot
// represent (a number that is not finite, binary bytes).
core::Result<std::string> OKResult(const nlohmann::ordered_json& data);

// {"ok":false,"error":{"code":<code>,"message":<message>,"retryable":<retryable>}}.
std::string ErrorResult(std::string_view code, std::string_view message, bool retryable);

}  // namespace talveron::tool
