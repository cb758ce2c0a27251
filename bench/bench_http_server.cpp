// GET /api/v1/system/healthz through the API listener against a bare Beast
// server.
//
// Both servers run on the same threading: kIoThreads I/O threads, each
// running an io_context of its own, one coroutine per connection on the
// context it was given (in turn), the answer written on the I/O thread. Both send the same bytes: status 200,
// "X-Request-Id" (32 hexadecimal characters), "Content-Type:
// application/json", "Content-Length: 16" and {"status":"ok"} with a line
// feed. The API listener runs the whole chain of the real server: request
// id, recovery, the request log (one JSON record per request, formatted and
// handed to a writer that drops it), the authentication gate and the router.
//
// A load client of 64 kept-alive connections (its own io_context and
// threads) sends one request after another on each connection for
// kSeconds and records every latency. The two servers take turns for
// kRounds rounds; the program then prints the median requests/s and p99 of
// each and the ratio talveron/bare.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/healthz_load.h"
#include "internal/server/api/router.h"
#include "internal/server/http/io_runtime.h"
#include "internal/server/http/server.h"
#include "internal/store/store_testing.h"
#include "internal/store/users.h"
#include "pkg/core/clock.h"
#include "pkg/core/env.h"
#include "pkg/log/log.h"

namespace talveron {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr int kIoThreads = 4;
constexpr int kClientThreads = 4;
constexpr int kConnections = 64;
constexpr int kSeconds = 3;
constexpr int kRounds = 3;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The load client: 64 connections, the Host header without the port.
constexpr bench::HealthzLoad kLoad{.connections = kConnections, .client_threads = kClientThreads, .seconds = kSeconds};

// --- The bare Beast server --------------------------------------------------

class BareServer {
 public:
  BareServer()
      : contexts_(MakeContexts()),
        acceptor_(*contexts_.front(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(acceptor_.get_executor(), Accept(), asio::detached);
    // A context is given its first connection only later: it must not
    // run out of work before.
    for (auto& context : contexts_) work_.push_back(asio::make_work_guard(*context));
    for (auto& context : contexts_) threads_.emplace_back([&context] { context->run(); });
  }
  ~BareServer() {
    work_.clear();
    for (auto& context : contexts_) context->stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts() {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (int i = 0; i < kIoThreads; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }

  asio::awaitable<void> Accept() {
    for (size_t next = 0;; ++next) {
      auto [ec, socket] = co_await acceptor_.async_accept(*contexts_[next % contexts_.size()], kTuple);
      if (ec) co_return;
      auto executor = socket.get_executor();
      asio::co_spawn(executor, Serve(beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }

  static asio::awaitable<void> Serve(beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    uint64_t n = 0;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      stream.expires_after(std::chrono::seconds(10));
      auto [ec, rn] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
      if (ec) co_return;
      bhttp::response<bhttp::string_body> res(bhttp::status::ok, parser.get().version());
      res.set("X-Request-Id", fmt::format("{:032x}", ++n));
      res.set(bhttp::field::content_type, "application/json");
      res.body() = "{\"status\":\"ok\"}\n";
      res.prepare_payload();
      res.keep_alive(parser.get().keep_alive());
      stream.expires_after(std::chrono::seconds(10));
      auto [wec, wn] = co_await bhttp::async_write(stream, res, kTuple);
      if (wec) co_return;
    }
  }

  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// --- The API listener -------------------------------------------------------

class DropWriter : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

class APIServer {
 public:
  APIServer()
      : ts_(store::OpenTestStore()),
        logger_(log::Logger::New(log::Level::kInfo, std::make_shared<DropWriter>())),
        users_(*ts_),
        enrollments_(*ts_),
        auth_(app::Accounts(users_, enrollments_), logger_, core::SystemClock()),
        limiter_(core::SystemClock(), server::auth::AttemptLimiter::kLoginLimit,
                 server::auth::AttemptLimiter::kLoginWindow),
        rt_({.io_threads = kIoThreads, .worker_threads = 16}) {
    (void)core::env::Set("TALVERON_ADMIN_PASSWORD", "bench-password");  // checked by SeedAdmin below
    if (!auth_.SeedAdmin({})) std::abort();
    server::api::RouterDeps deps;
    deps.logger = logger_;
    deps.auth = &auth_;
    deps.login_limiter = &limiter_;
    router_ = std::move(*server::api::NewRouter(std::move(deps)));
    server::http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.read_timeout = std::chrono::seconds(10);
    o.write_timeout = std::chrono::seconds(10);
    auto* api = router_.get();
    server_ = std::make_unique<server::http::HttpServer>(
        rt_, o, [api](server::http::ResponseWriter& w, server::http::Request& r) { api->ServeHTTP(w, r); },
        [api](const server::http::Request& r) { return api->Inline(r); }, logger_);
    rt_.Start();
    if (!server_->Start(nullptr)) std::abort();
  }
  ~APIServer() {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));  // the bench is over
    rt_.Stop();
  }
  unsigned short port() const {
    std::string addr = server_->LocalAddr();
    return static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }

 private:
  store::TestStore ts_;
  log::Logger logger_;
  store::Users users_;
  store::Enrollments enrollments_;
  server::auth::Service auth_;
  server::auth::AttemptLimiter limiter_;
  std::unique_ptr<server::api::APIRouter> router_;
  server::http::IoRuntime rt_;
  std::unique_ptr<server::http::HttpServer> server_;
};

// The chain alone, on one thread: what a request costs the server's CPU
// besides the network.
class Answer final : public server::http::ResponseWriter {
 public:
  server::http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override { body_.append(data); }
  server::http::Headers headers_;
  int status_ = 0;
  std::string body_;
};

void BM_HealthzChainOnly(benchmark::State& state) {
  store::TestStore ts = store::OpenTestStore();
  log::Logger logger = log::Logger::New(log::Level::kInfo, std::make_shared<DropWriter>());
  store::Users users(*ts);
  store::Enrollments enrollments(*ts);
  server::auth::Service auth{app::Accounts(users, enrollments), logger, core::SystemClock()};
  server::auth::AttemptLimiter limiter(core::SystemClock(), 10, std::chrono::seconds(60));
  server::api::RouterDeps deps;
  deps.logger = logger;
  deps.auth = &auth;
  deps.login_limiter = &limiter;
  auto router = std::move(*server::api::NewRouter(std::move(deps)));
  for (auto _ : state) {
    server::http::Request r;
    r.method = "GET";
    r.target = "/api/v1/system/healthz";
    r.path = r.target;
    r.headers.Add("Host", "127.0.0.1");
    r.remote_addr = "127.0.0.1:40000";
    Answer w;
    if (router->Inline(r)) router->ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.body_);
  }
}
BENCHMARK(BM_HealthzChainOnly);

std::map<std::string, std::vector<bench::LoadResult>> g_results;

template <typename Server>
void BM_Healthz(benchmark::State& state, const std::string& name) {
  Server server;
  bench::LoadResult r;
  for (auto _ : state) r = bench::RunHealthzLoad(server.port(), kLoad);
  bench::SetLoadCounters(state, r);
  g_results[name].push_back(r);
}

}  // namespace
}  // namespace talveron

int main(int argc, char** argv) {
  using namespace talveron;
  for (int round = 1; round <= kRounds; ++round) {
    benchmark::RegisterBenchmark(fmt::format("BM_Healthz/talveron/round:{}", round).c_str(),
                                 [](benchmark::State& s) { BM_Healthz<APIServer>(s, "talveron"); })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(fmt::format("BM_Healthz/bare_beast/round:{}", round).c_str(),
                                 [](benchmark::State& s) { BM_Healthz<BareServer>(s, "bare_beast"); })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto summary = [](const std::string& name) {
    std::vector<double> rps, p99;
    for (const auto& r : g_results[name]) {
      rps.push_back(r.requests_per_second);
      p99.push_back(r.p99_us);
    }
    return std::pair{bench::Median(rps), bench::Median(p99)};
  };
  auto [t_rps, t_p99] = summary("talveron");
  auto [b_rps, b_p99] = summary("bare_beast");
  std::printf("\nGET /api/v1/system/healthz, %d kept-alive connections, %d I/O threads, median of %d rounds of %d s\n",
              kConnections, kIoThreads, kRounds, kSeconds);
  std::printf("  talveron   %10.0f req/s   p99 %8.1f us\n", t_rps, t_p99);
  std::printf("  bare Beast %10.0f req/s   p99 %8.1f us\n", b_rps, b_p99);
  if (b_rps > 0) std::printf("  ratio talveron/bare: %.2f (requests/s)\n", t_rps / b_rps);
  return 0;
}
