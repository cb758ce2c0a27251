/*
 * Wraps handlers with a request id, a catch for exceptions and a log line at the end of each
 * request. Each factory returns a function that takes the next handler and gives back one that
 * calls it. The request is shared by reference: RequestID stores the id in its context, where the
 * other two read it for their log entries. Recovery has to sit inside Logging for a throwing
 * request to get its end line, because an exception passing through Logging skips it.
 */
#include "internal/server/http/middleware.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <random>

#include "internal/server/http/write.h"
#include "pkg/core/ids.h"
#include "pkg/core/timeutil.h"

namespace talveron::server::http {

namespace {

constexpr std::string_view kTransferPrefix = "/pilot/v1/transfers/";

// 32 lower-case hexadecimal characters from 16 random bytes. Request ids
// name log lines, they guard nothing: a generator per thread, seeded from
// the system's random source, makes them without a system call per request.
std::string NewRequestID() {
  thread_local std::mt19937_64 gen = [] {
    std::string seed = core::RandomBytes(32);
    std::seed_seq seq(seed.begin(), seed.end());
    return std::mt19937_64(seq);
  }();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  // Each 64-bit draw yields 16 digits, lowest four bits first: a value ending in a5 starts with 5,
  // then a.
  for (int half = 0; half < 2; ++half) {
    uint64_t v = gen();
    for (int i = 0; i < 16; ++i) {
      out[static_cast<size_t>(half * 16 + i)] = kHex[v & 0xf];
      v >>= 4;
    }
  }
  return out;
}

void LogRequestEnd(const log::Logger& logger, std::chrono::steady_clock::time_point start, std::string_view trace_id,
                   std::string_view method, std::string_view path, int status) {
  auto elapsed = std::chrono::duration_cast<core::Duration>(std::chrono::steady_clock::now() - start);
  // Status 0 means the handler never set one, and it is logged as 200.
  logger.Info("HTTP 请求完成", {{"trace_id", trace_id},
                                {"method", method},
                                {"path", path},
                                {"status", status == 0 ? 200 : status},
                                {"duration", core::FormatDuration(elapsed)}});
}

}  // namespace

// Drops whatever follows the transfers prefix, so /pilot/v1/transfers/abc is logged as
// /pilot/v1/transfers/…, while other paths are logged whole.
std::string LogPath(std::string_view path) {
  if (path.starts_with(kTransferPrefix)) return std::string(kTransferPrefix) + "…";
  return std::string(path);
}

Middleware RequestID() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      std::string id = r.headers.Get("X-Request-Id");
      if (id.empty()) id = NewRequestID();
      // Set before next runs, since headers added after the answer has begun would come too late.
      // It also has to precede the move of id below.
      w.Header().Set("X-Request-Id", id);
      r.ctx = log::ContextWithTraceID(r.ctx, std::move(id));
      next(w, r);
    };
  };
}

// Covers only what is thrown while next runs; the part of a streamed answer written after the
// chain returns lies outside this try.
Middleware Recovery(log::Logger logger) {
  return [logger = std::move(logger)](Handler next) -> Handler {
    return [logger, next = std::move(next)](ResponseWriter& w, Request& r) {
      std::string what;
      try {
        next(w, r);
        return;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "未知异常";
      }
      logger.Error("HTTP 处理发生 panic",
                   {{"trace_id", log::TraceIDFromContext(r.ctx)}, {"panic", what}, {"path", LogPath(r.path)}});
      WriteInternalError(w);
    };
  };
}

Middleware Logging(log::Logger logger) {
  return [logger = std::move(logger)](Handler next) -> Handler {
    return [logger, next = std::move(next)](ResponseWriter& w, Request& r) {
      auto start = std::chrono::steady_clock::now();
      // Stands between the handler and w to learn the status. It lives only for this call, so the
      // stream callback below is handed the final status as an argument.
      StatusWriter sw(w);
      next(sw, r);
      // A streamed answer is written after the chain returns: log its end.
      if (r.stream_admitted && sw.status() == 0) {
        // Everything the log line needs is captured by value, because this frame is gone when the
        // stream ends. The start time is the original one, so the duration includes the streaming.
        r.on_stream_end.push_back(
            [logger, start, trace_id = log::TraceIDFromContext(r.ctx), method = r.method,
             path = LogPath(r.path)](int status) { LogRequestEnd(logger, start, trace_id, method, path, status); });
        return;
      }
      LogRequestEnd(logger, start, log::TraceIDFromContext(r.ctx), r.method, LogPath(r.path), sw.status());
    };
  };
}

}  // namespace talveron::server::http
