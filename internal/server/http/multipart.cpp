#include "internal/server/http/multipart.h"

#include <utility>

#include "internal/server/http/request.h"
#include "pkg/core/text.h"

namespace talveron::server::http {

namespace {

constexpr size_t kMaxBoundaryLength = 70;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsSpecial(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
    default:
      return false;
  }
}

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !IsSpecial(c);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void SkipSpace(std::string_view& s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
}

// A token at the front of s (slash allowed when with_slash), removed from s.
std::string_view TakeToken(std::string_view& s, bool with_slash) {
  size_t n = 0;
  while (n < s.size() && (IsTokenChar(s[n]) || (with_slash && s[n] == '/'))) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A quoted string at the front of s (which begins with '"'), removed from
// s. A backslash escapes a following special character; before any other
// character it is a backslash of its own, as clients send in unescaped
// Windows file names ("C:\dir\a.png").
core::Result<std::string> TakeQuoted(std::string_view& s) {
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && IsSpecial(s[i + 1])) {
      out.push_back(s[i + 1]);
      ++i;
      continue;
    }
    out.push_back(c);
  }
  return core::Fail("参数值缺少结束引号");
}

// The extended notation of a parameter value: charset'language'%XX...
// Only UTF-8 and US-ASCII are read; nothing for another character set.
std::optional<std::string> DecodeExtended(std::string_view value) {
  const size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string charset = Lower(value.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string decoded;
  if (!PercentDecode(value.substr(second + 1), false, &decoded)) return std::nullopt;
  return decoded;
}

// The next line of body from pos (its end of line not included); pos moves
// past the line feed. Nothing when no line feed follows.
std::optional<std::string_view> NextLine(std::string_view body, size_t& pos) {
  const size_t lf = body.find('\n', pos);
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = body.substr(pos, lf - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = lf + 1;
  return line;
}

std::string_view TrimTrailingPadding(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The header fields of one part, from pos up to and with the empty line
// that ends them; pos moves past that line.
core::Result<Headers> ReadPartHeaders(std::string_view body, size_t& pos) {
  Headers headers;
  std::string name, value;
  bool have = false;
  for (;;) {
    auto line = NextLine(body, pos);
    if (!line) return core::Fail("multipart 分段头不完整");
    if (line->empty()) break;
    if (line->front() == ' ' || line->front() == '\t') {
      if (!have) return core::Fail("multipart 分段头格式错误");
      value += ' ';
      value += core::TrimSpace(*line);
      continue;
    }
    if (have) headers.Add(name, value);
    const size_t colon = line->find(':');
    if (colon == std::string_view::npos || colon == 0) return core::Fail("multipart 分段头格式错误");
    std::string_view field = line->substr(0, colon);
    for (char c : field) {
      if (!IsTokenChar(c)) return core::Fail("multipart 分段头格式错误");
    }
    name.assign(field);
    value.assign(core::TrimSpace(line->substr(colon + 1)));
    have = true;
  }
  if (have) headers.Add(name, value);
  return headers;
}

}  // namespace

std::optional<std::string> HeaderValue::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

core::Result<HeaderValue> ParseHeaderValue(std::string_view value) {
  HeaderValue out;
  SkipSpace(value);
  std::string_view token = TakeToken(value, true);
  if (token.empty()) return core::Fail("头部取值缺少类型");
  out.token = Lower(token);
  // Extended values take the place of plain ones of the same name.
  std::vector<std::pair<std::string, std::string>> extended;
  for (;;) {
    SkipSpace(value);
    if (value.empty()) break;
    if (value.front() != ';') return core::Fail("头部参数格式错误");
    value.remove_prefix(1);
    SkipSpace(value);
    if (value.empty()) break;  // a trailing ";"
    std::string_view key = TakeToken(value, false);
    const bool is_extended = key.ends_with('*');
    if (is_extended) key.remove_suffix(1);
    if (key.empty()) return core::Fail("头部参数缺少名称");
    SkipSpace(value);
    if (value.empty() || value.front() != '=') return core::Fail("头部参数缺少取值");
    value.remove_prefix(1);
    SkipSpace(value);
    std::string text;
    if (!value.empty() && value.front() == '"') {
      auto quoted = TakeQuoted(value);
      if (!quoted) return core::Fail(quoted.error());
      text = std::move(*quoted);
    } else {
      std::string_view plain = TakeToken(value, false);
      if (plain.empty()) return core::Fail("头部参数缺少取值");
      text.assign(plain);
    }
    std::string lower = Lower(key);
    auto& into = is_extended ? extended : out.params;
    for (const auto& [existing, unused] : into) {
      if (existing == lower) return core::Fail("头部参数重复: " + lower);
    }
    if (is_extended) {
      auto decoded = DecodeExtended(text);
      if (!decoded) continue;  // a character set we do not read
      text = std::move(*decoded);
    }
    into.emplace_back(std::move(lower), std::move(text));
  }
  for (auto& [key, text] : extended) {
    bool replaced = false;
    for (auto& [existing, plain] : out.params) {
      if (existing == key) {
        plain = text;
        replaced = true;
      }
    }
    if (!replaced) out.params.emplace_back(key, std::move(text));
  }
  return out;
}

core::Result<std::vector<FormPart>> ParseMultipartForm(std::string_view content_type, std::string_view body) {
  auto type = ParseHeaderValue(content_type);
  if (!type) return core::Fail(core::Error::Wrap("Content-Type 格式错误", type.error()));
  if (type->token != "multipart/form-data") return core::Fail("Content-Type 不是 multipart/form-data");
  const std::optional<std::string> boundary = type->Param("boundary");
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundaryLength) {
    return core::Fail("multipart 边界缺失或过长");
  }
  const std::string dash = "--" + *boundary;

  // The first delimiter line, after any preamble; its line end sets the
  // line end of the delimiters after it.
  size_t pos = 0;
  std::string nl;
  for (;;) {
    const size_t start = pos;
    auto line = NextLine(body, pos);
    if (!line) {
      std::string_view rest = TrimTrailingPadding(body.substr(start));
      if (rest == dash + "--") return std::vector<FormPart>{};
      return core::Fail("multipart 正文缺少分隔行");
    }
    std::string_view bare = TrimTrailingPadding(*line);
    if (bare == dash + "--") return std::vector<FormPart>{};
    if (bare == dash) {
      nl = pos >= start + 2 && body[pos - 2] == '\r' ? "\r\n" : "\n";
      break;
    }
  }
  const std::string delimiter = nl + dash;

  std::vector<FormPart> parts;
  for (;;) {
    if (parts.size() == kMaxFormParts) return core::Fail("multipart 分段过多");
    FormPart part;
    auto headers = ReadPartHeaders(body, pos);
    if (!headers) return core::Fail(headers.error());
    part.headers = std::move(*headers);

    // The content runs up to the next delimiter: the line end, the dashed
    // boundary, then "--" (the closing one) or padding and a line end.
    const size_t content_start = pos;
    bool closing = false;
    size_t search = content_start;
    size_t found = std::string_view::npos;
    while ((found = body.find(delimiter, search)) != std::string_view::npos) {
      size_t after = found + delimiter.size();
      if (body.substr(after, 2) == "--") {
        closing = true;
        break;
      }
      while (after < body.size() && (body[after] == ' ' || body[after] == '\t')) ++after;
      if (body.substr(after, 2) == "\r\n") {
        pos = after + 2;
        break;
      }
      if (body.substr(after, 1) == "\n") {
        pos = after + 1;
        break;
      }
      search = found + 1;  // the boundary's text inside the content
    }
    if (found == std::string_view::npos) return core::Fail("multipart 正文缺少结束分隔行");
    part.content = body.substr(content_start, found - content_start);

    if (std::string disposition = part.headers.Get("Content-Disposition"); !disposition.empty()) {
      if (auto parsed = ParseHeaderValue(disposition); parsed && parsed->token == "form-data") {
        part.name = parsed->Param("name").value_or("");
        if (auto filename = parsed->Param("filename"); filename && !filename->empty()) part.filename = *filename;
      }
    }
    parts.push_back(std::move(part));
    if (closing) return parts;
  }
}

const FormPart* FindFormFile(const std::vector<FormPart>& parts, std::string_view name) {
  for (const FormPart& part : parts) {
    if (part.name == name && part.filename) return &part;
  }
  return nullptr;
}

}  // namespace talveron::server::http
