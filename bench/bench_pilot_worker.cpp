// Worker requests served through the handler: one skill worker (the fake
// robot skill SDK under python3) sends 10,000 "log" requests during
// "skill.run", each waiting for its answer before the next, and the pilot
// serves every one through its handler, which copies the params into a
// log record as the skill runtime does. Reported: requests per second
// (requests_per_second); the aim is at least 5,000.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "internal/pilot/skills/definition.h"
#include "internal/pilot/skills/skills_testing.h"
#include "internal/pilot/ticker/ticker.h"
#include "internal/pilot/worker/supervisor.h"
#include "pkg/core/env.h"
#include "pkg/core/json.h"
#include "testing/fake-skill-sdk/fake_skill_sdk_testing.h"

namespace {

using namespace talveron;
using core::Json;

constexpr int64_t kRequests = 10000;

void BM_WorkerLogRequests(benchmark::State& state) {
  (void)core::env::Set("PYTHONDONTWRITEBYTECODE", "1");  // only keeps the source tree clean
  pilot::skills::TestFolder folder;
  const std::filesystem::path skill_dir = folder.path() / "packages" / "pick" / "1.0.0";
  pilot::skills::WriteSkillFiles(skill_dir, pilot::skills::ValidSkillFiles("pick", "1.0.0"));
  auto definition = pilot::skills::LoadSkillDefinition(skill_dir.string());
  if (!definition) {
    state.SkipWithError(definition.error().Message().c_str());
    return;
  }
  const std::string script =
      fmt::format(R"({{"log_received":false,"calls":{{"skill.run":{{"steps":[{{"request":{{"method":"log",)"
                  R"("params":{{"level":"info","message":"step done","stage":"grasp"}}}},"repeat":{}}}],)"
                  R"("result":{{"status":"completed","result":{{}}}}}}}}}})",
                  kRequests);
  if (auto written = fake_skill_sdk::WriteScript(skill_dir, script); !written) {
    state.SkipWithError(written.error().Message().c_str());
    return;
  }
  pilot::worker::WorkerSupervisor supervisor(pilot::ticker::SteadyClock());
  supervisor.python_executable = fake_skill_sdk::Python();
  supervisor.python_paths = {fake_skill_sdk::SourceDirectory()};

  int64_t served = 0;
  pilot::worker::WorkerHandler handler = [&](const core::Context&, const std::string& method,
                                             const Json& params) -> core::Result<Json> {
    if (method != "log") return core::Fail("unsupported worker method " + method);
    Json record = params;  // the fields of the log line
    record["execution_id"] = "exe-bench";
    benchmark::DoNotOptimize(record);
    ++served;
    return Json();
  };

  for (auto _ : state) {
    auto started = supervisor.Start(core::Context::Background(), *definition);
    if (!started) {
      state.SkipWithError(started.error().Message().c_str());
      return;
    }
    served = 0;
    const auto begin = std::chrono::steady_clock::now();
    auto run = (*started)->Run(core::Context::Background(), Json::object(), handler);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    if (!run || served != kRequests) {
      state.SkipWithError(run ? "not every request reached the handler" : run.error().Message().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    (void)(*started)->Kill();  // the worker is done; its end is not measured
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(kRequests), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WorkerLogRequests)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
