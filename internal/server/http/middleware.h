// The middlewares every API request passes: request identifier, recovery
// from a failing handler, and the request log.
#pragma once

#include <string>
#include <string_view>

#include "internal/server/http/handler.h"
#include "pkg/log/log.h"

namespace talveron::server::http {

// Takes "X-Request-Id" from the request, or makes a new one (32 lower-case
// hexadecimal characters) when it is missing or empty; sets it on the
// answer before anything else and carries it in the request context as the
// trace identifier.
Middleware RequestID();

// Catches any exception that escapes the rest of the chain: logs "HTTP
// 处理发生 panic" (trace_id, panic, path) and answers 500 INTERNAL_ERROR
// "服务内部错误" (a status already written stays).
Middleware Recovery(log::Logger logger);

// Logs one info line "HTTP 请求完成" per request that returns: trace_id,
// method, path (without the query), status (200 when none was written) and
// duration (text with its unit). A request of a streaming route is logged
// once its answer is complete (Request::on_stream_end).
Middleware Logging(log::Logger logger);

// The path as logs show it: a path below "/pilot/v1/transfers/" carries a
// transfer token and is written "/pilot/v1/transfers/…".
std::string LogPath(std::string_view path);

// Passes everything to the wrapped writer and remembers the first status
// written (0 until then).
class StatusWriter final : public ResponseWriter {
 public:
  explicit StatusWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  void Write(std::string_view data) override { inner_.Write(data); }
  int status() const { return status_; }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
};

}  // namespace talveron::server::http
