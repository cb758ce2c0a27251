// Scene operations on large documents: one MoveNode batch end to end (read,
// apply on a working copy, validate, render the SVG preview, atomic save of
// preview and document) next to Validate alone, for documents of 1,000 and
// 10,000 nodes: a chain of groups 50 deep, the rest flat objects.
//
//   bench_scene_operations [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/simulation/errors.h"
#include "internal/simulation/file_store.h"
#include "internal/simulation/scene_authoring.h"
#include "internal/simulation/scene_operations.h"
#include "internal/simulation/simulation_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"

namespace {

using namespace talveron;
using namespace talveron::simulation;

// Builds a scene of the wanted size through the authoring service and times two of the service's
// calls on it. Fixture stores the document first, so both benchmarks start from a saved scene. The
// move benchmark carries the revision returned by each batch into the next one, while the
// validation benchmark reads the same document over and over. Both report nodes as their items, so
// the rates for the two sizes compare per node.
constexpr int kChainDepth = 50;

class OneProject final : public WorkspaceResolver {
 public:
  explicit OneProject(std::string root) : root_(std::move(root)) {}
  // The project id is ignored, so "p1" resolves to the fixture's temporary folder.
  core::Result<std::string> ProjectWorkspace(const std::string&) override { return root_; }

 private:
  std::string root_;
};

SceneNode Node(const std::string& id, const std::string& kind, const std::string& parent, double x, double y) {
  SceneNode node;
  node.id = id;
  node.name = id;
  node.kind = kind;
  node.parent_id = parent;
  node.transform.position = {x, y, 0};
  node.transform.quaternion_xyzw = {0, 0, 0, 1};
  node.transform.scale = {1, 1, 1};
  return node;
}

// nodes in all: the chain of groups, then flat boxes.
std::vector<SceneNode> Nodes(int nodes) {
  std::vector<SceneNode> out;
  out.reserve(nodes);
  // group-0 has no parent and is the root of the chain; group-49 is the deepest. These 50 come
  // first and count towards the total.
  for (int i = 0; i < kChainDepth; ++i) {
    out.push_back(Node("group-" + std::to_string(i), "group", i == 0 ? "" : "group-" + std::to_string(i - 1), 0, 0));
  }
  for (int i = kChainDepth; i < nodes; ++i) {
    // Lays the boxes out in rows of 100, 0.1 apart: box-999 gets x = 99 * 0.1 = 9.9 and, by
    // integer division, y = 9 * 0.1 = 0.9.
    SceneNode box = Node("box-" + std::to_string(i), "object", "", (i % 100) * 0.1, (i / 100) * 0.1);
    box.properties = core::Json{{"category", "box"}, {"size", {0.5, 0.5, 0.5}}, {"mass", 0.5}, {"static", false}};
    out.push_back(std::move(box));
  }
  return out;
}

// The member order matters: resolver takes its path from dir, store points to resolver and service
// is given store, so each is built after what it uses and destroyed before it.
struct Fixture {
  explicit Fixture(int nodes) : resolver(dir.path().string()), store(&resolver) {
    auto made = SceneAuthoringService::New(&store, DefaultSceneAssetCatalog(), core::SystemClock());
    service = std::move(*made);
    auto created = service->Create("p1", "Bench");
    document = *created;
    document.nodes = Nodes(nodes);
    auto stored = service->Update("p1", document.id, 1, document);
    if (!stored) throw std::runtime_error(stored.error().Message());
    // Keeps the document Update returned, because BM_MoveNodeBatch takes its first revision from
    // it.
    document = *stored;
  }
  testing::TempDir dir;
  OneProject resolver;
  FileStore store;
  std::unique_ptr<SceneAuthoringService> service;
  SceneDocument document;
};

void BM_MoveNodeBatch(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  int64_t revision = f.document.revision;
  SceneOperation move;
  move.type = "MoveNode";
  move.node_id = "box-" + std::to_string(state.range(0) - 1);
  bool under_chain = false;
  for (auto _ : state) {
    // Alternates between the deepest group and the top level, so each batch changes the parent
    // instead of repeating the last move.
    under_chain = !under_chain;
    move.parent_id = under_chain ? "group-" + std::to_string(kChainDepth - 1) : "";
    auto applied = f.service->ApplyOperations("p1", f.document.id, revision, {move});
    if (!applied) {
      state.SkipWithError(applied.error().Message().c_str());
      break;
    }
    // The next batch must name the revision this one produced.
    revision = applied->revision;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Validate(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ValidationResult result = f.service->Validate(f.document);
    if (!result.valid) {
      state.SkipWithError("the document is not valid");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_MoveNodeBatch)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Validate)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
