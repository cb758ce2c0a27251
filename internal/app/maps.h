// A project's two semantic maps as the HTTP routes use them: reading a
// generation, querying part of it, starting a new generation and applying
// a user's edits.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/map_queries.h"
#include "internal/store/map_updates.h"
#include "internal/store/maps.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"

namespace talveron::app {

using SemanticMap = store::SemanticMap;
using MapSnapshot = store::MapSnapshot;
using MapEntity = store::MapEntity;
using MapRelation = store::MapRelation;
using MapPose = store::Pose;
using MapBounds = store::Bounds;
using MapQuery = store::MapQuery;
using MapUpdate = store::MapUpdate;

// The source of every edit made through the public routes.
inline constexpr std::string_view kMapSourceUser = store::kMapSourceUser;

// True for exactly "simulation_map" and "real_map".
inline bool IsMapSlot(std::string_view slot) { return store::IsSemanticMapSlot(slot); }

// Which step of CreateGeneration failed.
enum class MapGenerationStep {
  kCreate,  // the store refused or failed to start the generation
  kRead,    // the new generation could not be read back
};

struct MapGenerationFailure {
  MapGenerationStep step;
  core::Error error;
};

class Maps {
 public:
  // The store areas and the clock must outlive the service.
  Maps(store::SemanticMaps& maps, store::MapQueries& queries, store::MapUpdates& updates, const core::Clock& clock)
      : maps_(maps), queries_(queries), updates_(updates), clock_(clock) {}

  // Every entity and relation of the generation (0: the current one);
  // ErrNotFound for a generation that never existed.
  core::Result<MapSnapshot> Snapshot(const std::string& project_id, const std::string& slot, int64_t generation) {
    return queries_.GetMapSnapshot(project_id, slot, generation);
  }
  // The subset the filters select (ErrInvalidState without any filter).
  core::Result<MapSnapshot> Query(const std::string& project_id, const std::string& slot, const MapQuery& query) {
    return queries_.QuerySemanticMap(project_id, slot, query);
  }
  // The entities named by ids, as the same query made once per id, each
  // with that id as its only filter, would give them merged: per id in
  // order, the requested entities among the id's entity and its related
  // neighbours (in the store's order), each once; the relations touching
  // each id, each once, kept only when both ends were returned. Read in
  // one transaction, however many ids there are.
  core::Result<MapSnapshot> QueryByIDs(const std::string& project_id, const std::string& slot, int64_t generation,
                                       const std::vector<std::string>& ids);
  // Closes the current generation at expected_revision (ErrRevisionConflict
  // when the map moved on) and answers the new, empty one.
  std::expected<MapSnapshot, MapGenerationFailure> CreateGeneration(const std::string& project_id,
                                                                    const std::string& slot, int64_t expected_revision,
                                                                    const std::string& reason);
  // Applies the edit as the user's (the source is set to "user") at the
  // clock's time and answers the map after it.
  core::Result<MapSnapshot> ApplyUserUpdate(const std::string& project_id, const std::string& slot, MapUpdate update);

 private:
  store::SemanticMaps& maps_;
  store::MapQueries& queries_;
  store::MapUpdates& updates_;
  const core::Clock& clock_;
};

}  // namespace talveron::app
