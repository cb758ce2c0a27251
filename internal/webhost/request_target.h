// The path and query of a request as the web host routes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talveron::webhost {

struct RequestTarget {
  std::string path;       // decoded
  std::string raw_path;   // as sent
  std::string raw_query;  // as sent, after "?" and before any "#"
};

// Reads an origin-form ("/a/b?q") or absolute-form ("http://host/a/b?q")
// request target. Nothing for any other form ("*", an authority) or for a
// broken escape in the path.
std::optional<RequestTarget> ParseRequestTarget(std::string_view target);

// The clean form of a decoded request path: rooted, without "." and ".."
// segments or repeated slashes; a trailing slash stays ("/a/./b/" gives
// "/a/b/"), and "" gives "/".
std::string CleanRequestPath(std::string_view path);

// A decoded path escaped for a Location header: every byte but the
// unreserved characters and "/", ":", "@", "!", "$", "&", "'", "(", ")",
// "*", "+", ",", ";", "=" is written as %XX.
std::string EscapePath(std::string_view path);

// path (decoded) escaped, followed by "?" and raw_query when that is not
// empty: where a redirect of the request points.
std::string RedirectTarget(std::string_view path, std::string_view raw_query);

}  // namespace talveron::webhost
