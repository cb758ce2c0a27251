#include "internal/agent/tasks/partial_summary.h"

#include <cstddef>
#include <optional>

#include <nlohmann/json.hpp>

namespace talveron::agent::tasks {

namespace partial_json {

constexpr size_t kNone = std::string_view::npos;
// How many trailing bytes an open string may lose before it decodes: the
// longest cut escape (a surrogate pair) is shorter.
constexpr size_t kMaxDroppedBytes = 12;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The position of the closing quote of the string opening at s[open].
size_t StringEnd(std::string_view s, size_t open) {
  for (size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return kNone;
}

// The position after the complete JSON value starting at s[i]; kNone when
// it is not complete yet.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return kNone;
  if (s[i] == '"') {
    size_t end = StringEnd(s, i);
    return end == kNone ? kNone : end + 1;
  }
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        i = StringEnd(s, i);
        if (i == kNone) return kNone;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return kNone;
  }
  // A number or a literal: complete only once something follows it.
  size_t start = i;
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  if (i == s.size() || i == start) return kNone;
  return i;
}

std::optional<std::string> DecodeString(std::string_view literal) {
  auto value = nlohmann::json::parse(literal, nullptr, false);
  if (value.is_discarded() || !value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::string OpenSummary(std::string_view rest) {
  for (size_t dropped = 0; dropped <= kMaxDroppedBytes && dropped <= rest.size() - 1; ++dropped) {
    std::string candidate(rest.substr(0, rest.size() - dropped));
    candidate += '"';
    if (auto decoded = DecodeString(candidate)) return *decoded;
  }
  return "";
}

}  // namespace partial_json

std::string PartialPurposeSummary(std::string_view text) {
  size_t begin = partial_json::SkipSpace(text, 0);
  size_t end = text.size();
  while (end > begin && partial_json::IsSpace(text[end - 1])) --end;
  std::string_view s = text.substr(begin, end - begin);
  if (s.empty() || s[0] != '{') return "";

  size_t i = 1;
  for (;;) {
    i = partial_json::SkipSpace(s, i);
    if (i >= s.size() || s[i] != '"') return "";
    size_t key_end = partial_json::StringEnd(s, i);
    if (key_end == partial_json::kNone) return "";
    auto key = partial_json::DecodeString(s.substr(i, key_end - i + 1));
    if (!key) return "";
    i = partial_json::SkipSpace(s, key_end + 1);
    if (i >= s.size() || s[i] != ':') return "";
    i = partial_json::SkipSpace(s, i + 1);
    if (*key == "summary") {
      if (i >= s.size() || s[i] != '"') return "";
      size_t close = partial_json::StringEnd(s, i);
      if (close != partial_json::kNone) return partial_json::DecodeString(s.substr(i, close - i + 1)).value_or("");
      return partial_json::OpenSummary(s.substr(i));
    }
    i = partial_json::SkipValue(s, i);
    if (i == partial_json::kNone) return "";
    i = partial_json::SkipSpace(s, i);
    if (i >= s.size() || s[i] != ',') return "";
    ++i;
  }
}

}  // namespace talveron::agent::tasks
