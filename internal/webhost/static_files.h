// The web front-end's files: what the web host answers to every request it
// does not relay. The decision is made here, synchronously; the listener
// writes the answer.
//
//   - Every answer carries "X-Content-Type-Options: nosniff".
//   - Only GET and HEAD are served (405 "method not allowed" otherwise).
//   - A decoded path holding a backslash, a colon or a NUL byte, or any of
//     whose segments begins with ".", is refused with 404.
//   - An existing regular file under the root (links followed) is served
//     with its media type (by extension, else by its first bytes),
//     Last-Modified, conditional requests and single byte ranges; a path
//     ending in "/index.html" is redirected to the same path without
//     "index.html".
//   - Any other path whose last segment has no extension gets the root's
//     index.html with "Cache-Control: no-cache", so that the single-page
//     application routes it; one with an extension gets 404.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/server/http/headers.h"
#include "internal/webhost/forward_headers.h"

namespace talveron::webhost {

// An open file descriptor, closed when the last copy goes.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct StaticAnswer {
  int status = 200;
  // The header fields besides Content-Length, in order.
  Fields headers;
  // The body of a text answer.
  std::string body;
  // For a file answer: the bytes [offset, offset + length) of file.
  std::shared_ptr<OpenFile> file;
  uint64_t offset = 0;
  uint64_t length = 0;

  // The length of the body as the Content-Length field gives it.
  uint64_t ContentLength() const { return file ? length : body.size(); }
  // Whether the status carries a body at all (not 1xx, 204 or 304).
  bool HasBody() const { return status >= 200 && status != 204 && status != 304; }
};

// A permanent redirect (301) to location, with a short HTML note as its
// body for GET.
StaticAnswer Redirect(std::string_view location, std::string_view method);

// A plain-text answer (text/plain with charset utf-8) of status with text.
StaticAnswer PlainText(int status, std::string_view text);

class StaticFiles {
 public:
  // root: the folder of the front-end's files (relative to the working
  // folder or absolute).
  explicit StaticFiles(std::string root);

  // The answer to a request with this method and decoded path; raw_query
  // goes into redirects, request's fields decide conditional and range
  // requests.
  StaticAnswer Answer(std::string_view method, std::string_view path, std::string_view raw_query,
                      const server::http::Headers& request) const;

 private:
  std::string root_;
};

}  // namespace talveron::webhost
