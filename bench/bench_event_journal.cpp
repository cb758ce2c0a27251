// The project event journal against plain SQLite.
//
// BM_InsertProjectEvent stores events through Events::InsertProjectEvent
// (one transaction per event: read and advance the project's counter, insert
// the row). BM_InsertProjectEvents stores them as the aggregator does, four
// events of one conversation per transaction (InsertProjectEvents), each
// finding its project through the conversation. BM_RawSQLiteInsert is the floor: the same row inserted with one
// prepared INSERT into the same schema on a connection opened and configured
// by Store::Open (WAL, busy timeout, the same synchronous level), one
// transaction per row. After the runs the program prints both rates and
// journal/baseline.
//
// The databases live in the system temp folder (TMPDIR); run it once on a
// disk folder and once on a memory file system (TMPDIR=/dev/shm) to see the
// cost of syncing and the cost of the store's own work apart.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fmt/format.h>
#include <cstdio>
#include <map>
#include <string>

#include "internal/store/db.h"
#include "internal/store/events.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"

namespace talveron::store {
namespace {

const core::Time kTs = core::Time::FromUnix(1797422400, 123456789);
const std::string kParent = R"({"run_id":"run-5b0e6e0c-8f1f-4e0e-9a51-6c1d0f3b2a11","trace_id":"tr-4f1c9a"})";
const std::string kPayload =
    R"({"run_id":"run-5b0e6e0c-8f1f-4e0e-9a51-6c1d0f3b2a11","agent":"leader","delta":"正在规划任务：检查机器人状态，)"
    R"(然后分配搬运子任务。","index":42,"final":false})";

std::string EventID(int64_t n) { return fmt::format("evt-{:016d}", n); }

Event MakeEvent(int64_t n) {
  Event e;
  e.id = EventID(n);
  e.project_id = "proj-bench";
  e.session_id = "cs-bench";
  e.resource_type = "run";
  e.resource_id = "run-5b0e6e0c-8f1f-4e0e-9a51-6c1d0f3b2a11";
  e.revision = 3;
  e.channel = "dialogue";
  e.type = "agent.message.delta";
  e.importance = "normal";
  e.agent_id = "leader";
  e.agent_role = "leader";
  e.parent = kParent;
  e.payload = kPayload;
  e.ts = kTs;
  return e;
}

int Synchronous(TestStore& ts) {
  int level = -1;
  auto s = ts.Raw();
  // A failure leaves -1, which the label shows.
  (void)s.QueryRow("PRAGMA synchronous", {}, [&](const Row& r) {
    level = static_cast<int>(r.Int(0));
    return core::Ok();
  });
  return level;
}

void BM_InsertProjectEvent(benchmark::State& state) {
  TestStore ts = OpenTestStore();
  state.SetLabel(fmt::format("synchronous={}", Synchronous(ts)));
  int64_t n = 0;
  for (auto _ : state) {
    auto r = Events(*ts).InsertProjectEvent(MakeEvent(++n));
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->sequence);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InsertProjectEvents(benchmark::State& state) {
  constexpr int kBatch = 4;
  TestStore ts = OpenTestStore();
  state.SetLabel(fmt::format("synchronous={}", Synchronous(ts)));
  {
    auto s = ts.Raw();
    if (auto r = s.Exec("INSERT INTO chat_sessions (id, user_id, project_id, created_at, updated_at) VALUES "
                        "('cs-bench', 'u1', 'proj-bench', ?, ?)",
                        {kTs, kTs});
        !r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
  }
  int64_t n = 0;
  for (auto _ : state) {
    std::vector<Event> batch;
    for (int i = 0; i < kBatch; ++i) {
      batch.push_back(MakeEvent(++n));
      batch.back().project_id.clear();
    }
    auto r = Events(*ts).InsertProjectEvents(std::move(batch));
    if (!r || !r->back()) {
      state.SkipWithError(!r ? r.error().Message().c_str() : r->back().error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->back()->sequence);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_RawSQLiteInsert(benchmark::State& state) {
  // A store's own connection: the settings of Store::Open, and the
  // journal's synchronous level set explicitly once more.
  TestStore ts = OpenTestStore();
  const int level = Synchronous(ts);
  state.SetLabel(fmt::format("synchronous={}", level));

  auto conn = ts.Raw();
  sqlite3* h = conn.handle();
  if (sqlite3_exec(h, fmt::format("PRAGMA synchronous = {}", level).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(h));
    return;
  }
  sqlite3_stmt *begin = nullptr, *insert = nullptr, *commit = nullptr;
  sqlite3_prepare_v3(h, "BEGIN", -1, SQLITE_PREPARE_PERSISTENT, &begin, nullptr);
  sqlite3_prepare_v3(h, "COMMIT", -1, SQLITE_PREPARE_PERSISTENT, &commit, nullptr);
  sqlite3_prepare_v3(h,
                     "INSERT INTO events (id, project_id, session_id, resource_type, resource_id, revision, "
                     "sequence, channel, type, importance, agent_id, agent_role, parent, payload, ts) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr);
  if (!begin || !insert || !commit) {
    state.SkipWithError(sqlite3_errmsg(h));
    return;
  }
  auto text = [&](int col, const std::string& v) {
    sqlite3_bind_text64(insert, col, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  };
  int64_t n = 0;
  for (auto _ : state) {
    Event e = MakeEvent(++n);
    e.sequence = n;
    bool ok = sqlite3_step(begin) == SQLITE_DONE;
    sqlite3_reset(begin);
    text(1, e.id);
    text(2, e.project_id);
    text(3, e.session_id);
    text(4, e.resource_type);
    text(5, e.resource_id);
    sqlite3_bind_int64(insert, 6, e.revision);
    sqlite3_bind_int64(insert, 7, e.sequence);
    text(8, e.channel);
    text(9, e.type);
    text(10, e.importance);
    text(11, e.agent_id);
    text(12, e.agent_role);
    text(13, e.parent);
    text(14, e.payload);
    text(15, e.ts.FormatDB());
    ok = ok && sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    ok = ok && sqlite3_step(commit) == SQLITE_DONE;
    sqlite3_reset(commit);
    if (!ok) {
      state.SkipWithError(sqlite3_errmsg(h));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
}

BENCHMARK(BM_InsertProjectEvent)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_InsertProjectEvents)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_RawSQLiteInsert)->MinTime(3.0)->UseRealTime();

// Console output plus the rate of each benchmark, for the ratio.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.real_accumulated_time <= 0) continue;
      rates[run.run_name.function_name] = static_cast<double>(run.iterations) / run.real_accumulated_time;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace
}  // namespace talveron::store

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  talveron::store::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto journal = reporter.rates.find("BM_InsertProjectEvent");
  auto baseline = reporter.rates.find("BM_RawSQLiteInsert");
  if (journal == reporter.rates.end() || baseline == reporter.rates.end()) return 0;
  std::printf("\nInsertProjectEvent: %.0f events/s\n", journal->second);
  std::printf("raw SQLite baseline: %.0f rows/s\n", baseline->second);
  std::printf("journal/baseline: %.3f\n", journal->second / baseline->second);
  return 0;
}
