// The simulation map synchronisation: the scene service's map sink. It
// keeps each project's "simulation_map" in step with the scene snapshots
// the scene service hands it, writing only the entities that changed, and
// announces every change as "simulation.map.synced" {map_id, generation,
// revision, reason} on "agent.events" (channel "dialogue", a reliable
// event). It also translates between simulation source ids and the map's
// entity ids.
//
// It holds no lock and no state: the map's revision guards its writes, and
// a write that lost a race with another writer fails with the store's
// revision conflict, not retried.
#pragma once

#include <cstdint>
#include <string>

#include "internal/simulation/scene_hooks.h"
#include "pkg/core/clock.h"

namespace talveron::event {
class Bus;
}
namespace talveron::store {
class MapQueries;
class MapUpdates;
class SemanticMaps;
struct SemanticMap;
}  // namespace talveron::store

namespace talveron::bootstrap {

class SimulationMapSync final : public simulation::SceneSnapshotConsumer,
                                public simulation::SceneCheckpointConsumer,
                                public simulation::SceneSourceLinkResolver {
 public:
  // The areas and the bus must outlive the synchronisation; without a bus
  // nothing is announced.
  SimulationMapSync(store::SemanticMaps& maps, store::MapQueries& queries, store::MapUpdates& updates, event::Bus* bus,
                    const core::Clock& clock)
      : maps_(maps), queries_(queries), updates_(updates), bus_(bus), clock_(clock) {}

  // A checkpoint with the reason "checkpoint" and no new generation.
  core::Status ApplySimulationSnapshot(const core::Context& ctx, const std::string& project_id,
                                       const simulation::SceneSnapshot& snapshot) override;

  // Reads the project's simulation map; with new_generation opens its next
  // generation (reason, at the revision read), which stays open whatever
  // follows. Converts the snapshot (a failure writes nothing), then applies
  // the entities that differ from the generation's as one update of source
  // "simulation" at the revision read and announces the map it leaves.
  // Nothing changed: only a newly opened generation is announced. The first
  // error is returned.
  core::Status ApplySimulationCheckpoint(const core::Context& ctx, const std::string& project_id,
                                         const simulation::SceneSnapshot& snapshot, const std::string& reason,
                                         bool new_generation) override;

  // The entity bound to the source id, and the source id of an entity, in
  // that generation of the project's simulation map: simulation::ErrNotFound
  // when there is none, simulation::ErrConflict when the generation is no
  // longer the map's; other store errors unchanged.
  core::Result<std::string> ResolveSimulationSource(const std::string& project_id, int64_t generation,
                                                    const std::string& source_id) override;
  core::Result<std::string> ResolveSimulationEntity(const std::string& project_id, int64_t generation,
                                                    const std::string& entity_id) override;

 private:
  void Announce(const store::SemanticMap& map, const std::string& reason) const;

  store::SemanticMaps& maps_;
  store::MapQueries& queries_;
  store::MapUpdates& updates_;
  event::Bus* const bus_;
  const core::Clock& clock_;
};

}  // namespace talveron::bootstrap
