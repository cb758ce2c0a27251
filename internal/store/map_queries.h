// Semantic map contents and their reads: the entity and relation records of
// a map generation, the full snapshot of a generation and the filtered
// query used by the agents' map tool and the HTTP API.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/maps.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/timeutil.h"

namespace talveron::store {

class Store;

// Entity statuses.
inline constexpr std::string_view kMapEntityActive = "active";
inline constexpr std::string_view kMapEntityUncertain = "uncertain";
inline constexpr std::string_view kMapEntityRemoved = "removed";

// True for "active", "uncertain" and "removed".
bool IsMapEntityStatus(std::string_view status);

// One row of map_entities.
struct MapEntity {
  std::string map_id;  // the map's row identifier; not written to JSON
  int64_t generation = 0;
  std::string id;      // "entity-" + UUID when the writer gave none
  std::string type;    // not blank
  std::string name;    // not blank; not unique
  std::string status;  // "active", "uncertain" or "removed"
  std::string frame_id; // the map's frame when the writer gave none
  store::Pose pose;
  store::Bounds bounds;           // kind "" when none
  core::Json properties;          // a JSON object; {} when read
  std::string source;             // "user", "task", "simulation" or "observation"
  std::optional<core::Time> source_timestamp;
  std::vector<std::string> evidence;
  // The parts a user set by hand: any of "existence", "type", "name",
  // "frame_id", "pose", "bounds", "properties".
  std::map<std::string, bool> manual_fields;
  int64_t revision = 0;  // 1 when created, +1 at every write
  core::Time updated_at;
};

// {"generation", "id", "type", "name", "status", "frame_id", "pose",
// "bounds", "properties", "source", "source_timestamp"?, "evidence",
// "manual_fields"?, "revision", "updated_at"}.
core::Json ToJson(const MapEntity& entity);
// The JSON form above; unknown keys are ignored, absent and null values
// leave fields at their zero values.
core::Status FromJson(const core::Json& value, MapEntity& out);

// One row of map_relations.
struct MapRelation {
  std::string map_id;  // the map's row identifier; not written to JSON
  int64_t generation = 0;
  std::string id;  // "relation-" + UUID when the writer gave none
  std::string subject_id;
  std::string predicate;  // stable, stored as the writer spelled it
  std::string object_id;   // differs from subject_id
  std::string source;
  std::vector<std::string> evidence;
  bool manual = false;
  int64_t revision = 0;
  core::Time updated_at;
};

// {"generation", "id", "subject_id", "predicate", "object_id", "source",
// "evidence", "manual", "revision", "updated_at"}.
core::Json ToJson(const MapRelation& relation);
core::Status FromJson(const core::Json& value, MapRelation& out);

// The filter of a map query (in process only). Empty texts and lists and a
// zero generation are "not set".
struct MapQuery {
  int64_t generation = 0;  // 0: the map's current generation
  // Entity filters.
  std::string entity_id;
  std::vector<std::string> entity_ids;
  std::vector<std::string> entity_names;  // exact names
  std::string entity_type;
  std::vector<std::string> entity_types;
  std::string status;    // "active", "uncertain" or "removed"
  std::string region_id;  // entities whose position lies inside this region entity
  // Relation filters.
  std::string predicate;  // exact
  std::string subject_id;
  std::string object_id;
  int limit = 0;  // cap on entities and relations; <= 0: none
};

bool HasMapEntityFilter(const MapQuery& query);
bool HasMapRelationFilter(const MapQuery& query);

// The result of the reads and of a map update.
struct MapSnapshot {
  SemanticMap map;           // the map as seen from the read generation
  MapGeneration generation_view;  // the read generation's record
  bool read_only = false;     // the read generation is not current, or closed
  std::vector<MapEntity> entities;
  std::vector<MapRelation> relations;
  // Per requested entity name, how many entities matched it.
  std::map<std::string, int64_t> name_matches;
};

// {"map", "generation_view", "read_only", "entities", "relations",
// "name_matches"?}; the lists are [] when empty.
core::Json ToJson(const MapSnapshot& snapshot);

// Select lists in the order of the scan functions below.
inline constexpr std::string_view kMapEntityColumns =
    "map_id, generation, id, type, name, status, frame_id, pose_json, bounds_json, properties_json, source, "
    "source_ts, evidence_json, manual_json, revision, updated_at";
inline constexpr std::string_view kMapRelationColumns =
    "map_id, generation, id, subject_id, predicate, object_id, source, evidence_json, manual, revision, updated_at";

// Read a row selected with the columns above. The JSON columns are decoded
// in column order; the first decoding error fails the read.
core::Result<MapEntity> scanMapEntity(const Row& row);
core::Result<MapRelation> scanMapRelation(const Row& row);

// True when point lies inside bounds. A box with a size is axis-aligned
// around centre, borders included, with a height tolerance of 0.000001 for
// flat boxes; any other bounds are the closed polygon of their points in
// the x-y plane (absolute coordinates, centre unused, fewer than 3 points:
// outside), tested by the even-odd rule.
bool pointInsideBounds(const Bounds& bounds, const Position& point, const Position& centre);

// Reads and writes on a connection the caller holds (a plain lease or a
// transaction), shared by the areas whose transactions need them.

// ErrNotFound (bare) when absent.
core::Result<MapEntity> GetMapEntityTx(Conn& s, const std::string& map_id, int64_t generation,
                                       const std::string& entity_id);
core::Result<MapRelation> GetMapRelationTx(Conn& s, const std::string& map_id, int64_t generation,
                                           const std::string& relation_id);

// Reading semantic maps: snapshots, queries and source links.
// A view of the store: cheap to make, holding the store by reference;
// the store must outlive it.
class MapQueries {
 public:
  explicit MapQueries(Store& store) : store_(store) {}

  // Every entity and relation of the generation (0: the current one);
  // relations touching a removed entity are left out. An older or closed
  // generation is read-only and its map shows that generation's number,
  // last revision and closing time.
  core::Result<MapSnapshot> GetMapSnapshot(const std::string& project_id, const std::string& slot,
                                           int64_t generation);
  // The matching subset: matched entities with their related neighbours,
  // matched relations with their endpoint entities. At least one entity or
  // relation filter is required ("map.query 必须提供至少一个过滤条件").
  core::Result<MapSnapshot> QuerySemanticMap(const std::string& project_id, const std::string& slot,
                                             const MapQuery& query);

 private:
  // The map seen from a generation (0: current) with the generation record
  // and the read-only flag; no entities or relations yet.
  core::Result<MapSnapshot> mapSnapshotViewTx(Conn& s, const std::string& project_id, const std::string& slot,
                                              int64_t generation);
  // Entities of the generation matching the entity filters except the
  // region, ordered by type, name, id.
  core::Result<std::vector<MapEntity>> queryMapEntitiesTx(Conn& s, const std::string& map_id,
                                                          int64_t generation, const MapQuery& query);
  // Relations between non-removed entities matching the relation filters,
  // ordered by predicate, subject, object, id.
  core::Result<std::vector<MapRelation>> queryMapRelationsTx(Conn& s, const std::string& map_id,
                                                             int64_t generation, const MapQuery& query);
  core::Result<std::vector<MapEntity>> filterEntitiesInRegionTx(Conn& s, const std::string& map_id,
                                                                int64_t generation, const std::string& region_id,
                                                                std::vector<MapEntity> entities);
  core::Result<std::pair<std::vector<MapEntity>, std::vector<MapRelation>>> limitMapQuerySubsetTx(
      Conn& s, const std::string& map_id, int64_t generation, std::vector<MapEntity> entities,
      std::vector<MapRelation> relations, const MapQuery& query);

  Store& store_;
};

}  // namespace talveron::store
