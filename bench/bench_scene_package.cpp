// Memory of a scene package import whose one entry declares 1 KiB and
// inflates to 1 GiB: the import must refuse it having read little more
// than the declared kilobyte. Prints the growth of the peak resident set
// over the import and the time it took.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "internal/simulation/errors.h"
#include "internal/simulation/file_store.h"
#include "internal/simulation/scene_asset_catalog.h"
#include "internal/simulation/scene_authoring.h"
#include "internal/simulation/scene_package.h"
#include "internal/simulation/scene_package_testing.h"
#include "internal/simulation/simulation_testing.h"
#include "pkg/core/clock.h"

namespace {

using namespace talveron;

// Crafts a zip package in memory, hands it to the scene package importer and samples the process's
// peak memory on both sides of the call. OneRoot gives each project its own folder under a
// temporary directory; the file store resolves through it, and the authoring service and the
// importer both use that store, so main builds them in that order. A refused import is the
// expected outcome and ends with status 0, while an accepted one ends with 1.
class OneRoot final : public simulation::WorkspaceResolver {
 public:
  explicit OneRoot(std::string root) : root_(std::move(root)) {}
  core::Result<std::string> ProjectWorkspace(const std::string& project_id) override {
    return root_ + "/" + project_id;
  }

 private:
  std::string root_;
};

// The value is a high-water mark that does not go down when memory is freed, so a difference of
// two readings shows only growth beyond the earlier peak. Linux reports it in KiB.
long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  simulation::testing::TempDir dir;
  OneRoot roots(dir.path().string());
  simulation::FileStore store(&roots);
  auto authoring =
      simulation::SceneAuthoringService::New(&store, simulation::DefaultSceneAssetCatalog(), core::SystemClock());
  if (!authoring) {
    std::fprintf(stderr, "%s\n", authoring.error().Message().c_str());
    return 1;
  }
  simulation::ScenePackages packages(authoring->get(), &store, core::SystemClock());

  simulation::testing::CraftedEntry bomb{"scene.json", std::string(1024, '\0')};
  bomb.deflated = simulation::testing::DeflatedZeros(uint64_t{1} << 30);
  const std::string package =
      simulation::testing::CraftZip({{"talveron-scene.yaml", simulation::testing::PackageManifest()}, bomb});

  // Sampled once the package is built, so the memory spent crafting it is already in the baseline.
  // An import that stays below that peak shows a growth of 0.
  const long before = PeakResidentKiB();
  const auto start = std::chrono::steady_clock::now();
  auto imported = packages.ImportScenePackage("p1", "native-mujoco", package);
  const auto took = std::chrono::steady_clock::now() - start;
  const long after = PeakResidentKiB();

  std::printf("package bytes: %zu (one entry declared 1024 B, inflating to 1 GiB)\n", package.size());
  std::printf("result: %s\n", imported ? "imported (unexpected)" : imported.error().Message().c_str());
  std::printf("peak resident set: %ld KiB before, %ld KiB after, growth %ld KiB\n", before, after, after - before);
  std::printf("import time: %.3f ms\n", std::chrono::duration<double, std::milli>(took).count());
  return imported ? 1 : 0;
}
