// Semantic map updates: the batch that ApplyMapUpdate applies to a map's
// current generation, the protection of manually set content and the
// source links that tie entities to the objects of automatic sources.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/map_queries.h"
#include "pkg/core/error.h"
#include "pkg/core/fields.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;

// Update sources. Only "user" may change what a user set by hand.
inline constexpr std::string_view kMapSourceUser = "user";
inline constexpr std::string_view kMapSourceTask = "task";
inline constexpr std::string_view kMapSourceSimulation = "simulation";
inline constexpr std::string_view kMapSourceObservation = "observation";

// True for exactly the four source names.
bool IsMapUpdateSource(std::string_view source);

// The manual marks of an entity, in this order.
inline constexpr std::string_view kMapManualFields[] = {"existence", "type",   "name",      "frame_id",
                                                        "pose",      "bounds", "properties"};

// An entity named by the identifier of an object in the update's source.
struct MapSourceEntity {
  std::string source_id;
  MapEntity entity;
};

// {"source_id", "entity"}. Not stored as one row.
inline constexpr auto kMapSourceEntityFields =
    core::Fields<MapSourceEntity>("MapSourceEntity", core::Field("source_id", &MapSourceEntity::source_id).NoColumn(),
                                  core::Field("entity", &MapSourceEntity::entity).NoColumn());

core::Json ToJson(const MapSourceEntity& source_entity);
core::Status FromJson(const core::Json& value, MapSourceEntity& out);

// One batch of changes to a map's current generation.
struct MapUpdate {
  int64_t generation = 0;         // must be the map's current generation
  int64_t expected_revision = 0;  // must be the map's current revision
  std::string source;             // "user", "task", "simulation" or "observation"
  std::vector<MapEntity> entities;
  std::vector<std::string> remove_entity_ids;
  std::vector<MapRelation> relations;
  std::vector<MapSourceEntity> source_entities;
  std::vector<std::string> remove_relation_ids;
};

// {"generation", "expected_revision", "source", "entities"?,
// "remove_entity_ids"?, "relations"?, "source_entities"?,
// "remove_relation_ids"?}: the lists are left out when empty. Not stored.
inline constexpr auto kMapUpdateFields =
    core::Fields<MapUpdate>("MapUpdate", core::Field("generation", &MapUpdate::generation).NoColumn(),
                            core::Field("expected_revision", &MapUpdate::expected_revision).NoColumn(),
                            core::Field("source", &MapUpdate::source).NoColumn(),
                            core::Field("entities", &MapUpdate::entities).NoColumn().OmitEmpty(),
                            core::Field("remove_entity_ids", &MapUpdate::remove_entity_ids).NoColumn().OmitEmpty(),
                            core::Field("relations", &MapUpdate::relations).NoColumn().OmitEmpty(),
                            core::Field("source_entities", &MapUpdate::source_entities).NoColumn().OmitEmpty(),
                            core::Field("remove_relation_ids", &MapUpdate::remove_relation_ids).NoColumn().OmitEmpty());

core::Json ToJson(const MapUpdate& update);
// Unknown keys are ignored; absent and null values leave fields empty.
core::Status FromJson(const core::Json& value, MapUpdate& out);

// For every mark that is true on stored, puts the stored value back into
// incoming ("existence" is the status); then merges the evidence and gives
// incoming the stored marks.
void preserveManual(MapEntity& incoming, const MapEntity& stored);

// The stored items, then the incoming ones, each trimmed; blank items and
// repeats dropped, first occurrences in place. Empty when both are empty.
std::vector<std::string> mergeMapEvidence(const std::vector<std::string>& stored,
                                          const std::vector<std::string>& incoming);

// Applying update batches to a semantic map.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class MapUpdates {
 public:
  explicit MapUpdates(Store& store) : store_(store) {}

  // Applies the batch to the current generation in one transaction at the
  // expected revision and returns the new snapshot. Automatic sources
  // never overwrite or remove content a user set by hand.
  core::Result<MapSnapshot> ApplyMapUpdate(const std::string& project_id, const std::string& slot, core::Time now,
                                           MapUpdate update);
  // The entity linked to a source object in the current generation;
  // ErrNotFound when there is no link or the entity is removed.
  core::Result<std::string> ResolveMapSourceEntity(const std::string& project_id, const std::string& slot,
                                                   int64_t generation, const std::string& source,
                                                   const std::string& source_id);
  // A source object of that source linked to the entity; ErrNotFound when none.
  core::Result<std::string> ResolveMapEntitySource(const std::string& project_id, const std::string& slot,
                                                   int64_t generation, const std::string& source,
                                                   const std::string& entity_id);

 private:
  // ErrNotFound unless every entity exists in the generation, not removed.
  core::Status activeEntitiesExistTx(Conn& s, const std::string& map_id, int64_t generation,
                                     const std::vector<std::string>& entity_ids);
  // The entity of a source link, or ErrNotFound.
  core::Result<std::string> FindMapSourceLinkTx(Conn& s, const std::string& map_id, int64_t generation,
                                                const std::string& source, const std::string& source_id);

  Store& store_;
};

}  // namespace talveron::store
