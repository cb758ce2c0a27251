// The transport under a server WebSocket stream: a TCP stream whose writes
// can be held back while the connection writes frames of its own, built
// beforehand, straight to the socket.
//
// Beast writes on its own (the pong that answers a client's ping, the
// answer to a close, pings and closes asked of it) and a write may take
// several system calls; two writers interleaving would corrupt the frames.
// So the connection's writer holds the gate for each burst of its frames:
// it waits until no write of the WebSocket layer is under way or waiting,
// and those that start while it holds the gate wait until it lets go.
// Everything here runs on the stream's executor (a strand).
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace talveron::ws {

class GatedStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  explicit GatedStream(boost::beast::tcp_stream stream)
      : stream_(std::move(stream)), gate_(std::make_shared<Gate>(stream_.get_executor())) {}
  // A stream not connected yet (an outgoing connection).
  explicit GatedStream(const executor_type& ex) : GatedStream(boost::beast::tcp_stream(ex)) {}
  GatedStream(const GatedStream&) = delete;
  GatedStream& operator=(const GatedStream&) = delete;
  // A write still waiting for the gate ends with operation_aborted.
  ~GatedStream() {
    gate_->gone = true;
    gate_->signal.cancel();
  }

  executor_type get_executor() noexcept { return stream_.get_executor(); }
  boost::beast::tcp_stream& next_layer() noexcept { return stream_; }
  const boost::beast::tcp_stream& next_layer() const noexcept { return stream_; }

  // The stream operations of the WebSocket layer (Beast's names).
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return stream_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        GatedWrite<ConstBuffers>{this, gate_, buffers}, token, stream_);
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    return stream_.read_some(buffers, ec);
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    return stream_.read_some(buffers);
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    return stream_.write_some(buffers, ec);
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    return stream_.write_some(buffers);
  }

  // Waits until no write of the WebSocket layer is under way or waiting,
  // then holds the gate: until Release, the socket is the caller's alone.
  boost::asio::awaitable<void> Hold() {
    std::shared_ptr<Gate> gate = gate_;
    while (gate->writing > 0 || gate->waiting > 0) {
      co_await gate->signal.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    gate->held = true;
  }
  // Lets the writes of the WebSocket layer that wait go first.
  void Release() {
    gate_->held = false;
    if (gate_->waiting > 0) gate_->signal.cancel();
  }

 private:
  // Shared with the writes under way, which may end after the stream.
  struct Gate {
    explicit Gate(const executor_type& ex) : signal(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer signal;  // never expires: cancelled to wake whoever waits
    bool held = false;
    bool gone = false;  // the stream was destroyed
    int writing = 0;    // writes of the WebSocket layer under way
    int waiting = 0;    // writes of the WebSocket layer waiting for the gate
  };

  // One write of the WebSocket layer: waits while the gate is held.
  template <class ConstBuffers>
  struct GatedWrite {
    GatedStream* stream;  // valid while gate->gone is false
    std::shared_ptr<Gate> gate;
    ConstBuffers buffers;
    bool waited = false;
    bool started = false;

    template <class Self>
    void operator()(Self& op, boost::system::error_code ec = {}, size_t n = 0) {
      if (!started) {
        if (waited) --gate->waiting;
        if (gate->gone) {
          op.complete(boost::asio::error::operation_aborted, 0);
          return;
        }
        if (gate->held) {
          ++gate->waiting;
          waited = true;
          gate->signal.async_wait(std::move(op));  // ends cancelled when the gate is let go
          return;
        }
        started = true;
        ++gate->writing;
        stream->stream_.async_write_some(buffers, std::move(op));
        return;
      }
      // Wakes a writer waiting to hold the gate. The wake-up is posted, so
      // a composed write that goes on from this completion starts first
      // (and the writer waits again).
      if (--gate->writing == 0) gate->signal.cancel();
      op.complete(ec, n);
    }
  };

  boost::beast::tcp_stream stream_;
  std::shared_ptr<Gate> gate_;
};

// The closing of the TCP connection after the WebSocket close, as for the
// TCP stream inside. Beast finds these by their names.
// NOLINTBEGIN(readability-identifier-naming)
inline void teardown(boost::beast::role_type role, GatedStream& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, GatedStream& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}
// NOLINTEND(readability-identifier-naming)

}  // namespace talveron::ws
