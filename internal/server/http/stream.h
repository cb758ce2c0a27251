// Streaming routes: a handler that reads the request body in pieces from
// the connection and writes its answer in pieces (from a file, say), so
// that neither is ever held whole in memory. Includes Asio's awaitable:
// only streaming handlers and the listener include this header.
//
// A streaming route is registered with Group::Stream (router.h). The
// listener reads the request's header, runs the middleware chain on a
// worker as for any route (a middleware that answers, such as the
// authentication gate, ends the request there), then calls Serve on the
// connection's I/O thread. Serve must never block there: store and service
// calls go through RunBlocking (ws_endpoint.h) on workers().
//
//   boost::asio::awaitable<void> Serve(http::StreamExchange& ex) override {
//     char buf[65536];
//     for (;;) {
//       core::Result<size_t> n = co_await ex.ReadBody(buf, sizeof buf);
//       if (!n) co_return;             // the client went away
//       if (*n == 0) break;
//       ...
//     }
//     co_await ex.Reply(200, "done");
//   }
//
// g++ 12 destroys temporaries of a co_await expression twice: pass no
// argument with a destructor by value in a co_await call.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/server/http/headers.h"
#include "internal/server/http/request.h"
#include "internal/server/http/response.h"
#include "pkg/core/error.h"

namespace talveron::server::http {

// Fills up to n bytes of buf with the next body bytes and returns how many,
// 0 at the end of the body.
using BodySource = std::function<core::Result<size_t>(char* buf, size_t n)>;

// One request of a streaming route and its answer. Made by the listener;
// valid during Serve.
class StreamExchange {
 public:
  virtual ~StreamExchange() = default;

  // Method, path, headers, query, the path parameters of the route and the
  // context the middlewares set; the body is empty (read it below).
  virtual Request& request() = 0;
  // The worker pool for blocking calls.
  virtual const boost::asio::any_io_executor& workers() const = 0;

  // The body's declared Content-Length; nothing for a chunked body.
  virtual std::optional<uint64_t> ContentLength() const = 0;
  // Reads the next body bytes (at most n) into buf: their count, 0 at the
  // end of the body, or an error when the connection failed or ended
  // before the body did. Sends "100 Continue" first when the client asked
  // for it.
  virtual boost::asio::awaitable<core::Result<size_t>> ReadBody(char* buf, size_t n) = 0;
  // ReadBody for a blocking reader on a worker thread, used while Serve
  // waits for that worker (RunBlocking): each call hands one read to the
  // connection's I/O thread and waits for it. Never call it on an I/O thread.
  virtual BodySource BlockingBody() = 0;
  // Whether the whole body has been read.
  virtual bool BodyDone() const = 0;

  // The answer's header fields, until the answer begins.
  virtual Headers& Header() = 0;
  // A whole answer with its body (none for HEAD, 204 and 304).
  virtual boost::asio::awaitable<core::Status> Reply(int status, std::string_view body) = 0;
  // Begins an answer whose body follows through WriteBody: with
  // Content-Length when given (exactly that many bytes must follow),
  // chunked otherwise.
  virtual boost::asio::awaitable<core::Status> BeginBody(int status, std::optional<uint64_t> content_length) = 0;
  virtual boost::asio::awaitable<core::Status> WriteBody(std::string_view data) = 0;
  // Ends the body begun with BeginBody.
  virtual boost::asio::awaitable<core::Status> EndBody() = 0;
  // The answer's status once it has begun, else 0.
  virtual int status() const = 0;
};

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // Answers the request. When it returns without an answer the listener
  // answers 500; a body left unread closes the connection after the answer.
  virtual boost::asio::awaitable<void> Serve(StreamExchange& exchange) = 0;
};

// The whole body, read through a limit: its bytes when there are at most
// max_bytes of them; nothing when more arrive or the connection failed
// before the body ended. At most max_bytes + 1 bytes are read and held,
// whatever length the body declares.
boost::asio::awaitable<std::optional<std::string>> ReadBodyAtMost(StreamExchange& exchange, uint64_t max_bytes);

// An answer written through the ordinary writers (WriteJSON, WriteError, a
// route's handler) on a worker, held, and sent afterwards from the
// connection's I/O thread with Send.
class HeldAnswer final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  // Whether a status was written.
  bool Answered() const { return status_ != 0; }
  // Sends the answer (500 without a body when none was written). A failed
  // send ends the connection; there is nothing more to tell.
  boost::asio::awaitable<void> Send(StreamExchange& exchange) const;

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

// Answers with the bytes [offset, offset + length) of the open file fd as
// the body of status, with Content-Length. The file is read on the
// connection's I/O thread in pieces of 64 KiB.
boost::asio::awaitable<core::Status> ReplyFileRange(StreamExchange& exchange, int status, int fd, uint64_t offset,
                                                    uint64_t length);

// Answers with the open file fd the way a static file server does: the
// content type given, Last-Modified, conditional requests and byte ranges
// (static_file.h).
boost::asio::awaitable<core::Status> ServeFile(StreamExchange& exchange, int fd, std::string_view content_type);

}  // namespace talveron::server::http
