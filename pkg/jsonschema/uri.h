// URI references and JSON pointers as schema identifiers use them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talveron::jsonschema {

// Resolves reference against base (RFC 3986, section 5.2). A base without
// a scheme is treated as a path of its own.
std::string ResolveUri(std::string_view base, std::string_view reference);

// True when text carries a scheme ("http:", "urn:" …).
bool HasScheme(std::string_view text);

// Splits "uri#fragment" at the first "#"; the fragment is percent-decoded.
// fragment is empty when there is no "#" or nothing after it.
struct SplitUri {
  std::string uri;
  std::string fragment;
};
SplitUri SplitFragment(std::string_view text);

// Percent-decoding; nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text);

// JSON pointer tokens ("/a~1b/0" → {"a/b", "0"}); nullopt when the text is
// not a pointer (does not start with "/" and is not empty, or has a bad "~").
std::optional<std::vector<std::string>> ParsePointer(std::string_view pointer);
// One token escaped for a pointer ("~" → "~0", "/" → "~1").
std::string EscapePointerToken(std::string_view token);

}  // namespace talveron::jsonschema
