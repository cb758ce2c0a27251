// The answer side of a handler.
#pragma once

#include <string_view>

#include "internal/server/http/headers.h"

namespace talveron::server::http {

// Writes the answer of one request. Header() may be changed until the
// status is written; WriteHeader stores the first status it is given (later
// calls are ignored); Write sends body bytes and writes status 200 first
// when no status was written yet.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
};

}  // namespace talveron::server::http
