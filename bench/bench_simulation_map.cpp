// The simulation map's checkpoint of a large scene: one
// ApplySimulationCheckpoint of a 5,000-object snapshot against a map that
// already holds it, unchanged (nothing written) and with 1 % of the
// objects moved (one update of 50 entities).
//
//   bench_simulation_map [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/bootstrap/simulation_map_sync.h"
#include "internal/simulation/wire.h"
#include "internal/store/map_queries.h"
#include "internal/store/map_updates.h"
#include "internal/store/maps.h"
#include "internal/store/projects.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock.h"

namespace {

using namespace talveron;

// Fills a project's map with the full scene once, then times further snapshots applied through the
// same sync object. MapFixture owns the store and does the first checkpoint in its constructor,
// outside the timed loops. The snapshots are also built before the loops, so only the checkpoint
// itself is measured.
constexpr int kObjects = 5000;

// std::to_string writes x with six decimals, so a shift of 0.25 on x = 0 appears as 0.250000.
std::string Object(int i, double x) {
  return R"({"source_id":"obj-)" + std::to_string(i) + R"(","category":"box","name":"Box )" + std::to_string(i) +
         R"(","pose":{"position":[)" + std::to_string(x) + "," + std::to_string(i % 100) +
         R"(,0.5],"quaternion_xyzw":[0,0,0,1],"frame_id":"world"},"extent":[0.5,0.5,0.5],"state":{"mass":0.5}})";
}

// Objects stand 100 to a column: object 250 is at x = 2, y = 50. Only the first moved objects get
// the shift, so with moved = 50 and shift = 0.25, objects 0 to 49 go from x = 0 to 0.25 and the
// others keep their place.
simulation::SceneSnapshot Snapshot(int moved, double shift) {
  simulation::SceneSnapshot s;
  s.instance_id = "inst-1";
  s.generation = 1;
  s.coordinate_frame = "world";
  s.observed_at = core::Time::Now();
  s.objects.reserve(kObjects);
  for (int i = 0; i < kObjects; ++i) s.objects.push_back(Object(i, (i / 100) + (i < moved ? shift : 0)));
  return s;
}

// ts_ must stay the first member, since the stores after it are built from *ts_, and sync_ must
// follow the three it is given. All are ready before the constructor body uses them.
class MapFixture {
 public:
  MapFixture() {
    project_ = store::Projects(*ts_).CreateProject("u1", "bench")->id;
    (void)sync_.ApplySimulationCheckpoint(core::Context::Background(), project_, Snapshot(0, 0), "manual", false);
  }
  core::Status Apply(const simulation::SceneSnapshot& s) {
    return sync_.ApplySimulationCheckpoint(core::Context::Background(), project_, s, "manual", false);
  }

 private:
  store::TestStore ts_ = store::OpenTestStore();
  store::SemanticMaps maps_{*ts_};
  store::MapQueries queries_{*ts_};
  store::MapUpdates updates_{*ts_};
  bootstrap::SimulationMapSync sync_{maps_, queries_, updates_, nullptr, core::SystemClock()};
  std::string project_;
};

void BM_CheckpointUnchanged(benchmark::State& state) {
  MapFixture fixture;
  const auto snapshot = Snapshot(0, 0);
  for (auto _ : state) {
    if (auto applied = fixture.Apply(snapshot); !applied) state.SkipWithError(applied.error().Message().c_str());
  }
}
BENCHMARK(BM_CheckpointUnchanged)->Unit(benchmark::kMillisecond);

void BM_CheckpointOnePercentMoved(benchmark::State& state) {
  MapFixture fixture;
  const auto there = Snapshot(kObjects / 100, 0.25);
  const auto back = Snapshot(kObjects / 100, 0);
  bool flip = false;
  for (auto _ : state) {
    // Swaps between the two positions so that each checkpoint finds the same 50 objects moved;
    // applying one snapshot twice in a row would measure the unchanged case. The first pass
    // applies there, because the fixture left the objects at back's positions.
    flip = !flip;
    if (auto applied = fixture.Apply(flip ? there : back); !applied) {
      state.SkipWithError(applied.error().Message().c_str());
    }
  }
}
BENCHMARK(BM_CheckpointOnePercentMoved)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
