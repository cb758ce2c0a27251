// The interfaces through which the scene service reaches outside the
// runtime: the managed robots that drive a scene's robots, and the
// project's simulation map (the "simulation_map" slot of the semantic map).
#pragma once

#include <string>
#include <vector>

#include "internal/robotruntime/records/virtual_robot.h"
#include "internal/simulation/wire.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace talveron::simulation {

// Starts, holds and stops the managed robot instances of a scene.
class RobotLifecycleCoordinator {
 public:
  virtual ~RobotLifecycleCoordinator() = default;
  virtual core::Status HoldSceneRobots(const core::Context& ctx, const std::string& project_id,
                                       const std::string& instance_id, const std::string& reason) = 0;
  virtual core::Status StartSceneRobots(const core::Context& ctx, const std::string& project_id,
                                        const SceneInstance& instance,
                                        const std::vector<robotruntime::VirtualRobotDescriptor>& robots) = 0;
  virtual core::Status StopSceneRobots(const core::Context& ctx, const std::string& project_id,
                                       const std::string& instance_id, const std::string& reason) = 0;
};

// Receives scene snapshots for the project's simulation map. A success
// means the map now reflects the snapshot.
class SceneSnapshotConsumer {
 public:
  virtual ~SceneSnapshotConsumer() = default;
  virtual core::Status ApplySimulationSnapshot(const core::Context& ctx, const std::string& project_id,
                                               const SceneSnapshot& snapshot) = 0;
};

// A sink that also records why a snapshot was taken and may open a new map
// generation; found on a SceneSnapshotConsumer with dynamic_cast.
class SceneCheckpointConsumer {
 public:
  virtual ~SceneCheckpointConsumer() = default;
  virtual core::Status ApplySimulationCheckpoint(const core::Context& ctx, const std::string& project_id,
                                                 const SceneSnapshot& snapshot, const std::string& reason,
                                                 bool new_generation) = 0;
};

// Translates between simulation source ids and map entity ids of one map
// generation: ErrNotFound for an id unknown there, ErrConflict for a
// generation that is no longer the map's. Found with dynamic_cast.
class SceneSourceLinkResolver {
 public:
  virtual ~SceneSourceLinkResolver() = default;
  virtual core::Result<std::string> ResolveSimulationEntity(const std::string& project_id, int64_t generation,
                                                            const std::string& entity_id) = 0;
  virtual core::Result<std::string> ResolveSimulationSource(const std::string& project_id, int64_t generation,
                                                            const std::string& source_id) = 0;
};

// The answer of a source link lookup, keys in this order.
struct SourceLink {
  std::string map_id;  // always "simulation_map"
  int64_t generation = 0;
  std::string source_id;
  std::string entity_id;
};
core::Json ToJson(const SourceLink& rec);

}  // namespace talveron::simulation
