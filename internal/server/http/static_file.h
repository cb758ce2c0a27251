// How a static file server answers a request for a file: conditional
// requests on the modification time and single byte ranges. The decision
// only; stream.h sends the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/server/http/headers.h"

namespace talveron::server::http {

struct FileAnswer {
  // 200 (the whole file), 206 (one range), 304 (not modified), 412 (a
  // precondition failed) or 416 (no requested range lies in the file).
  int status = 200;
  // The bytes to send with 200 and 206.
  uint64_t offset = 0;
  uint64_t length = 0;
  // Last-Modified, Accept-Ranges and, for 206 and 416, Content-Range.
  Headers headers;
};

// The answer to a GET or HEAD of a file of size bytes last modified at
// modified_unix (seconds). Following HTTP semantics:
//   - If-Unmodified-Since before the modification: 412;
//   - If-None-Match (no entity tags are made, so only "*" matches) or else
//     If-Modified-Since at or after the modification: 304;
//   - Range "bytes=..." with exactly one range in the file: 206; with none
//     in the file: 416 with "Content-Range: bytes */<size>"; a Range that
//     cannot be read, one with several ranges, or one whose If-Range is not
//     the modification time is ignored (200, the whole file).
// Dates that cannot be read are ignored.
FileAnswer AnswerForFile(std::string_view method, const Headers& request, uint64_t size, int64_t modified_unix);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") of Unix seconds.
std::string FormatHTTPDate(int64_t unix_seconds);
// Reads the three date forms of HTTP (IMF-fixdate, RFC 850, asctime).
std::optional<int64_t> ParseHTTPDate(std::string_view text);

// The media type of a file name by its extension (case ignored);
// "application/octet-stream" when unknown.
std::string MediaTypeForName(std::string_view name);

}  // namespace talveron::server::http
