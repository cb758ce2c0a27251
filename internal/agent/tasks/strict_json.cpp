/*
 * Decodes text that must hold exactly one JSON value and checks the shape of decoded objects. A
 * light scan finds where the first value ends and only that span goes to the parser; what follows
 * the span then decides between success and an error. The object checks work separately on a value
 * already decoded.
 */
#include "internal/agent/tasks/strict_json.h"

#include <fmt/format.h>

#include <string>

#include "pkg/core/json.h"
#include "pkg/core/text.h"

namespace talveron::agent::tasks {
namespace {

bool IsStrictJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipJsonSpace(std::string_view text, size_t i) {
  while (i < text.size() && IsStrictJsonSpace(text[i])) ++i;
  return i;
}

// The end of the value that starts at text[begin] (not white space): the
// matching bracket of an object or list, the closing quote of a string, or
// the first delimiter after a bare word or number. Broken text gives a
// span the parser then refuses.
size_t JsonValueEnd(std::string_view text, size_t begin) {
  // Reads text[begin] unchecked, so begin must be inside text; the callers rule out empty text and
  // the end position first.
  const char first = text[begin];
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool in_string = false;
    for (size_t i = begin; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        // The character after a backslash is skipped, so the escaped quote in "a\"b" does not end
        // the string.
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
          // Depth is 0 here only when the value itself is a string; a string inside an object or
          // list just ends and the scan goes on.
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // Bracket kinds are not compared: {] gives a two-character span, which the parser then
        // refuses.
        if (--depth <= 0) return i + 1;
      }
    }
    return text.size();
  }
  size_t i = begin;
  while (i < text.size()) {
    const char c = text[i];
    if (IsStrictJsonSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"') break;
    ++i;
  }
  // A delimiter with no word before it, such as a lone comma, still gives one character, so the
  // parser has something to refuse.
  return i == begin ? begin + 1 : i;
}

std::string_view StrictJsonTypeName(const core::Json& value) {
  if (value.is_null()) return "null";
  if (value.is_array()) return "列表";
  if (value.is_string()) return "字符串";
  if (value.is_boolean()) return "布尔值";
  if (value.is_number()) return "数字";
  return "非对象值";
}

}  // namespace

core::Result<core::Json> DecodeStrictJSON(std::string_view text) {
  text = core::TrimSpace(text);
  const size_t end = text.empty() ? 0 : JsonValueEnd(text, 0);
  auto value = core::Parse(text.substr(0, end));
  if (!value) return std::unexpected(value.error());
  const size_t next = SkipJsonSpace(text, end);
  if (next == text.size()) return value;
  // The rest is parsed only to choose the error: {} {} has end 2 and next 3 and reports extra
  // content, while {} x reports the parser's own error.
  auto second = core::Parse(text.substr(next, JsonValueEnd(text, next) - next));
  if (!second) return std::unexpected(second.error());
  return std::unexpected(core::Error::New("JSON 后存在额外内容"));
}

core::Status RequireJSONObject(const core::Json& value) {
  if (value.is_object()) return core::Ok();
  return std::unexpected(core::Error::New(fmt::format("需要 JSON 对象，实际是{}", StrictJsonTypeName(value))));
}

core::Status RefuseUnknownKeys(const core::Json& value, std::initializer_list<std::string_view> keys) {
  if (auto st = RequireJSONObject(value); !st) return st;
  for (const auto& [key, member] : value.items()) {
    bool known = false;
    // Keys are compared exactly, and only the top-level members are checked; nested objects are
    // not entered.
    for (auto k : keys) known = known || k == key;
    if (!known) return std::unexpected(core::Error::New(fmt::format("不允许的字段 {}", core::Quote(key))));
  }
  return core::Ok();
}

}  // namespace talveron::agent::tasks
