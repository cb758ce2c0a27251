#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "internal/ws/conn_io.h"
#include "internal/ws/fanout.h"
#include "pkg/core/ids.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
// What a producer posts to resume a coroutine of the connection. (The
// move assignment of this Asio's any_completion_handler wraps its operand
// instead of taking it over: handlers are swapped in and out, never
// assigned.)
using WakeUp = asio::any_completion_handler<void()>;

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
        done_signal(executor, asio::steady_timer::time_point::max()),
        pong_signal(executor, asio::steady_timer::time_point::max()) {
    queue.reserve(kSendQueueSize);
  }

  const std::string id;
  const std::string user_id;
  const log::Logger logger;
  const ConnOptions options;
  Timers& timers;
  WebSocket ws;
  asio::any_io_executor executor;
  std::atomic<bool> closed{false};

  // The send queue: producers on any thread add to it, the writer takes
  // all of it at each wake-up. A producer hands work to the executor only
  // to wake the writer (or a coroutine waiting for room), never per item.
  core::Mutex mu;
  std::vector<OutFrame> queue GUARDED_BY(mu);  // at most kSendQueueSize
  bool queue_closed GUARDED_BY(mu) = false;
  // Set while the writer waits for an item; whoever queues one posts it.
  WakeUp writer_wake GUARDED_BY(mu);
  // Coroutines on the executor waiting for room (AsyncEnqueue, AsyncReply).
  std::vector<WakeUp> room_waiters GUARDED_BY(mu);
  int threads_waiting GUARDED_BY(mu) = 0;  // threads waiting for room (Enqueue, SendReply)
  core::CondVar room;

  // Used only on the executor: cancelled (never expiring) timers serve as
  // signals for the close and for an arriving pong.
  asio::steady_timer done_signal;
  asio::steady_timer pong_signal;
  bool pong_seen = false;
  bool writing = false;   // messages wait to be written or are being written
  uint64_t write_id = 0;  // counts the messages begun
  // The gathered write's pieces: here rather than in the writer's frame,
  // which would then be too large for Asio's recycled frames and be
  // allocated anew for every write.
  std::array<iovec, kSendQueueSize> iov{};

  enum class Queued { kYes, kFull, kClosed };

  // Resumes a coroutine waiting for room, on its own executor.
  void Post(WakeUp wake) { asio::post(executor, std::move(wake)); }
  // Resumes the writer. It runs on the executor, so its handler is called
  // there directly, without Asio's dispatch to the handler's executor.
  void ResumeWriter(WakeUp wake) {
    asio::post(executor, [wake = std::move(wake)]() mutable { std::move(wake)(); });
  }

  // Queues the item if there is room at this moment (it is moved only
  // then).
  Queued TryQueue(OutFrame& frame) EXCLUDES(mu) {
    WakeUp wake;
    Queued queued = TryQueueHeld(frame, wake);
    if (wake) ResumeWriter(std::move(wake));
    return queued;
  }

  // TryQueue that leaves the writer's wake-up, when the writer waited for
  // an item, to the caller: it must call it on the executor.
  Queued TryQueueHeld(OutFrame& frame, WakeUp& wake) EXCLUDES(mu) {
    core::MutexLock lock(mu);
    if (queue_closed) return Queued::kClosed;
    if (queue.size() >= kSendQueueSize) return Queued::kFull;
    queue.push_back(std::move(frame));
    wake.swap(writer_wake);
    return Queued::kYes;
  }

  // Queues the item, blocking the thread while the queue is full; drops
  // it when the connection closes first.
  void QueueWaiting(OutFrame frame) EXCLUDES(mu) {
    WakeUp wake;
    {
      core::MutexLock lock(mu);
      while (!queue_closed && queue.size() >= kSendQueueSize) {
        ++threads_waiting;
        room.Wait(lock);
        --threads_waiting;
      }
      if (queue_closed) return;
      queue.push_back(std::move(frame));
      wake.swap(writer_wake);
    }
    if (wake) ResumeWriter(std::move(wake));
  }

  // QueueWaiting for coroutines on the executor: the wait suspends.
  static asio::awaitable<void> QueueAsync(std::shared_ptr<ConnState> self, OutFrame frame) {
    while (self->TryQueue(frame) == Queued::kFull) co_await self->AwaitRoom();
  }

  // Completes when the queue has room or is closed.
  asio::awaitable<void> AwaitRoom() {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) EXCLUDES(mu) {
          core::MutexLock lock(mu);
          if (queue_closed || queue.size() < kSendQueueSize) {
            lock.Unlock();
            Post(std::move(handler));
            return;
          }
          room_waiters.emplace_back(std::move(handler));
        },
        asio::use_awaitable);
  }

  // Completes when an item is queued or the queue is closed.
  asio::awaitable<void> AwaitItems() {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) EXCLUDES(mu) {
          core::MutexLock lock(mu);
          if (queue_closed || !queue.empty()) {
            lock.Unlock();
            ResumeWriter(std::move(handler));
            return;
          }
          WakeUp(std::move(handler)).swap(writer_wake);
        },
        asio::use_awaitable);
  }

  // Moves every queued item to batch (empty before) and wakes those
  // waiting for room. False when the queue is closed.
  bool TakeAll(std::vector<OutFrame>& batch) EXCLUDES(mu) {
    std::vector<WakeUp> waiters;
    bool wake_threads = false;
    {
      core::MutexLock lock(mu);
      if (queue_closed) return false;
      if (queue.empty()) return true;
      batch.swap(queue);
      waiters.swap(room_waiters);
      wake_threads = threads_waiting > 0;
    }
    if (wake_threads) room.NotifyAll();
    for (auto& waiter : waiters) Post(std::move(waiter));
    return true;
  }

  void Close() EXCLUDES(mu) {
    if (closed.exchange(true)) return;
    std::vector<OutFrame> dropped;
    WakeUp wake;
    std::vector<WakeUp> waiters;
    {
      core::MutexLock lock(mu);
      queue_closed = true;
      dropped.swap(queue);
      wake.swap(writer_wake);
      waiters.swap(room_waiters);
    }
    room.NotifyAll();
    if (wake) ResumeWriter(std::move(wake));
    for (auto& waiter : waiters) Post(std::move(waiter));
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

  // Each wake-up takes every item queued by then (at most one queue's
  // worth: what producers add meanwhile waits for the next wake-up) and
  // writes their messages with one gathered write. An event's message is
  // made once for all its connections, and every connection writes those
  // same bytes.
  static asio::awaitable<void> WritePump(std::shared_ptr<ConnState> self) {
    std::vector<OutFrame> batch;
    batch.reserve(kSendQueueSize);
    std::vector<std::string> replies;  // the messages of the batch's replies
    std::vector<asio::const_buffer> messages;
    for (;;) {
      if (!self->TakeAll(batch) || self->closed) co_return;
      if (batch.empty()) {
        co_await self->AwaitItems();
        continue;
      }
      replies.clear();
      replies.reserve(batch.size());  // no reallocation: messages point into it
      messages.clear();
      for (const OutFrame& frame : batch) {
        if (const auto* event = std::get_if<std::shared_ptr<const EventFrame>>(&frame)) {
          const EventFrame& made = **event;
          if (!made.Text()) {
            self->logger.Error("下行消息序列化失败，已跳过", {{"error", made.Text().error()}, {"conn_id", self->id}});
            continue;
          }
          messages.emplace_back(made.Wire().data(), made.Wire().size());
          continue;
        }
        auto text = MarshalReply(std::get<Reply>(frame));
        if (!text) {
          self->logger.Error("下行消息序列化失败，已跳过", {{"error", text.error()}, {"conn_id", self->id}});
          continue;
        }
        replies.push_back(EncodeTextMessage(*text));
        messages.emplace_back(replies.back().data(), replies.back().size());
      }
      bool ok = true;
      if (!messages.empty()) ok = co_await self->WriteMessages(messages);
      batch.clear();  // the events are released now, not at the next wake-up
      if (!ok) {
        self->Close();
        co_return;
      }
    }
  }

  // Writes the messages back to back, holding the gate of the stream so
  // that no write of the WebSocket layer comes between them. One system
  // call when the socket takes them all; otherwise the rest waits for
  // room. False when the connection failed or is closing.
  asio::awaitable<bool> WriteMessages(std::vector<asio::const_buffer>& messages) {
    writing = true;
    ++write_id;
    GatedStream& gate = ws.next_layer();
    co_await gate.Hold();
    struct Released {
      GatedStream& gate;
      bool& writing;
      ~Released() {
        writing = false;
        gate.Release();
      }
    } released{gate, writing};
    // After a close frame (ours, or the answer to the client's) no
    // message may follow.
    if (closed || !ws.is_open()) co_return false;
    auto& socket = beast::get_lowest_layer(ws).socket();
    size_t first = 0;   // the first message not written whole
    size_t offset = 0;  // its bytes written
    bool would_block = false;
    while (first < messages.size()) {
      size_t n = 0;
      if (!would_block) {
        size_t count = 0;
        for (size_t i = first; i < messages.size() && count < iov.size(); ++i, ++count) {
          const size_t skip = i == first ? offset : 0;
          iov[count].iov_base = const_cast<char*>(static_cast<const char*>(messages[i].data()) + skip);
          iov[count].iov_len = messages[i].size() - skip;
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = count;
        const ssize_t sent = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          WriteFailed(error_code(errno, boost::system::system_category()));
          co_return false;
        }
        if (sent < 0) {
          would_block = true;
          continue;
        }
        n = static_cast<size_t>(sent);
      } else {
        // Asio's write waits for room without missing the socket's
        // readiness; it ends when some bytes are written.
        std::vector<asio::const_buffer> rest(messages.begin() + static_cast<std::ptrdiff_t>(first), messages.end());
        rest.front() += offset;
        auto [ec, written] = co_await socket.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
        if (ec) {
          WriteFailed(ec);
          co_return false;
        }
        n = written;
        would_block = false;
      }
      while (n > 0 && first < messages.size()) {
        const size_t left = messages[first].size() - offset;
        if (n < left) {
          offset += n;
          break;
        }
        n -= left;
        offset = 0;
        if (++first < messages.size()) ++write_id;
      }
    }
    co_return !closed;
  }

  void WriteFailed(const error_code& ec) {
    logger.Debug("WS 写失败，关闭连接", {{"conn_id", id}, {"error", ec.message()}});
  }

  // The time limit of each message: checked every tenth of the limit, so
  // that no write needs a timer of its own; a message still being written
  // after ten checks (between the limit and 1.1 times it) closes the
  // connection.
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
    OutFrame frame(envelope);
    if (state_->TryQueue(frame) == ConnState::Queued::kFull) {
      state_->logger.Debug("下行缓冲已满，丢弃 trace 事件",
                           {{"conn_id", state_->id}, {"event_id", envelope->envelope().id}});
    }
    return;
  }
  if (state_->closed) return;
  state_->QueueWaiting(OutFrame(std::move(envelope)));
}

// The writers to wake, by executor: each group is resumed by one handler
// on its executor, one writer after the other.
struct Fanout::Writers {
  struct Group {
    asio::any_io_executor executor;
    std::vector<WakeUp> writers;
  };
  std::vector<Group> groups;
};

Fanout::Fanout() : writers_(std::make_unique<Writers>()) {}

Fanout::~Fanout() { Wake(); }

void Fanout::Queue(const std::vector<std::shared_ptr<Conn>>& targets, const std::shared_ptr<const EventFrame>& frame,
                   std::vector<Conn*>& full) {
  if (!frame) return;
  const bool trace = frame->envelope().channel == event::kChannelTrace;
  auto& groups = writers_->groups;
  for (const auto& conn : targets) {
    const auto& state = ConnAccess::State(*conn);
    if (state->closed) continue;
    OutFrame item(frame);
    WakeUp wake;
    if (state->TryQueueHeld(item, wake) == ConnState::Queued::kFull) {
      if (trace) {
        state->logger.Debug("下行缓冲已满，丢弃 trace 事件",
                            {{"conn_id", state->id}, {"event_id", frame->envelope().id}});
      } else {
        full.push_back(conn.get());
      }
      continue;
    }
    if (!wake) continue;
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const Writers::Group& g) { return g.executor == state->executor; });
    if (group == groups.end()) group = groups.insert(groups.end(), Writers::Group{state->executor, {}});
    group->writers.push_back(std::move(wake));
  }
}

void Fanout::Wake() {
  for (Writers::Group& group : writers_->groups) {
    if (group.writers.size() == 1) {
      asio::post(group.executor, [wake = std::move(group.writers.front())]() mutable { std::move(wake)(); });
      continue;
    }
    asio::post(group.executor, [writers = std::move(group.writers)]() mutable {
      for (WakeUp& wake : writers) std::move(wake)();
    });
  }
  writers_->groups.clear();
}

bool Conn::TryEnqueue(const std::shared_ptr<const EventFrame>& envelope) {
  if (!envelope) return true;
  if (envelope->envelope().channel == event::kChannelTrace) {
    Enqueue(envelope);  // never waits
    return true;
  }
  if (state_->closed) return true;
  OutFrame frame(envelope);
  return state_->TryQueue(frame) != ConnState::Queued::kFull;
}

void Conn::SendReply(Reply reply) {
  if (state_->closed) return;
  state_->QueueWaiting(OutFrame(std::move(reply)));
}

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
  co_await ConnState::QueueAsync(state, std::move(frame));  // dropped when the connection closes first
}

asio::awaitable<void> AsyncReply(Conn& conn, Reply reply) {
  const auto& state = ConnAccess::State(conn);
  if (state->closed) co_return;
  OutFrame frame(std::move(reply));
  co_await ConnState::QueueAsync(state, std::move(frame));  // dropped when the connection closes first
}

}  // namespace talveron::ws
