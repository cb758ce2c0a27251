#include "pkg/core/raw_json.h"

#include "pkg/core/json.h"

namespace talveron::core {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view text, size_t i) {
  while (i < text.size() && IsSpace(text[i])) ++i;
  return i;
}

std::string_view TrimmedView(std::string_view text) {
  size_t b = SkipSpace(text, 0);
  size_t e = text.size();
  while (e > b && IsSpace(text[e - 1])) --e;
  return text.substr(b, e - b);
}

}  // namespace

size_t RawValueEnd(std::string_view text, size_t start) {
  size_t i = SkipSpace(text, start);
  if (i >= text.size()) return text.size();
  char c = text[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      char ch = text[i];
      if (in_string) {
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          in_string = false;
        }
        continue;
      }
      if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  if (c == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return text.size();
  }
  // A number or a literal: up to the next delimiter.
  while (i < text.size() && !IsSpace(text[i]) && text[i] != ',' && text[i] != ']' && text[i] != '}' && text[i] != '{' &&
         text[i] != '[' && text[i] != '"') {
    ++i;
  }
  return i;
}

std::vector<std::pair<std::string, std::string_view>> RawObjectMembers(std::string_view text) {
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return out;
  ++i;
  while (true) {
    i = SkipSpace(text, i);
    if (i >= text.size() || text[i] != '"') return out;
    size_t key_end = RawValueEnd(text, i);
    auto key = Parse(text.substr(i, key_end - i));
    if (!key || !key->is_string()) return out;
    i = SkipSpace(text, key_end);
    if (i >= text.size() || text[i] != ':') return out;
    size_t value_start = SkipSpace(text, i + 1);
    size_t value_end = RawValueEnd(text, value_start);
    out.emplace_back(key->get<std::string>(), text.substr(value_start, value_end - value_start));
    i = SkipSpace(text, value_end);
    if (i >= text.size() || text[i] != ',') return out;
    ++i;
  }
}

std::vector<std::string_view> RawArrayItems(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '[') return out;
  i = SkipSpace(text, i + 1);
  if (i < text.size() && text[i] == ']') return out;
  while (i < text.size()) {
    size_t end = RawValueEnd(text, i);
    out.push_back(TrimmedView(text.substr(i, end - i)));
    i = SkipSpace(text, end);
    if (i >= text.size() || text[i] != ',') break;
    i = SkipSpace(text, i + 1);
  }
  return out;
}

std::optional<std::string_view> RawMember(std::string_view text, std::string_view key) {
  // The parser skips a UTF-8 byte order mark before the value; so does the
  // walk below.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (!Json::accept(text.begin(), text.end())) return std::nullopt;
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::optional<std::string_view> found;
  for (const auto& [name, value] : RawObjectMembers(text)) {
    if (name == key) found = value;
  }
  return found;
}

}  // namespace talveron::core
