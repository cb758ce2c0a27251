/*
 * Takes URI references apart, resolves them against a base and converts JSON pointers to and from
 * their escaped form. ResolveUri parses both texts, picks each component from the reference or the
 * base, tidies the path and composes the result. SplitFragment yields a decoded fragment that
 * ParsePointer can then break into tokens. The functions keep no state between calls, and
 * malformed escapes are answered with nullopt or the raw text instead of an exception.
 */
#include "pkg/jsonschema/uri.h"

#include <cctype>

namespace talveron::jsonschema {

namespace {

// An absent component differs from an empty one: "a?" has an empty query and is composed back with
// its "?", while "a" has none. The path is always there but may be empty.
struct UriParts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

UriParts Parse(std::string_view text) {
  UriParts parts;
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (auto q = text.find('?'); q != std::string_view::npos) {
    parts.query = std::string(text.substr(q + 1));
    text = text.substr(0, q);
  }
  if (HasScheme(text)) {
    auto colon = text.find(':');
    std::string scheme(text.substr(0, colon));
    // Lowercasing lets "HTTP:" and "http:" resolve to the same text. The cast is needed because
    // std::tolower is undefined for negative char values.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    parts.scheme = scheme;
    text = text.substr(colon + 1);
  }
  if (text.starts_with("//")) {
    text = text.substr(2);
    auto slash = text.find('/');
    // Without a slash the position is npos, so the whole rest becomes the authority and the path
    // stays empty.
    parts.authority = std::string(text.substr(0, slash));
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  parts.path = std::string(text);
  return parts;
}

// Moves segments from in to out until in is empty; each pass shortens in, so the loop ends. For
// "/a/b/../c", out grows to "/a/b", falls back to "/a" at the "..", and ends as "/a/c".
std::string RemoveDotSegments(std::string_view input) {
  std::string in(input);
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      auto last = out.rfind('/');
      // With no slash left in out it is emptied, so a ".." above the root has no effect: "/../c"
      // becomes "/c".
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // The search starts behind a leading slash. Starting on it would find an empty segment,
      // remove nothing and never end.
      size_t start = in[0] == '/' ? 1 : 0;
      size_t next = in.find('/', start);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

// Replaces what follows the last slash of the base path: "/a/b" with "c" gives "/a/c". A base with
// an authority but no path gives "/c", so host and path stay apart.
std::string Merge(const UriParts& base, std::string_view path) {
  if (base.authority && base.path.empty()) return "/" + std::string(path);
  auto last = base.path.rfind('/');
  if (last == std::string::npos) return std::string(path);
  return base.path.substr(0, last + 1) + std::string(path);
}

std::string Compose(const UriParts& parts) {
  std::string out;
  if (parts.scheme) out += *parts.scheme + ":";
  if (parts.authority) out += "//" + *parts.authority;
  out += parts.path;
  if (parts.query) out += "?" + *parts.query;
  if (parts.fragment) out += "#" + *parts.fragment;
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The colon must come before any character a scheme can't hold: "a/b:c" fails at the slash and
// "1a:" at its first character.
bool HasScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

std::string ResolveUri(std::string_view base_text, std::string_view reference) {
  UriParts ref = Parse(reference);
  UriParts base = Parse(base_text);
  UriParts target;
  if (ref.scheme) {
    target = ref;
    target.path = RemoveDotSegments(ref.path);
  } else {
    if (ref.authority) {
      target.authority = ref.authority;
      target.path = RemoveDotSegments(ref.path);
      target.query = ref.query;
    } else {
      if (ref.path.empty()) {
        target.path = base.path;
        target.query = ref.query ? ref.query : base.query;
      } else {
        if (ref.path.starts_with('/')) {
          target.path = RemoveDotSegments(ref.path);
        } else {
          target.path = RemoveDotSegments(Merge(base, ref.path));
        }
        target.query = ref.query;
      }
      target.authority = base.authority;
    }
    target.scheme = base.scheme;
  }
  // The base's fragment is never carried over, even when the reference has none.
  target.fragment = ref.fragment;
  return Compose(target);
}

SplitUri SplitFragment(std::string_view text) {
  SplitUri split;
  auto hash = text.find('#');
  split.uri = std::string(text.substr(0, hash));
  if (hash != std::string_view::npos) {
    std::string_view raw = text.substr(hash + 1);
    // A fragment with a malformed escape is kept as written, so callers get no sign of the
    // failure.
    split.fragment = PercentDecode(raw).value_or(std::string(raw));
  }
  return split;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two digits must follow the "%". "%2F" gives 2 * 16 + 15 = 47, which is "/"; "%2" at the end
    // is malformed.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = HexValue(text[i + 1]);
    int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::vector<std::string>> ParsePointer(std::string_view pointer) {
  std::vector<std::string> tokens;
  // An empty pointer has no tokens and means the whole document, whereas "/" has one empty token.
  if (pointer.empty()) return tokens;
  if (pointer[0] != '/') return std::nullopt;
  size_t pos = 1;
  while (true) {
    size_t next = pointer.find('/', pos);
    std::string_view raw = pointer.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    std::string token;
    // Escapes are decoded after the split, so "~1" gives a slash inside a token and never a new
    // one. The single pass turns "~01" into "~1", not into "/".
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token += raw[i];
        continue;
      }
      if (i + 1 >= raw.size()) return std::nullopt;
      if (raw[i + 1] == '0') {
        token += '~';
      } else if (raw[i + 1] == '1') {
        token += '/';
      } else {
        return std::nullopt;
      }
      ++i;
    }
    tokens.push_back(std::move(token));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return tokens;
}

std::string EscapePointerToken(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace talveron::jsonschema
