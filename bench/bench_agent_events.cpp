// Live event delivery through /ws/agent-events.
//
// 100 WebSocket clients follow one conversation over 127.0.0.1; events are
// published on the bus at 1,000 per second and go the whole way: the
// aggregator numbers them, stores them in the journal of a store on disk
// (system temp folder; group commit), pausing between batches as the
// server's does, and the hub delivers them to every client. Reports the
// publish-to-receive latency over all deliveries (p50, p99, max), the CPU
// time of the process apart from the clients' own threads and the
// publisher (also per delivered frame), and how many clients missed an
// event or got one out of publish order (must be 0).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/aggregate/aggregator.h"
#include "internal/aggregate/event_store.h"
#include "internal/aggregate/task.h"
#include "internal/app/conversations.h"
#include "internal/event/bus.h"
#include "internal/store/store_testing.h"
#include "internal/ws/gateway.h"
#include "internal/ws/hub.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"

namespace talveron {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

constexpr int kClients = 100;
constexpr int kRate = 1000;  // events per second
constexpr int kSeconds = 5;
constexpr int kEvents = kRate * kSeconds;
constexpr int kServerThreads = 2;

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Latencies {
  std::mutex mu;
  std::vector<int64_t> nanos;
  std::atomic<int64_t> received{0};
  // Clients whose events came with a gap or out of publish order.
  std::atomic<int> out_of_order{0};
};

asio::awaitable<void> RunClient(tcp::endpoint server, Latencies& out, std::atomic<int>& ready) {
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<tcp::socket> ws(ex);
  co_await ws.next_layer().async_connect(server, asio::use_awaitable);
  co_await ws.async_handshake("127.0.0.1", "/ws/agent-events?session_id=cs-bench&token=bench", asio::use_awaitable);
  ++ready;
  std::vector<int64_t> mine;
  mine.reserve(kEvents);
  bool misordered = false;
  beast::flat_buffer buffer;
  while (static_cast<int>(mine.size()) < kEvents) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto now = SteadyNanos();
    // Only the send time is read: the clients must not be the bottleneck.
    std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    auto at = text.find(R"("sent":)");
    int64_t sent = 0;
    if (at != std::string_view::npos) {
      std::from_chars(text.data() + at + 7, text.data() + text.size(), sent);
      // Every event must come, in publish order.
      int64_t index = -1;
      if (auto i = text.find(R"("index":)"); i != std::string_view::npos) {
        std::from_chars(text.data() + i + 8, text.data() + text.size(), index);
      }
      if (index != static_cast<int64_t>(mine.size()) && !misordered) {
        misordered = true;
        ++out.out_of_order;
      }
      mine.push_back(now - sent);
      ++out.received;
    }
    buffer.consume(buffer.size());
  }
  std::lock_guard lock(out.mu);
  out.nanos.insert(out.nanos.end(), mine.begin(), mine.end());
}

asio::awaitable<void> ServeOne(ws::AgentEventsGateway& gateway, beast::tcp_stream stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [ec, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await gateway.Handle(std::move(stream), std::move(request), "127.0.0.1");
}

// As the server's listener does: each connection on the next I/O context,
// each context run by one thread.
asio::awaitable<void> Listen(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& contexts,
                             ws::AgentEventsGateway& gateway) {
  for (size_t next = 0;; ++next) {
    auto socket = co_await acceptor.async_accept(*contexts[next % contexts.size()], asio::use_awaitable);
    // As the server's WebSocket listener sets it on every accepted socket.
    socket.set_option(tcp::no_delay(true));
    auto ex = socket.get_executor();
    asio::co_spawn(ex, ServeOne(gateway, beast::tcp_stream(std::move(socket))), asio::detached);
  }
}

void BM_AgentEventsDelivery(benchmark::State& state) {
  for (auto _ : state) {
    // The server's I/O contexts, one per I/O thread; they outlive every
    // connection below.
    std::vector<std::unique_ptr<asio::io_context>> server_contexts;
    for (int i = 0; i < kServerThreads; ++i) server_contexts.push_back(std::make_unique<asio::io_context>(1));
    auto ts = store::OpenTestStore();
    {
      auto s = ts.Raw();
      (void)s.Exec(
          "INSERT INTO chat_sessions (id, user_id, project_id, created_at, updated_at) VALUES ('cs-bench', 'u1', "
          "'proj-bench', ?, ?)",
          {core::Time::Now(), core::Time::Now()});
    }
    auto logger = log::Logger::New(log::Level::kWarn, std::make_shared<store::CaptureWriter>());
    event::Bus bus(logger, core::SystemClock());
    ws::Hub hub(logger);
    store::Events journal(*ts);
    aggregate::StoreEventStore events(journal);
    aggregate::Aggregator aggregator(bus, hub, events, logger, core::SystemClock(), aggregate::SteadyBatchGap());
    asio::thread_pool pool(2);
    ws::TokenVerifier verify = [](std::string_view) -> core::Result<std::string> { return std::string("u1"); };
    store::Conversations conversation_rows(*ts);
    app::Conversations conversations(conversation_rows, core::SystemClock(), {}, nullptr, logger);
    ws::AgentEventsGateway gateway(hub, verify, conversations, &aggregator, logger, {{}, pool.get_executor()});

    // The server: two I/O threads.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> server_work;
    for (auto& context : server_contexts) server_work.push_back(asio::make_work_guard(*context));
    tcp::acceptor acceptor(*server_contexts.front(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(*server_contexts.front(), Listen(acceptor, server_contexts, gateway), asio::detached);
    std::vector<std::thread> server_threads;
    for (auto& context : server_contexts) server_threads.emplace_back([&context] { context->run(); });
    aggregate::AggregatorTask task(aggregator, logger);

    // The clients: four threads, each running its own event loop for a
    // quarter of the connections, as separate browsers would. With one
    // loop shared by the four threads the clients contended for it and
    // took about 1.6 times the CPU, and the time a frame waited for a
    // client thread counted as delivery latency.
    Latencies latencies;
    std::atomic<int> ready{0};
    constexpr int kClientThreads = 4;
    std::vector<std::unique_ptr<asio::io_context>> client_contexts;
    for (int i = 0; i < kClientThreads; ++i) client_contexts.push_back(std::make_unique<asio::io_context>(1));
    for (int i = 0; i < kClients; ++i) {
      asio::co_spawn(*client_contexts[i % kClientThreads], RunClient(acceptor.local_endpoint(), latencies, ready),
                     asio::detached);
    }
    std::atomic<double> client_cpu{0};
    std::vector<std::thread> client_threads;
    for (auto& context : client_contexts) {
      client_threads.emplace_back([&client_cpu, &context] {
        context->run();
        double mine = ThreadCpuSeconds();
        double seen = client_cpu.load();
        while (!client_cpu.compare_exchange_weak(seen, seen + mine)) {
        }
      });
    }
    while (ready.load() < kClients || hub.ConnCount() < kClients)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));

    double cpu_before = ProcessCpuSeconds();
    double publisher_before = ThreadCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / kRate));
      auto e = event::NewEnvelope(
          "cs-bench", event::kChannelDialogue, "message.delta", event::kImportanceNormal,
          event::MakePayload(core::Json{{"sent", SteadyNanos()}, {"index", i}, {"delta", "正在规划任务"}}),
          core::SystemClock());
      bus.Publish(event::kTopicAgentEvents, std::move(e));
    }
    double publisher_cpu = ThreadCpuSeconds() - publisher_before;
    while (latencies.received.load() < static_cast<int64_t>(kEvents) * kClients &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(kSeconds + 30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& t : client_threads) t.join();
    double cpu = ProcessCpuSeconds() - cpu_before;

    hub.CloseAll();
    task.Stop();
    server_work.clear();
    for (auto& context : server_contexts) context->stop();
    for (auto& t : server_threads) t.join();

    auto& v = latencies.nanos;
    std::sort(v.begin(), v.end());
    auto pct = [&](double p) {
      return v.empty() ? 0.0 : static_cast<double>(v[static_cast<size_t>(p * (v.size() - 1))]) / 1000.0;
    };
    state.counters["deliveries"] = static_cast<double>(v.size());
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = pct(1.0);
    state.counters["server_cpu_s"] = cpu - client_cpu.load() - publisher_cpu;
    state.counters["server_cpu_pct"] = 100.0 * (cpu - client_cpu.load() - publisher_cpu) / wall;
    state.counters["client_cpu_s"] = client_cpu.load();
    state.counters["server_cpu_us_per_frame"] =
        v.empty() ? 0.0 : 1e6 * (cpu - client_cpu.load() - publisher_cpu) / static_cast<double>(v.size());
    state.counters["clients_out_of_order"] = latencies.out_of_order.load();
  }
}
BENCHMARK(BM_AgentEventsDelivery)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace talveron

BENCHMARK_MAIN();
