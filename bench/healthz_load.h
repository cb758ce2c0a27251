// The load client of the benchmarks that measure GET /api/v1/system/healthz
// over HTTP: kept-alive connections on an io_context of its own, each
// sending one request after another until the deadline and recording every
// latency; and the median of the figures of several rounds.
//
// Header-only: each benchmark is one source file.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace talveron::bench {

struct HealthzLoad {
  int connections = 0;
  int client_threads = 0;
  int seconds = 0;
  bool host_with_port = false;  // the Host header names the port as well as 127.0.0.1
};

struct LoadResult {
  double requests_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  uint64_t errors = 0;
};

// load.connections connections to 127.0.0.1:port, each sending GET healthz
// one after another until the deadline; a connection that fails or gets
// another status than 200 counts an error and stops.
inline LoadResult RunHealthzLoad(unsigned short port, const HealthzLoad& load) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace bhttp = boost::beast::http;
  using tcp = asio::ip::tcp;
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  asio::io_context ioc;
  std::mutex mu;
  std::vector<double> latencies;  // microseconds
  std::atomic<uint64_t> errors{0};
  const std::string host = load.host_with_port ? "127.0.0.1:" + std::to_string(port) : "127.0.0.1";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(load.seconds);
  for (int i = 0; i < load.connections; ++i) {
    asio::co_spawn(
        asio::make_strand(ioc),
        [&, port]() -> asio::awaitable<void> {
          beast::tcp_stream stream(co_await asio::this_coro::executor);
          auto [cec] = co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
          if (cec) {
            ++errors;
            co_return;
          }
          stream.socket().set_option(tcp::no_delay(true));
          bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/api/v1/system/healthz", 11);
          req.set(bhttp::field::host, host);
          beast::flat_buffer buffer;
          std::vector<double> mine;
          mine.reserve(100000);
          while (std::chrono::steady_clock::now() < deadline) {
            auto t0 = std::chrono::steady_clock::now();
            auto [wec, wn] = co_await bhttp::async_write(stream, req, kTuple);
            bhttp::response<bhttp::string_body> res;
            auto [rec, rn] = co_await bhttp::async_read(stream, buffer, res, kTuple);
            if (wec || rec || res.result_int() != 200) {
              ++errors;
              break;
            }
            mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
          }
          std::lock_guard lock(mu);
          latencies.insert(latencies.end(), mine.begin(), mine.end());
        },
        asio::detached);
  }
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < load.client_threads; ++i) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  LoadResult r;
  r.errors = errors;
  if (latencies.empty()) return r;
  std::sort(latencies.begin(), latencies.end());
  r.requests_per_second = static_cast<double>(latencies.size()) / seconds;
  r.p50_us = latencies[latencies.size() / 2];
  r.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  return r;
}

// The figures of one run as its benchmark's counters.
inline void SetLoadCounters(benchmark::State& state, const LoadResult& r) {
  state.counters["req_per_s"] = r.requests_per_second;
  state.counters["p50_us"] = r.p50_us;
  state.counters["p99_us"] = r.p99_us;
  state.counters["errors"] = static_cast<double>(r.errors);
}

// The middle value (the upper one of an even count); 0 when there is none.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace talveron::bench
