/*
 * Builds the success and failure envelopes as ordered JSON objects and writes them out as text.
 * Data from a tool is first walked in search of values JSON has no form for, so such a value gives
 * an error with a reason instead of an envelope.
 */
#include "internal/tool/result.h"

#include <cmath>
#include <optional>

#include "pkg/core/json.h"

namespace talveron::tool {
namespace {

// Why value cannot be written as JSON, or nothing when it can.
std::optional<std::string> Unwritable(const core::Json& value) {
  switch (value.type()) {
    case core::Json::value_t::number_float: {
      double f = value.get<double>();
      if (std::isnan(f)) return "JSON 无法表示数值 NaN";
      if (std::isinf(f)) return f > 0 ? "JSON 无法表示数值 +Inf" : "JSON 无法表示数值 -Inf";
      return std::nullopt;
    }
    case core::Json::value_t::binary:
      // Raw JSON is carried in a binary value too, so it has to be let through before other binary
      // data is refused.
      if (core::IsRawJSON(value)) return std::nullopt;
      return "JSON 无法表示二进制数据";
    case core::Json::value_t::discarded:
      return "JSON 无法表示已丢弃的值";
    case core::Json::value_t::array:
    case core::Json::value_t::object:
      // Goes depth first and stops at the first bad value: {"a":[1,NaN]} descends through the
      // object and the array, then reports NaN.
      for (const auto& item : value) {
        if (auto why = Unwritable(item)) return why;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string OKResult() { return R"({"ok":true})"; }

core::Result<std::string> OKResult(const core::Json& data) {
  // Only a null at the top drops the key; {"a":null} is still written as data.
  if (data.is_null()) return OKResult();
  if (auto why = Unwritable(data)) {
    return core::Fail(core::Error::Wrap("序列化工具结果失败", core::Error::New(*why)));
  }
  // The object keeps insertion order, so the order of these assignments is the key order in the
  // text.
  core::Json envelope = core::Json::object();
  envelope["ok"] = true;
  envelope["data"] = data;
  return core::Marshal(envelope);
}

std::string ErrorResult(std::string_view code, std::string_view message, bool retryable) {
  // Texts always have a JSON form (invalid UTF-8 is written as U+FFFD), so
  // writing a failure envelope cannot fail.
  core::Json error = core::Json::object();
  error["code"] = std::string(code);
  error["message"] = std::string(message);
  error["retryable"] = retryable;
  core::Json envelope = core::Json::object();
  envelope["ok"] = false;
  envelope["error"] = std::move(error);
  return core::Marshal(envelope);
}

}  // namespace talveron::tool
