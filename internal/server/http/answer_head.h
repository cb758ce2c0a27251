// The status line and header fields of a buffered answer, written straight
// into bytes: the same bytes Beast's serializer writes for the response the
// listener would otherwise build (fields in the handler's order, then
// Content-Length, then Connection as the keep-alive rule of the version
// asks), without building a Beast message per answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/server/http/headers.h"

namespace talveron::server::http {

struct AnswerHead {
  unsigned version = 11;  // 10 or 11
  int status = 200;       // 100 to 999
  const Headers* fields = nullptr;
  // Written after the fields when set. The listener sets it on every
  // answer, as Beast's prepare_payload does for a string body: 0 for the
  // statuses that carry no body (1xx, 204, 304).
  std::optional<size_t> content_length;
  bool keep_alive = true;
};

// Appends the head, ending with the blank line, to out. False, with nothing
// appended, when a field needs Beast's own rules: one of the fields the
// listener sets itself (Content-Length, Transfer-Encoding, Connection) or a
// name or value too long for Beast's field table.
bool AppendAnswerHead(std::string& out, const AnswerHead& head);

}  // namespace talveron::server::http
