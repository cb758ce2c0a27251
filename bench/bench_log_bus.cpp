// Event bus publish→receive throughput and the cost of one log record.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/event/bus.h"
#include "pkg/core/clock.h"
#include "pkg/core/ids.h"
#include "pkg/log/log.h"
#include "pkg/log/rotating_file.h"

namespace {

using namespace talveron;

class NullWriter : public log::Writer {
 public:
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

log::Logger QuietLogger() { return log::Logger::New(log::Level::kInfo, std::make_shared<NullWriter>()); }

// One subscriber reading on its own thread; each iteration publishes a batch
// and waits until the subscriber has received all of it.
void BM_BusPublishReceive(benchmark::State& state) {
  const int64_t batch = state.range(0);
  const bool droppable = state.range(1) != 0;
  event::Bus bus(QuietLogger(), core::SystemClock());
  event::Receiver r = bus.Subscribe("agent.events");
  std::atomic<int64_t> received{0};
  std::jthread reader([&](std::stop_token st) {
    while (r.Receive(st)) received.fetch_add(1, std::memory_order_release);
  });
  auto payload = event::MakeAnyPayload(std::string("{\"type\":\"message.delta\"}"));
  int64_t published = 0;
  int64_t dropped = 0;
  for (auto _ : state) {
    int64_t start = received.load(std::memory_order_acquire);
    for (int64_t i = 0; i < batch; ++i) {
      if (droppable) {
        bus.PublishDroppable("agent.events", payload);
      } else {
        bus.Publish("agent.events", payload);
      }
    }
    published += batch;
    if (droppable) {
      // Whatever was accepted arrives once the backlog drains.
      while (bus.Backlog(r) > 0 || r.Size() > 0) std::this_thread::yield();
      dropped += batch - (received.load(std::memory_order_acquire) - start);
    } else {
      while (received.load(std::memory_order_acquire) - start < batch) std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(published);
  // Share of the droppable events refused for a full backlog.
  if (droppable && published > 0) {
    state.counters["drop_ratio"] = static_cast<double>(dropped) / static_cast<double>(published);
  }
  reader.request_stop();
  reader.join();
  bus.Unsubscribe(r);
}
BENCHMARK(BM_BusPublishReceive)->Args({1, 0})->Args({1000, 0})->Args({1000, 1})->UseRealTime();

// Publishing on a topic nobody subscribed to.
void BM_BusPublishNoSubscriber(benchmark::State& state) {
  event::Bus bus(QuietLogger(), core::SystemClock());
  auto payload = event::MakeAnyPayload(1);
  for (auto _ : state) bus.Publish("agent.events", payload);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BusPublishNoSubscriber);

// One record with a bound field and three call fields, formatted and handed
// to a writer that discards it.
void BM_LogRecord(benchmark::State& state) {
  log::Logger l = QuietLogger().WithField("component", "bench").WithTraceID(log::GenerateTraceID());
  int64_t i = 0;
  for (auto _ : state) {
    l.Info("请求完成", {{"method", "GET"}, {"status", 200}, {"n", ++i}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogRecord);
BENCHMARK(BM_LogRecord)->Threads(4)->UseRealTime();

// A record below the level setting: dropped before formatting.
void BM_LogRecordDisabled(benchmark::State& state) {
  log::Logger l = QuietLogger();
  for (auto _ : state) l.Debug("hidden", {{"status", 200}});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogRecordDisabled);

// A record written to a rotating file (one write system call per record).
void BM_LogRecordToFile(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("bench-log-" + core::NewUUID());
  log::RotateOptions opts;
  opts.max_size = 16 * 1024 * 1024;
  auto file = std::make_shared<log::RotatingFile>(dir / "talveron-server.jsonl", opts, core::SystemClock());
  class FileWriter : public log::Writer {
   public:
    explicit FileWriter(std::shared_ptr<log::RotatingFile> f) : f_(std::move(f)) {}
    void Write(std::string_view line) override { (void)f_->Write(line); }  // a lost record, as in the program

   private:
    std::shared_ptr<log::RotatingFile> f_;
  };
  log::Logger l = log::Logger::New(log::Level::kInfo, std::make_shared<FileWriter>(file));
  int64_t i = 0;
  for (auto _ : state) l.Info("请求完成", {{"method", "GET"}, {"status", 200}, {"n", ++i}});
  state.SetItemsProcessed(state.iterations());
  (void)file->Close();  // the folder is removed next anyway
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogRecordToFile);

}  // namespace

BENCHMARK_MAIN();
