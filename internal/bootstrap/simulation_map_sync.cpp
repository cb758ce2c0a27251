/*
 * Brings a project's simulation map up to a scene snapshot and resolves links between simulation
 * sources and map entities. An apply reads the map, opens a new generation if asked, converts the
 * snapshot, compares it with the entities of that generation and writes the difference as one
 * update. The generation and revision obtained at the start are carried through to the write. An
 * announcement follows a successful write, or a newly opened generation that needed none. Link
 * lookups go straight to the store and have two of its errors translated.
 */
#include "internal/bootstrap/simulation_map_sync.h"

#include <utility>
#include <vector>

#include "internal/bootstrap/simulation_map_entities.h"
#include "internal/event/bus.h"
#include "internal/event/envelope.h"
#include "internal/simulation/errors.h"
#include "internal/store/errors.h"
#include "internal/store/map_queries.h"
#include "internal/store/map_updates.h"
#include "internal/store/maps.h"
#include "pkg/core/json.h"

namespace talveron::bootstrap {

namespace {

const std::string kSlot(store::kSimulationMapSlot);

// The store's refusals of a link lookup in the simulation's terms.
core::Error LinkError(const core::Error& err) {
  // The sentinel changes but the store's message is kept, so callers can test for simulation
  // errors without knowing the store's.
  if (core::Is(err, store::ErrNotFound)) return simulation::WrapSentinel(simulation::ErrNotFound, err.Message());
  if (core::Is(err, store::ErrStaleMapGeneration)) {
    return simulation::WrapSentinel(simulation::ErrConflict, err.Message());
  }
  return err;
}

}  // namespace

core::Status SimulationMapSync::ApplySimulationSnapshot(const core::Context& ctx, const std::string& project_id,
                                                        const simulation::SceneSnapshot& snapshot) {
  return ApplySimulationCheckpoint(ctx, project_id, snapshot, "checkpoint", false);
}

core::Status SimulationMapSync::ApplySimulationCheckpoint(const core::Context&, const std::string& project_id,
                                                          const simulation::SceneSnapshot& snapshot,
                                                          const std::string& reason, bool new_generation) {
  auto map = maps_.GetSemanticMap(project_id, kSlot);
  if (!map) return core::Fail(map.error());
  if (new_generation) {
    auto opened = maps_.CreateMapGeneration(project_id, kSlot, map->revision, reason, clock_.Now());
    if (!opened) return core::Fail(opened.error());
    // From here on the generation and revision are those of the opened generation; with the
    // earlier ones, the comparison and the update would address the generation just left.
    map = std::move(opened);
  }
  auto incoming = SimulationSnapshotEntities(snapshot);
  if (!incoming) return core::Fail(incoming.error());
  auto current = queries_.GetMapSnapshot(project_id, kSlot, map->generation);
  if (!current) return core::Fail(current.error());
  std::vector<store::MapSourceEntity> changed = ChangedSimulationEntities(current->entities, std::move(*incoming));
  // Returning before the update avoids an empty write. A new generation is still announced, since
  // opening it already changed the map.
  if (changed.empty()) {
    if (new_generation) Announce(*map, reason);
    return core::Ok();
  }
  store::MapUpdate update;
  update.generation = map->generation;
  // Taken from the map obtained before the comparison, not read again, so that a revision raised
  // by another writer in between makes the write fail instead of applying a difference computed
  // from older entities.
  update.expected_revision = map->revision;
  update.source = std::string(store::kMapSourceSimulation);
  update.source_entities = std::move(changed);
  auto applied = updates_.ApplyMapUpdate(project_id, kSlot, clock_.Now(), std::move(update));
  if (!applied) return core::Fail(applied.error());
  // Uses the map returned by the update, because the local map still holds the revision from
  // before the write.
  Announce(applied->map, reason);
  return core::Ok();
}

core::Result<std::string> SimulationMapSync::ResolveSimulationSource(const std::string& project_id, int64_t generation,
                                                                     const std::string& source_id) {
  auto entity = updates_.ResolveMapSourceEntity(project_id, kSlot, generation, std::string(store::kMapSourceSimulation),
                                                source_id);
  if (!entity) return core::Fail(LinkError(entity.error()));
  return entity;
}

core::Result<std::string> SimulationMapSync::ResolveSimulationEntity(const std::string& project_id, int64_t generation,
                                                                     const std::string& entity_id) {
  auto source = updates_.ResolveMapEntitySource(project_id, kSlot, generation, std::string(store::kMapSourceSimulation),
                                                entity_id);
  if (!source) return core::Fail(LinkError(source.error()));
  return source;
}

void SimulationMapSync::Announce(const store::SemanticMap& map, const std::string& reason) const {
  if (bus_ == nullptr) return;
  core::Json payload = core::Json::object();
  payload["map_id"] = map.map_id;
  payload["generation"] = map.generation;
  payload["revision"] = map.revision;
  payload["reason"] = reason;
  event::Envelope envelope =
      event::NewEnvelope("", event::kChannelDialogue, "simulation.map.synced", event::kImportanceNormal,
                         event::MakePayload(std::move(payload)), clock_);
  envelope.project_id = map.project_id;
  envelope.resource_type = "semantic_map";
  // The resource is identified by its slot, while the map's own id travels only in the payload.
  envelope.resource_id = map.slot;
  envelope.revision = map.revision;
  bus_->Publish(event::kTopicAgentEvents, std::move(envelope));
}

}  // namespace talveron::bootstrap
