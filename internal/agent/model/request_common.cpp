/*
 * Turns loosely formed input into the JSON and strings that request builders need: blank text
 * becomes an empty object, and the field readers answer a missing or mistyped key with an empty
 * value instead of an error. Only the schema and base URL checks can fail.
 */
#include "internal/agent/model/request_common.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "pkg/core/text.h"

namespace talveron::agent::model {

core::Result<core::Json> ToolParameters(const kernel::ToolInfo& tool) {
  if (core::TrimSpace(tool.parameters).empty()) {
    return core::Json{{"type", "object"}, {"properties", core::Json::object()}};
  }
  auto schema = core::Parse(tool.parameters);
  if (!schema || !schema->is_object()) {
    return core::Fail(fmt::format("工具 {} 的参数 Schema 不是 JSON 对象", core::Quote(tool.name)));
  }
  return *schema;
}

core::Json ToolArgumentsObject(std::string_view arguments) {
  if (core::TrimSpace(arguments).empty()) return core::Json::object();
  auto parsed = core::Parse(arguments);
  if (parsed && parsed->is_object()) return *parsed;
  // The raw text stays a string: [1,2] parses but is no object, so it becomes {"arguments":
  // "[1,2]"}.
  return core::Json{{"arguments", std::string(arguments)}};
}

std::string JoinURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

core::Status CheckHttpURL(std::string_view url) {
  std::string lower(url.substr(0, 8));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.starts_with("http://") || lower.starts_with("https://")) return core::Ok();
  return core::Fail(fmt::format("base_url {} 不是 http:// 或 https:// 地址", core::Quote(url)));
}

std::string TextAt(const core::Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t IntAt(const core::Json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  // The cast drops the fraction, so 3.9 reads as 3.
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return it->get<int64_t>();
}

}  // namespace talveron::agent::model
