// The Asio side of the web host, shared by the listener and the relay; only
// their sources include it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/core/clock.h"

namespace talveron::webhost {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The most read from a socket at once, and the most body bytes passed on in
// one write: as much as has arrived, so that a fast stream takes few system
// calls while a slow one is passed on piece by piece.
inline constexpr size_t kRelayPiece = 256 * 1024;

// The request parser of a client connection: the header is read first, the
// body (if any) in pieces into a caller's buffer.
using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// One client connection. Touched on its I/O context's one thread only.
struct ClientConn {
  explicit ClientConn(tcp::socket socket) : stream(std::move(socket)), executor(stream.get_executor()) {}

  beast::tcp_stream stream;
  // The executor of the connection's I/O context.
  asio::any_io_executor executor;
  // Bytes read and not yet parsed (the rest of a request, or the next one).
  beast::flat_buffer buffer;
  // The client's address without its port.
  std::string remote_ip;
  // Waiting for the first byte of a request.
  bool idle = true;
  // While a request's header is awaited: when that wait ends (steady clock,
  // nanoseconds), else 0. Written on the connection's thread, read by the
  // host's watch of header time limits.
  std::atomic<int64_t> header_deadline{0};
  // Switched to another protocol; the host no longer waits for it.
  bool handed_over = false;

  // Room for the body pieces the relay passes on (two of kRelayPiece),
  // made on first use and kept for the connection's next requests.
  std::span<char> Piece(int which) {
    if (!relay_room_) relay_room_ = std::make_unique_for_overwrite<char[]>(2 * kRelayPiece);
    return {relay_room_.get() + (which == 0 ? 0 : kRelayPiece), kRelayPiece};
  }

 private:
  std::unique_ptr<char[]> relay_room_;
};

// A connection to an upstream, plain TCP or TLS over TCP, as one stream type
// for Beast's algorithms.
class UpstreamStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit UpstreamStream(beast::tcp_stream tcp) : plain_(std::move(tcp)) {}

  // Wraps the connection in TLS; the handshake is the caller's.
  void StartTLS(asio::ssl::context& context) {
    tls_.emplace(std::move(*plain_), context);
    plain_.reset();
  }
  beast::ssl_stream<beast::tcp_stream>* tls() { return tls_ ? &*tls_ : nullptr; }
  // The TCP layer: time limits, closing.
  beast::tcp_stream& tcp() { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }

  executor_type get_executor() { return tcp().get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Token>(token));
    return plain_->async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (tls_) return tls_->async_write_some(buffers, std::forward<Token>(token));
    return plain_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  std::optional<beast::tcp_stream> plain_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
};

// "HTTP/1.1 <status> <reason>\r\n"; the standard reason when reason is
// empty.
std::string StatusLine(unsigned status, std::string_view reason = {});

// The Date field of the host's own answers, at the clock's time.
std::string DateField(const core::Clock& clock);

}  // namespace talveron::webhost
