// POST /api/v1/projects/{id}/simulation/scene-packages/import: the body is
// a scene package ZIP (not a form; its content type is not examined),
// imported as new drafts of a new scene of the project.
//
// A streaming route: the project must be writable and have a runtime
// profile before a byte of the body is read, and the body is read through
// a limit of 64 MiB (simulation::kScenePackageMaxBytes, unless the route is
// given another) and one byte. The answers are the simulation frame's:
// 201 {"documents": […]} with one "simulation.scene.package.imported" per
// document, 400 BAD_REQUEST "Scene Package 读取失败或超过 64 MiB" for a body
// that cannot be read or is too long, and the mapped service errors.
#pragma once

#include <cstdint>

#include "internal/server/http/stream.h"

namespace talveron::simulation {
class ProjectRuntimePreferences;
class ScenePackages;
}  // namespace talveron::simulation

namespace talveron::server::simapi {

class SimulationHandler;

class ScenePackageImportRoute final : public http::StreamHandler {
 public:
  // frame must outlive the route; packages and preferences may be null
  // (the import then answers 500). A body of more than max_bytes is refused
  // unread beyond its first max_bytes + 1 bytes.
  ScenePackageImportRoute(SimulationHandler& frame, simulation::ScenePackages* packages,
                          simulation::ProjectRuntimePreferences* preferences, uint64_t max_bytes)
      : frame_(frame), packages_(packages), preferences_(preferences), max_bytes_(max_bytes) {}

  boost::asio::awaitable<void> Serve(http::StreamExchange& exchange) override;

 private:
  SimulationHandler& frame_;
  simulation::ScenePackages* packages_;
  simulation::ProjectRuntimePreferences* preferences_;
  uint64_t max_bytes_;
};

}  // namespace talveron::server::simapi
