// What the web host adds in front of the server, measured in one run:
//
//   - GET /api/v1/system/healthz of a real talveron-server (started through
//     the server test library), on kConnections kept-alive connections, one
//     request after another on each for kSeconds: straight to the server and
//     through the web host (in this process, relaying to that server). The
//     two take turns for kRounds rounds; the program prints the median p50,
//     p99 and requests/s of each and the differences. Target: at most
//     +200 µs p50 and +1 ms p99 through the host.
//   - One 256 MiB answer streamed in chunks of 64 KiB by a bare Beast
//     upstream (in this process), read whole on one connection: straight
//     and through the host. Target: at least 80 % of the direct throughput
//     through the host.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/healthz_load.h"
#include "internal/webhost/host.h"
#include "internal/webhost/line_log.h"
#include "internal/webhost/upstream.h"
#include "pkg/core/clock.h"
#include "testing/serverproc/test_server_testing.h"

namespace talveron {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr int kClientThreads = 4;
constexpr int kConnections = 8;
constexpr int kSeconds = 3;
constexpr int kRounds = 3;
// Must be a multiple of kStreamPiece, here 4,096 pieces. StreamServer sends whole pieces, so
// another size would overshoot and RunStream would report 0.
constexpr uint64_t kStreamBytes = uint64_t{256} << 20;
constexpr size_t kStreamPiece = 64 * 1024;
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so the coroutines below can end with a plain co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The load client: kConnections connections, the Host header with the port.
constexpr bench::HealthzLoad kLoad{
    .connections = kConnections, .client_threads = kClientThreads, .seconds = kSeconds, .host_with_port = true};

unsigned short PortOf(const std::string& addr) {
  // Searches from the right, so colons inside an IPv6 address do no harm: "[::1]:8080" gives 8080.
  // The text after the last colon must be a number, or std::stoi throws.
  return static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// Reads one streamed answer whole; MiB/s, 0 on a failure.
double RunStream(unsigned short port) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return 0;
  const std::string request = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // The clock starts once the connection stands, so connecting is left out, while the request and
  // the wait for the header count.
  const auto t0 = std::chrono::steady_clock::now();
  asio::write(socket, asio::buffer(request), ec);
  beast::flat_buffer buffer;
  buffer.reserve(256 * 1024);
  bhttp::response_parser<bhttp::buffer_body> parser;
  // Beast's default limit for a response body is 8 MiB, which would end this read early.
  parser.body_limit(boost::none);
  bhttp::read_header(socket, buffer, parser, ec);
  if (ec) return 0;
  std::vector<char> body(256 * 1024);
  uint64_t total = 0;
  while (!parser.is_done()) {
    // Each pass offers the parser the whole buffer again, so the body is counted and overwritten,
    // never held in full.
    parser.get().body().data = body.data();
    parser.get().body().size = body.size();
    bhttp::read(socket, buffer, parser, ec);
    // need_buffer only says that the offered space is full while more body is to come, so it is
    // cleared and the loop goes on.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return 0;
    // After the read, size holds the space left unfilled. With 262,144 bytes offered and 2,144
    // left, 260,000 are added.
    total += body.size() - parser.get().body().size;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A body of the wrong length counts as a failure, so a cut-off answer can't pass for a fast one.
  if (total != kStreamBytes) return 0;
  return static_cast<double>(total) / (1 << 20) / seconds;
}

// Answers every request with kStreamBytes in chunks of kStreamPiece.
class StreamServer {
 public:
  // Port 0 lets the system pick a free port, which port() then reports. The acceptor already
  // listens when the constructor ends, so clients may connect at once.
  StreamServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Spawned before the threads start, because ioc_.run() returns immediately when there is no
    // work.
    asio::co_spawn(acceptor_.get_executor(), Accept(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~StreamServer() {
    // Stopping makes run() return in both threads. They must be joined before the acceptor and the
    // io_context they use are destroyed.
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      // Two threads run ioc_, so each connection gets its own strand, which keeps its handlers
      // from running at the same time.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_), kTuple);
      if (ec) co_return;
      auto executor = socket.get_executor();
      asio::co_spawn(executor, Serve(beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }

  // Takes the stream by value, so the coroutine's frame owns the connection, and any co_return
  // closes it.
  static asio::awaitable<void> Serve(beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    const std::vector<char> piece(kStreamPiece, 'x');
    // The chunk size line is in hexadecimal: 65,536 becomes "10000". It has to match the length of
    // piece.
    const std::string chunk_head = fmt::format("{:x}\r\n", kStreamPiece);
    // Serves further requests on the same connection until a read or write fails, for instance
    // when the client closes it.
    for (;;) {
      bhttp::request<bhttp::empty_body> req;
      auto [ec, rn] = co_await bhttp::async_read(stream, buffer, req, kTuple);
      if (ec) co_return;
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
      if (hec) co_return;
      for (uint64_t sent = 0; sent < kStreamBytes; sent += kStreamPiece) {
        // Size line, data and line end go out as one gathered write, without copying the 64 KiB
        // piece. The explicit 2 leaves out the literal's closing null byte.
        std::array<asio::const_buffer, 3> parts{asio::buffer(chunk_head), asio::buffer(piece), asio::buffer("\r\n", 2)};
        auto [wec, wn] = co_await asio::async_write(stream, parts, kTuple);
        if (wec) co_return;
      }
      // The empty chunk ends the body. Without it the client's parser would never be done and
      // RunStream would keep waiting.
      auto [eec, en] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), kTuple);
      if (eec) co_return;
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// The web host in this process, in front of api.
class WebHost {
 public:
  // Both addresses must be ones that ParseUpstream accepts, as its results are dereferenced
  // directly. The host listens on a port the system picks, so port() asks for the bound address.
  explicit WebHost(const std::string& api, const std::string& ws)
      : log_(core::SystemClock(), [](std::string_view line) { std::fputs(std::string(line).c_str(), stderr); }),
        host_(webhost::HostOptions{.listen = "127.0.0.1:0",
                                   .root = "/nonexistent",
                                   .api = *webhost::ParseUpstream(api),
                                   .ws = *webhost::ParseUpstream(ws)},
              log_) {
    if (!host_.Start(nullptr)) std::abort();
  }
  unsigned short port() const { return PortOf(host_.LocalAddr()); }

 private:
  // Declared before host_, which is constructed with it and must be destroyed first.
  webhost::LineLog log_;
  webhost::Host host_;
};

// Filled by the benchmarks under "direct" and "web_host", one entry a round, and read by the
// summary in main after they have run.
std::map<std::string, std::vector<bench::LoadResult>> g_load;
std::map<std::string, std::vector<double>> g_stream;

}  // namespace
}  // namespace talveron

int main(int argc, char** argv) {
  using namespace talveron;
  auto server = serverproc::TestServer::Start();
  if (!server) {
    std::fprintf(stderr, "talveron-server did not start: %s\n", server.error().Message().c_str());
    return 1;
  }
  const unsigned short server_port = PortOf((*server)->http_addr());
  WebHost in_front((*server)->base_url(), "http://" + (*server)->ws_addr());
  StreamServer streamer;
  // This host is asked only for /api/stream, so no benchmark here uses its WebSocket address.
  WebHost stream_host("http://127.0.0.1:" + std::to_string(streamer.port()), "http://127.0.0.1:1");

  auto load = [](const std::string& name, unsigned short port) {
    // Captures copies because the benchmark runs long after this call has returned, when the name
    // passed in is gone.
    return [name, port](benchmark::State& state) {
      bench::LoadResult r;
      for (auto _ : state) r = bench::RunHealthzLoad(port, kLoad);
      bench::SetLoadCounters(state, r);
      g_load[name].push_back(r);
    };
  };
  auto stream = [](const std::string& name, unsigned short port) {
    return [name, port](benchmark::State& state) {
      double mib_per_s = 0;
      for (auto _ : state) mib_per_s = RunStream(port);
      state.counters["MiB_per_s"] = mib_per_s;
      g_stream[name].push_back(mib_per_s);
    };
  };
  // Benchmarks run in the order registered, so direct and web host alternate and a slow spell of
  // the machine falls on both.
  for (int round = 1; round <= kRounds; ++round) {
    // One iteration, since a single call is already a whole load of kSeconds. Real time is used
    // because the work is done largely outside the benchmark's own thread.
    benchmark::RegisterBenchmark(fmt::format("BM_Healthz/direct/round:{}", round).c_str(), load("direct", server_port))
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(fmt::format("BM_Healthz/web_host/round:{}", round).c_str(),
                                 load("web_host", in_front.port()))
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(fmt::format("BM_Stream256MiB/direct/round:{}", round).c_str(),
                                 stream("direct", streamer.port()))
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(fmt::format("BM_Stream256MiB/web_host/round:{}", round).c_str(),
                                 stream("web_host", stream_host.port()))
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto summary = [](const std::string& name) {
    // Each figure gets its own median, so the p50 and p99 printed together may come from different
    // rounds. Errors are summed over the rounds instead, so one bad round stays visible.
    std::vector<double> rps, p50, p99;
    uint64_t errors = 0;
    for (const auto& r : g_load[name]) {
      rps.push_back(r.requests_per_second);
      p50.push_back(r.p50_us);
      p99.push_back(r.p99_us);
      errors += r.errors;
    }
    return std::tuple{bench::Median(rps), bench::Median(p50), bench::Median(p99), errors};
  };
  auto [d_rps, d_p50, d_p99, d_err] = summary("direct");
  auto [h_rps, h_p50, h_p99, h_err] = summary("web_host");
  // A failed stream was recorded as 0 and takes part in the median like any other round.
  const double d_stream = bench::Median(g_stream["direct"]);
  const double h_stream = bench::Median(g_stream["web_host"]);
  std::printf("\nGET /api/v1/system/healthz, %d kept-alive connections, median of %d rounds of %d s\n", kConnections,
              kRounds, kSeconds);
  std::printf("  direct    %9.0f req/s   p50 %8.1f us   p99 %8.1f us   errors %llu\n", d_rps, d_p50, d_p99,
              static_cast<unsigned long long>(d_err));
  std::printf("  web host  %9.0f req/s   p50 %8.1f us   p99 %8.1f us   errors %llu\n", h_rps, h_p50, h_p99,
              static_cast<unsigned long long>(h_err));
  std::printf("  added     p50 %+.1f us (target <= +200)   p99 %+.1f us (target <= +1000)\n", h_p50 - d_p50,
              h_p99 - d_p99);
  std::printf("256 MiB streamed answer, median of %d rounds\n", kRounds);
  // The share is printed as 0 when the direct figure is 0, which avoids dividing by it. Otherwise
  // 1,800 against 2,000 MiB/s prints 90 %.
  std::printf("  direct    %8.0f MiB/s\n  web host  %8.0f MiB/s   %.0f %% of direct (target >= 80 %%)\n", d_stream,
              h_stream, d_stream > 0 ? 100 * h_stream / d_stream : 0.0);
  return 0;
}
