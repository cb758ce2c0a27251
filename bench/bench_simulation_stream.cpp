// The simulation stream relay under load: 20 viewers each watching a
// stream of 1 MiB binary frames sent at 30 frames a second, relayed by
// /ws/simulation-stream on two I/O threads. Prints the relay's CPU (both
// I/O threads, as a share of one core) and the p50/p99 latency from the
// runtime's write to the viewer's read, next to the same stream read
// directly from the runtime: the difference is what the relay adds.
//
//   bench_simulation_stream [seconds]   (default 3)
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/ws/simulation_stream_gateway.h"

namespace {

using namespace talveron;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Run sets up a WebSocket source, one reader thread per viewer and, when asked, a Relay between
// them, then sends frames to the viewers at a fixed pace. Each frame carries the sender's steady
// clock reading in its first eight bytes, and the viewer subtracts it from its own reading; this
// works because both ends share one process and one clock. main does the direct run first and the
// relayed run second, and prints both with their difference.
constexpr int kViewers = 20;
constexpr int kFramesPerSecond = 30;
// With 20 viewers at 30 frames a second this makes 600 MiB a second leaving the source.
constexpr size_t kFrameBytes = 1 << 20;

class Allow final : public ws::SimulationStreamAccess {
 public:
  core::Status ProjectOwnedByUser(const std::string&, const std::string&) override { return core::Ok(); }
};

// Both kinds of stream lead to the one upstream URL, whatever ids are asked for.
class Source final : public ws::SimulationStreamSources {
 public:
  explicit Source(std::string url) : url_(std::move(url)) {}
  core::Result<std::string> ScenePoseURL(const std::string&, const std::string&) override { return url_; }
  core::Result<std::string> SensorFramesURL(const std::string&, const std::string&, const std::string&,
                                            const std::string&) override {
    return url_;
  }

 private:
  std::string url_;
};

// Reads the thread's own CPU clock, which stands still while the thread is blocked. The thread
// must not have been joined yet; the result is 0 when its clock cannot be had.
double ThreadSeconds(pthread_t thread) {
  clockid_t id;
  if (pthread_getcpuclockid(thread, &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The relay: a listener on two I/O threads serving the gateway.
class Relay {
 public:
  explicit Relay(const std::string& upstream_url)
      : source_(upstream_url),
        gateway_([](std::string_view) -> core::Result<std::string> { return std::string("u1"); }, access_, source_,
                 log::Logger::New(log::Level::kError, nullptr), ws::SimulationStreamGateway::Options{}) {
    // The acceptor is already bound by its member initializer, so endpoint() is valid as soon as
    // the constructor returns.
    asio::co_spawn(ioc_, Listen(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // The sessions are closed and waited for, up to 5 seconds, while the I/O threads still run,
  // since they carry out the closing. stop() is then needed because Listen always has an accept
  // pending, which would keep run() from returning. The joins come before the members the threads
  // use are destroyed.
  ~Relay() {
    gateway_.CloseAll();
    gateway_.WaitEmpty(Clock::now() + std::chrono::seconds(5));
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  double CpuSeconds() {
    double sum = 0;
    for (auto& t : threads_) sum += ThreadSeconds(t.native_handle());
    return sum;
  }

 private:
  asio::awaitable<void> Listen() {
    for (;;) {
      // Two threads run ioc_, so each connection gets its own strand to keep its handlers from
      // running at the same time.
      auto socket = co_await acceptor_.async_accept(asio::make_strand(ioc_), asio::use_awaitable);
      asio::co_spawn(socket.get_executor(), Session(beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }
  asio::awaitable<void> Session(beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // as_tuple hands a failed read back as ec instead of throwing, so a peer that leaves early
    // just ends this session.
    auto [ec, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string remote = "bench";
    co_await gateway_.Handle(std::move(stream), std::move(request), std::move(remote));
  }

  // access_ and source_ are declared ahead of gateway_, which is given both in the constructor, so
  // they are built before it and outlive it.
  Allow access_;
  Source source_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  tcp::acceptor acceptor_{ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  ws::SimulationStreamGateway gateway_;
  std::vector<std::thread> threads_;
};

struct Result {
  std::vector<double> latencies_ms;
  double relay_cpu_seconds = 0;
  double wall_seconds = 0;
};

// Streams frames to kViewers viewers, through the relay or directly.
Result Run(bool relayed, int seconds) {
  // This context is never run: the source side uses blocking calls only.
  asio::io_context up_ioc;
  tcp::acceptor up_acceptor(up_ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string url = "ws://127.0.0.1:" + std::to_string(up_acceptor.local_endpoint().port()) + "/stream";
  std::unique_ptr<Relay> relay;
  if (relayed) relay = std::make_unique<Relay>(url);

  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> upstreams;
  // Accepting needs its own thread because the handshakes block until the other side connects,
  // which happens further down. In the relayed run that other side is the gateway, and the loop
  // ends only after kViewers upstream connections.
  std::thread acceptor([&] {
    for (int i = 0; i < kViewers; ++i) {
      auto ws = std::make_unique<websocket::stream<tcp::socket>>(up_acceptor.accept());
      ws->accept();
      ws->binary(true);
      // Sends each write as a single WebSocket frame instead of splitting it.
      ws->auto_fragment(false);
      upstreams.push_back(std::move(ws));
    }
  });
  const int frames = seconds * kFramesPerSecond;
  std::mutex mu;
  Result result;
  std::vector<std::thread> viewers;
  std::atomic<int> connected{0};
  for (int i = 0; i < kViewers; ++i) {
    viewers.emplace_back([&] {
      asio::io_context ioc;
      websocket::stream<tcp::socket> v(ioc);
      v.read_message_max(kFrameBytes * 2);
      const tcp::endpoint at = relayed ? relay->endpoint() : up_acceptor.local_endpoint();
      v.next_layer().connect(at);
      v.handshake("127.0.0.1",
                  relayed ? "/ws/simulation-stream?project_id=p&kind=pose&instance_id=i&token=t" : "/stream");
      ++connected;
      std::vector<double> mine;
      beast::flat_buffer buffer;
      for (int f = 0; f < frames; ++f) {
        // Drops the previous message; otherwise the new one would be appended and the copy below
        // would read the old time stamp again.
        buffer.consume(buffer.size());
        beast::error_code ec;
        v.read(buffer, ec);
        if (ec) break;
        int64_t sent = 0;
        std::memcpy(&sent, static_cast<const char*>(buffer.data().data()), sizeof(sent));
        const int64_t now = Clock::now().time_since_epoch().count();
        // With nanosecond ticks, a difference of 2,500,000 gives 2.5 ms.
        mine.push_back((now - sent) / 1e6);
      }
      // Each viewer merges its list once, at the end, so the lock never delays a measured read.
      std::lock_guard lock(mu);
      result.latencies_ms.insert(result.latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  // After the join, upstreams is complete and only this thread uses it. Together with the wait for
  // the viewers' handshakes, this keeps connection set-up out of the measured time.
  acceptor.join();
  while (connected < kViewers) std::this_thread::yield();

  std::string frame(kFrameBytes, 'x');
  const double cpu_before = relay ? relay->CpuSeconds() : 0;
  const auto start = Clock::now();
  for (int f = 0; f < frames; ++f) {
    // Counted from start and not from the previous frame, so a late frame does not push back the
    // later ones. The step is 33,333 microseconds, which puts frame 30 at 999,990.
    const auto due = start + std::chrono::microseconds(1000000 / kFramesPerSecond) * f;
    std::this_thread::sleep_until(due);  // the frame rate of the runtime
    for (auto& up : upstreams) {
      // Stamped anew for each viewer, because the writes are blocking and go one after another; a
      // single stamp would charge later viewers for the earlier writes.
      const int64_t now = Clock::now().time_since_epoch().count();
      std::memcpy(frame.data(), &now, sizeof(now));
      up->write(asio::buffer(frame));
    }
  }
  for (auto& v : viewers) v.join();
  result.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Read while the relay's threads are still alive, since Relay's destructor joins them.
  if (relay) result.relay_cpu_seconds = relay->CpuSeconds() - cpu_before;
  for (auto& up : upstreams) {
    beast::error_code ignored;
    up->next_layer().close(ignored);
  }
  return result;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The cap keeps p = 1 inside the list. For 1,800 values, p = 0.5 picks index 900 of the sorted
  // copy.
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1 second.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  Result direct = Run(false, seconds);
  Result relayed = Run(true, seconds);
  std::printf("%d viewers, %zu KiB binary frames at %d/s for %d s\n", kViewers, kFrameBytes / 1024, kFramesPerSecond,
              seconds);
  std::printf("direct:  p50 %.2f ms  p99 %.2f ms  (%zu frames read)\n", Percentile(direct.latencies_ms, 0.5),
              Percentile(direct.latencies_ms, 0.99), direct.latencies_ms.size());
  std::printf("relayed: p50 %.2f ms  p99 %.2f ms  (%zu frames read)\n", Percentile(relayed.latencies_ms, 0.5),
              Percentile(relayed.latencies_ms, 0.99), relayed.latencies_ms.size());
  std::printf("added p99 latency: %.2f ms\n",
              Percentile(relayed.latencies_ms, 0.99) - Percentile(direct.latencies_ms, 0.99));
  // Two I/O threads are summed, so the share can exceed 100 %; 0.9 s of CPU over 3 s prints as 30
  // %.
  std::printf("relay CPU: %.1f %% of one core (%.2f s over %.2f s)\n",
              100 * relayed.relay_cpu_seconds / relayed.wall_seconds, relayed.relay_cpu_seconds, relayed.wall_seconds);
  return 0;
}
