#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "internal/ws/conn_io.h"
#include "pkg/core/ids.h"

namespace talveron::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using SendChannel = asio::experimental::concurrent_channel<void(error_code, OutFrame)>;

namespace {

std::string NewConnID() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id = "conn-";
  for (unsigned char b : core::RandomBytes(8)) {
    id.push_back(kDigits[b >> 4]);
    id.push_back(kDigits[b & 0x0F]);
  }
  return id;
}

}  // namespace

struct ConnState : std::enable_shared_from_this<ConnState> {
  ConnState(WebSocket socket, std::string user, log::Logger log, ConnOptions opts)
      : id(NewConnID()),
        user_id(std::move(user)),
        logger(std::move(log)),
        options(opts),
        timers(opts.timers ? *opts.timers : SteadyTimers()),
        ws(std::move(socket)),
        executor(ws.get_executor()),
        send(executor, kSendQueueSize),
        done_signal(executor, asio::steady_timer::time_point::max()),
        pong_signal(executor, asio::steady_timer::time_point::max()) {}

  const std::string id;
  const std::string user_id;
  const log::Logger logger;
  const ConnOptions options;
  Timers& timers;
  WebSocket ws;
  asio::any_io_executor executor;
  SendChannel send;
  std::atomic<bool> closed{false};

  // Used only on the executor: cancelled (never expiring) timers serve as
  // signals for the close and for an arriving pong.
  asio::steady_timer done_signal;
  asio::steady_timer pong_signal;
  bool pong_seen = false;
  bool writing = false;   // a frame is being written
  uint64_t write_id = 0;  // counts the frames begun

  void Close() {
    if (closed.exchange(true)) return;
    send.close();
    asio::post(executor, [self = shared_from_this()] {
      self->done_signal.cancel();
      self->pong_signal.cancel();
      asio::co_spawn(self->executor, CloseHandshake(self), asio::detached);
    });
  }

  // Closes the TCP connection when limit passes before the watch is
  // cancelled; the watched operation then fails.
  std::shared_ptr<asio::cancellation_signal> Watch(core::Duration limit) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(
        executor,
        [self = shared_from_this(), signal, limit]() -> asio::awaitable<void> {
          if (!co_await self->timers.Sleep(limit)) co_return;  // the operation ended in time
          error_code ignored;
          beast::get_lowest_layer(self->ws).socket().close(ignored);
        },
        asio::bind_cancellation_slot(signal->slot(), asio::detached));
    return signal;
  }

  static asio::awaitable<void> CloseHandshake(std::shared_ptr<ConnState> self) {
    auto watch = self->Watch(self->options.write_timeout);
    auto [ec] = co_await self->ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    watch->emit(asio::cancellation_type::terminal);
    if (ec) {
      error_code ignored;
      beast::get_lowest_layer(self->ws).socket().close(ignored);
    }
  }

  static asio::awaitable<void> WaitSignal(asio::steady_timer& signal) {
    co_await signal.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Each wake-up takes every item queued by then and writes them back to
  // back with the socket corked, so that a burst leaves in as few segments
  // as the kernel can make of it. An event's text is made once for all its
  // connections and written from there, never copied per connection.
  static asio::awaitable<void> WritePump(std::shared_ptr<ConnState> self) {
    std::vector<OutFrame> batch;
    batch.reserve(kSendQueueSize);
    for (;;) {
      auto [ec, first] = co_await self->send.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec || self->closed) co_return;
      batch.clear();
      batch.push_back(std::move(first));
      // What producers add while this batch drains waits for the next
      // wake-up: a batch is at most one queue's worth.
      while (batch.size() < kSendQueueSize && self->send.try_receive([&batch](error_code rec, OutFrame frame) {
        if (!rec) batch.push_back(std::move(frame));
      })) {
      }
      const bool corked = batch.size() > 1 && self->Cork(true);
      bool ok = true;
      for (const OutFrame& frame : batch) {
        if (self->closed) break;
        core::Result<std::string> reply_text;
        const std::string* text = nullptr;
        if (const auto* event = std::get_if<std::shared_ptr<const EventFrame>>(&frame)) {
          const core::Result<std::string>& made = (*event)->Text();
          if (made) {
            text = &*made;
          } else {
            reply_text = core::Fail(made.error());
          }
        } else {
          reply_text = MarshalReply(std::get<Reply>(frame));
          if (reply_text) text = &*reply_text;
        }
        if (text == nullptr) {
          self->logger.Error("下行消息序列化失败，已跳过", {{"error", reply_text.error()}, {"conn_id", self->id}});
          continue;
        }
        self->ws.text(true);
        self->writing = true;
        ++self->write_id;
        auto [wec, written] = co_await self->ws.async_write(asio::const_buffer(text->data(), text->size()),
                                                            asio::as_tuple(asio::use_awaitable));
        self->writing = false;
        if (wec) {
          self->logger.Debug("WS 写失败，关闭连接", {{"conn_id", self->id}, {"error", wec.message()}});
          ok = false;
          break;
        }
      }
      if (corked) self->Cork(false);
      batch.clear();  // the events' texts are released now, not at the next wake-up
      if (!ok) {
        self->Close();
        co_return;
      }
    }
  }

  // Holds small writes back (true) or sends what is held at once (false).
  // False when the socket refuses.
  bool Cork(bool on) {
    auto& socket = beast::get_lowest_layer(ws).socket();
    if (!socket.is_open()) return false;
    int value = on ? 1 : 0;
    return ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
  }

  // The time limit of each frame: checked every tenth of the limit, so that
  // no write needs a timer of its own; a frame still being written after
  // ten checks (between the limit and 1.1 times it) closes the connection.
  static asio::awaitable<void> WriteWatch(std::shared_ptr<ConnState> self) {
    using namespace asio::experimental::awaitable_operators;
    const core::Duration tick =
        std::max<core::Duration>(self->options.write_timeout / 10, std::chrono::milliseconds(1));
    uint64_t seen = 0;
    int ticks = 0;
    for (;;) {
      auto r = co_await (self->timers.Sleep(tick) || WaitSignal(self->done_signal));
      if (r.index() != 0 || self->closed) co_return;
      if (!self->writing) {
        ticks = 0;
        continue;
      }
      if (self->write_id != seen) {
        seen = self->write_id;
        ticks = 0;
        continue;
      }
      if (++ticks >= 10) {
        self->logger.Debug("WS 写失败，关闭连接", {{"conn_id", self->id}, {"error", "写入超时"}});
        self->Close();
        error_code ignored;
        beast::get_lowest_layer(self->ws).socket().close(ignored);
        co_return;
      }
    }
  }

  static asio::awaitable<void> Heartbeat(std::shared_ptr<ConnState> self) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      if (self->closed) co_return;
      auto tick = co_await (self->timers.Sleep(self->options.ping_interval) || WaitSignal(self->done_signal));
      if (tick.index() != 0 || self->closed) co_return;
      self->pong_seen = false;
      auto [ec] = co_await self->ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
      if (self->closed) co_return;
      if (!ec && !self->pong_seen) {
        auto answer = co_await (self->timers.Sleep(self->options.pong_timeout) || WaitSignal(self->pong_signal) ||
                                WaitSignal(self->done_signal));
        if (self->closed) co_return;
        if (answer.index() != 0) continue;
      } else if (!ec) {
        continue;
      }
      self->logger.Warn("WS 心跳超时，断开连接", {{"conn_id", self->id}, {"user_id", self->user_id}});
      self->Close();
      co_return;
    }
  }

  static asio::awaitable<void> ReadPump(std::shared_ptr<ConnState> self, FrameHandler handler) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await self->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string message = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      try {
        co_await handler(std::move(message));
      } catch (const std::exception& e) {
        self->logger.Error("WS 上行消息处理异常，关闭连接", {{"conn_id", self->id}, {"error", e.what()}});
        break;
      }
    }
    self->Close();
  }

  // Queues the item if there is room at this moment; true when it is
  // queued or the connection is closed (the item is then dropped).
  bool TrySend(OutFrame& frame) {
    if (closed) return true;
    return send.try_send(error_code{}, std::move(frame)) || closed;
  }

  // A non-trace item: waits for room or the close.
  void SendBlocking(OutFrame frame) {
    if (closed) return;
    if (send.try_send(error_code{}, frame)) return;
    auto sent = send.async_send(error_code{}, std::move(frame), asio::use_future);
    try {
      sent.get();
    } catch (const std::exception&) {
      // The connection closed while waiting: the item is dropped.
    }
  }
};

struct ConnAccess {
  static const std::shared_ptr<ConnState>& State(const Conn& c) { return c.state_; }
  static std::shared_ptr<Conn> Make(std::shared_ptr<ConnState> s) {
    return std::shared_ptr<Conn>(new Conn(std::move(s)));
  }
};

Conn::Conn(std::shared_ptr<ConnState> state) : state_(std::move(state)) {}
Conn::~Conn() = default;

const std::string& Conn::id() const { return state_->id; }
const std::string& Conn::user_id() const { return state_->user_id; }
bool Conn::Closed() const { return state_->closed; }
void Conn::Close() { state_->Close(); }

void Conn::Enqueue(std::shared_ptr<const EventFrame> envelope) {
  if (!envelope) return;
  if (envelope->envelope().channel == event::kChannelTrace) {
    if (state_->closed) return;
    if (!state_->send.try_send(error_code{}, OutFrame(envelope)) && !state_->closed) {
      state_->logger.Debug("下行缓冲已满，丢弃 trace 事件",
                           {{"conn_id", state_->id}, {"event_id", envelope->envelope().id}});
    }
    return;
  }
  state_->SendBlocking(OutFrame(std::move(envelope)));
}

bool Conn::TryEnqueue(const std::shared_ptr<const EventFrame>& envelope) {
  if (!envelope) return true;
  if (envelope->envelope().channel == event::kChannelTrace) {
    Enqueue(envelope);  // never waits
    return true;
  }
  OutFrame frame(envelope);
  return state_->TrySend(frame);
}

void Conn::SendReply(Reply reply) { state_->SendBlocking(OutFrame(std::move(reply))); }

std::shared_ptr<Conn> NewConn(WebSocket ws, std::string user_id, log::Logger logger, ConnOptions options) {
  auto state = std::make_shared<ConnState>(std::move(ws), std::move(user_id), std::move(logger), options);
  beast::get_lowest_layer(state->ws).expires_never();
  // Beast's own limit covers only the closing handshake that it starts
  // itself (a message above the read limit); the heartbeat and the write
  // limits are ours.
  state->ws.set_option(websocket::stream_base::timeout{
      std::chrono::duration_cast<std::chrono::seconds>(options.write_timeout), websocket::stream_base::none(), false});
  state->ws.read_message_max(options.read_limit);
  std::weak_ptr<ConnState> weak = state;
  state->ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong) return;
    if (auto s = weak.lock()) {
      s->pong_seen = true;
      s->pong_signal.cancel();
    }
  });
  return ConnAccess::Make(std::move(state));
}

asio::awaitable<void> ServeConn(std::shared_ptr<Conn> conn, FrameHandler handler) {
  auto state = ConnAccess::State(*conn);
  asio::co_spawn(state->executor, ConnState::WritePump(state), asio::detached);
  asio::co_spawn(state->executor, ConnState::Heartbeat(state), asio::detached);
  asio::co_spawn(state->executor, ConnState::WriteWatch(state), asio::detached);
  co_await asio::co_spawn(state->executor, ConnState::ReadPump(state, std::move(handler)), asio::use_awaitable);
}

asio::awaitable<void> AsyncEnqueue(Conn& conn, std::shared_ptr<const EventFrame> envelope) {
  const auto& state = ConnAccess::State(conn);
  if (!envelope || state->closed) co_return;
  if (envelope->envelope().channel == event::kChannelTrace) {
    conn.Enqueue(std::move(envelope));  // never waits
    co_return;
  }
  OutFrame frame(std::move(envelope));
  auto [ec] = co_await state->send.async_send(error_code{}, std::move(frame), asio::as_tuple(asio::use_awaitable));
  (void)ec;  // closed while waiting: the event is dropped
}

asio::awaitable<void> AsyncReply(Conn& conn, Reply reply) {
  const auto& state = ConnAccess::State(conn);
  if (state->closed) co_return;
  OutFrame frame(std::move(reply));
  auto [ec] = co_await state->send.async_send(error_code{}, std::move(frame), asio::as_tuple(asio::use_awaitable));
  (void)ec;  // closed while waiting: the reply is dropped
}

}  // namespace talveron::ws
